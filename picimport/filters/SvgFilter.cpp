// Import filter for SVG drawings on librsvg. The drawing stays vectors: librsvg renders into
// the host's recording surface, and the picture is rasterised only when it is painted.
#include "FilterCommon.h"

#include <librsvg/rsvg.h>

#include <cmath>
#include <memory>

PICIMPORT_COMMON_ENTRY_POINTS

namespace {

// The drawing's size in pixels at 96 dots per inch: its width and height, or its view box
// when those are relative.
bool sizeOf(RsvgHandle* handle, double& width, double& height) {
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) return true;
    gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
    RsvgLength w, h;
    RsvgRectangle viewBox;
    rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &w, &hasHeight, &h, &hasViewBox, &viewBox);
    if (!hasViewBox) return false;
    width = viewBox.width;
    height = viewBox.height;
    return true;
}

} // namespace

extern "C" PI_FILTER_EXPORT const char* GetFilterExtensions(void) {
    return "svg,svgz";
}

int32_t picimport_filter::importFile(const char* name, PiHostContext* host, TImportPictureInfo* info) {
    GError* rawError = nullptr;
    std::unique_ptr<RsvgHandle, picimport_filter::ObjectUnref> handle(rsvg_handle_new_from_file(name, &rawError));
    picimport_filter::ErrorPtr error(rawError);
    if (!handle) {
        if (error && error->domain == G_FILE_ERROR && error->code == G_FILE_ERROR_NOENT) return PI_ERR_FILE_NOT_FOUND;
        return PI_ERR_UNRECOGNISED;
    }
    rsvg_handle_set_dpi(handle.get(), 96.0);
    double width = 0, height = 0;
    if (!sizeOf(handle.get(), width, height) || !(width > 0) || !(height > 0)) return PI_ERR_DATA;
    if (width > 65535 || height > 65535) return PI_ERR_TOO_BIG;

    uint32_t metafile = 0;
    cairo_t* cr = picimport_filter::newMetafile(host, static_cast<int32_t>(std::ceil(width)),
                                                static_cast<int32_t>(std::ceil(height)), metafile);
    if (!cr) return PI_ERR_NO_MEMORY;
    const RsvgRectangle viewport{0, 0, width, height};
    rawError = nullptr;
    const bool rendered = rsvg_handle_render_document(handle.get(), cr, &viewport, &rawError);
    error.reset(rawError);
    if (!rendered) return PI_ERR_DATA;
    return picimport_filter::delivered(info, metafile);
}
