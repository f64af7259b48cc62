// The library's one export: loads a picture through the installed filters and paints it
// into the caller's bitmap. No error leaves it.
#include "PicImport.h"

#include "FiltersObjects.h"

extern "C" uint8_t FiltApiLoadPic(const char* fileName, const PiBitmap* bitmap) {
    if (!fileName || !bitmap || !bitmap->setHeight || !bitmap->setWidth || !bitmap->cairo) return 0;
    try {
        picimport::TImportGraphic graphic;
        graphic.FShowProgress = true;
        const std::unique_ptr<picimport::TMetafile> metafile = graphic.ImportFile(fileName);
        if (!bitmap->setHeight(bitmap->context, metafile->Height())) return 0;
        if (!bitmap->setWidth(bitmap->context, metafile->Width())) return 0;
        cairo_t* cr = bitmap->cairo(bitmap->context);
        if (!cr) return 0;
        // Over the bitmap's content, from the top-left corner, at the picture's own size.
        cairo_set_source_surface(cr, metafile->Surface(), 0, 0);
        cairo_paint(cr);
        const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
        cairo_surface_flush(cairo_get_target(cr));
        cairo_destroy(cr);
        return drawn ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
