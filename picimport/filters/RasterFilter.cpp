// Import filter for the raster formats that gdk-pixbuf reads (PNG, GIF, BMP, TIFF, ICO,
// ...): the pixels go into the host's metafile as one image.
#include "FilterCommon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>

// The macro defines GetFilterInfo, RegisterPercentCallback, SetFilterPref and ImportGr; ImportGr
// checks the host's records, keeps the library loaded, reports 0 per cent and then calls
// importFile below with the checked name.
PICIMPORT_COMMON_ENTRY_POINTS

namespace {

struct SurfaceDestroy {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};

// gdk-pixbuf's own premultiplication (exact for opaque pixels).
inline uint8_t premultiply(uint8_t colour, uint8_t alpha) {
    // Rounded division by 255 without a divide: colour 200, alpha 128 gives t = 25728, then (100 +
    // 25728) >> 8 = 100; alpha 255 returns the colour unchanged, and alpha 0 always gives 0.
    const unsigned t = colour * alpha + 0x80u;
    return static_cast<uint8_t>(((t >> 8) + t) >> 8);
}

// A file error other than a missing file counts as a disk error; a null error, or any other domain
// or code, becomes PI_ERR_DATA.
int32_t codeOf(const GError* error) {
    if (error && error->domain == G_FILE_ERROR)
        return error->code == G_FILE_ERROR_NOENT ? PI_ERR_FILE_NOT_FOUND : PI_ERR_DISK;
    if (error && error->domain == GDK_PIXBUF_ERROR) {
        if (error->code == GDK_PIXBUF_ERROR_UNKNOWN_TYPE) return PI_ERR_UNKNOWN_TYPE;
        if (error->code == GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY) return PI_ERR_NO_MEMORY;
    }
    return PI_ERR_DATA;
}

} // namespace

// Every format gdk-pixbuf reads here, except SVG: drawings belong to the SVG filter, which
// keeps them as vectors.
extern "C" PI_FILTER_EXPORT const char* GetFilterExtensions(void) {
    picimport_filter::stayLoaded();
    // Built once, on the first call, as a comma-joined list; it is static so that the returned
    // pointer stays valid for every caller.
    static const std::string list = [] {
        std::string text;
        GSList* formats = gdk_pixbuf_get_formats();
        for (GSList* item = formats; item; item = item->next) {
            auto* format = static_cast<GdkPixbufFormat*>(item->data);
            gchar* name = gdk_pixbuf_format_get_name(format);
            const bool skip = gdk_pixbuf_format_is_disabled(format) || std::string(name) == "svg";
            g_free(name);
            if (skip) continue;
            gchar** extensions = gdk_pixbuf_format_get_extensions(format);
            for (gchar** ext = extensions; ext && *ext; ++ext) text += (text.empty() ? "" : ",") + std::string(*ext);
            g_strfreev(extensions);
        }
        g_slist_free(formats);
        return text;
    }();
    return list.c_str();
}

int32_t picimport_filter::importFile(const char* name, PiHostContext* host, TImportPictureInfo* info) {
    GError* rawError = nullptr;
    // The GError is handed to ErrorPtr right away, so it is freed on every return, including the
    // success path.
    std::unique_ptr<GdkPixbuf, picimport_filter::ObjectUnref> loaded(gdk_pixbuf_new_from_file(name, &rawError));
    picimport_filter::ErrorPtr error(rawError);
    if (!loaded) return codeOf(error.get());
    // Photos stored sideways are shown upright, as viewers show them.
    std::unique_ptr<GdkPixbuf, picimport_filter::ObjectUnref> pixbuf(
        gdk_pixbuf_apply_embedded_orientation(loaded.get()));
    if (!pixbuf) return PI_ERR_NO_MEMORY;

    const int width = gdk_pixbuf_get_width(pixbuf.get());
    const int height = gdk_pixbuf_get_height(pixbuf.get());
    const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
    // The bound is checked before any surface is allocated.
    if (width > 65535 || height > 65535) return PI_ERR_TOO_BIG;
    // The copy loop below reads exactly 8-bit samples with 3 or 4 channels, R, G, B and then
    // optional A, so any other layout is refused.
    if (gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || (channels != 3 && channels != 4)) return PI_ERR_FORMAT;

    std::unique_ptr<cairo_surface_t, SurfaceDestroy> image(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return PI_ERR_NO_MEMORY;
    // The surface is flushed before its memory is written directly, and marked dirty after, so
    // cairo sees the new pixels.
    cairo_surface_flush(image.get());
    const guint8* source = gdk_pixbuf_read_pixels(pixbuf.get());
    const int sourceStride = gdk_pixbuf_get_rowstride(pixbuf.get());
    uint8_t* target = cairo_image_surface_get_data(image.get());
    const int targetStride = cairo_image_surface_get_stride(image.get());
    for (int y = 0; y < height; ++y) {
        const guint8* in = source + static_cast<size_t>(y) * sourceStride;
        auto* out = reinterpret_cast<uint32_t*>(target + static_cast<size_t>(y) * targetStride);
        for (int x = 0; x < width; ++x, in += channels) {
            const uint8_t a = channels == 4 ? in[3] : 255;
            // Cairo's ARGB32 is a native-endian 32-bit word with alpha in the top byte, so
            // building the word with shifts works on any byte order; RGB pixels get alpha 255.
            out[x] = static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(premultiply(in[0], a)) << 16 |
                     static_cast<uint32_t>(premultiply(in[1], a)) << 8 | premultiply(in[2], a);
        }
        // Reports every 256 rows: with 1000 rows, y = 255, 511 and 767 give 25, 51 and 76 per
        // cent; the final 100 comes from delivered.
        if ((y & 255) == 255) picimport_filter::progress.report(static_cast<int32_t>(100LL * y / height));
    }
    cairo_surface_mark_dirty(image.get());

    uint32_t metafile = 0;
    cairo_t* cr = picimport_filter::newMetafile(host, width, height, metafile);
    if (!cr) return PI_ERR_NO_MEMORY;
    // The picture is painted at the origin into a metafile of exactly its own size.
    cairo_set_source_surface(cr, image.get(), 0, 0);
    cairo_paint(cr);
    return picimport_filter::delivered(info, metafile);
}
