/* A cairo image surface as the bitmap of FiltApiLoadPic (header only, C and C++).
 *
 *   PiCairoBitmap target = {cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 0, 0)};
 *   PiBitmap bitmap = PiCairoBitmapOf(&target);
 *   if (FiltApiLoadPic(name, &bitmap)) cairo_surface_write_to_png(target.surface, "out.png");
 *   cairo_surface_destroy(target.surface);
 *
 * Resizing replaces `surface` by a new one of the same format holding the old content
 * from the top-left corner (the old surface is destroyed).
 */
#ifndef PICIMPORT_CAIRO_H
#define PICIMPORT_CAIRO_H

#include "PicImport.h"

typedef struct PiCairoBitmap {
    cairo_surface_t* surface; /* an image surface, owned by the caller */
} PiCairoBitmap;

static inline int PiCairoBitmapResize(PiCairoBitmap* target, int32_t width, int32_t height) {
    cairo_surface_t* old = target->surface;
    cairo_surface_t* fresh;
    cairo_t* cr;
    if (width < 0 || height < 0 || cairo_surface_status(old) != CAIRO_STATUS_SUCCESS) return 0;
    fresh = cairo_image_surface_create(cairo_image_surface_get_format(old), width, height);
    if (cairo_surface_status(fresh) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(fresh);
        return 0;
    }
    cr = cairo_create(fresh);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, old, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(old);
    target->surface = fresh;
    return 1;
}

static inline int PiCairoBitmapSetHeight(void* context, int32_t height) {
    PiCairoBitmap* target = (PiCairoBitmap*)context;
    return PiCairoBitmapResize(target, cairo_image_surface_get_width(target->surface), height);
}

static inline int PiCairoBitmapSetWidth(void* context, int32_t width) {
    PiCairoBitmap* target = (PiCairoBitmap*)context;
    return PiCairoBitmapResize(target, width, cairo_image_surface_get_height(target->surface));
}

static inline cairo_t* PiCairoBitmapCairo(void* context) {
    return cairo_create(((PiCairoBitmap*)context)->surface);
}

static inline PiBitmap PiCairoBitmapOf(PiCairoBitmap* target) {
    PiBitmap bitmap = {target, PiCairoBitmapSetHeight, PiCairoBitmapSetWidth, PiCairoBitmapCairo};
    return bitmap;
}

#endif
