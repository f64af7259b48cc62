/* libpicimport: loads a picture through the installed import filters and paints it into
 * the caller's bitmap. The library's one export.
 *
 *   PiBitmap bitmap = ...;            (see PicImportCairo.h and PicImportQt.h)
 *   if (FiltApiLoadPic("/path/picture.svg", &bitmap)) ...
 *
 * On success the bitmap is exactly the picture's size, keeps its pixel format, and the
 * picture is drawn from (0, 0) over the bitmap's previous content (transparent parts of
 * the picture leave it showing). On failure (no filter for the extension, no filter
 * registry, a filter error, a bitmap callback failing) the result is 0 and the bitmap is
 * unchanged, or sized but not drawn when only the drawing failed. Safe to call from
 * several threads at once.
 */
#ifndef PICIMPORT_H
#define PICIMPORT_H

#include <stdint.h>

#include <cairo.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The caller's bitmap as the library sees it. */
typedef struct PiBitmap {
    void* context;
    /* Resize; the content keeps its place from the top-left corner. Nonzero for success. */
    int (*setHeight)(void* context, int32_t height);
    int (*setWidth)(void* context, int32_t width);
    /* A cairo context drawing onto the bitmap in its own pixel format, or NULL. The library
     * destroys it when done; the drawing is in the bitmap once its target surface is
     * finished (the adapters hold no other reference). */
    cairo_t* (*cairo)(void* context);
} PiBitmap;

/* Nonzero for success. Never throws, never aborts on a bad file. */
__attribute__((visibility("default"))) uint8_t FiltApiLoadPic(const char* fileName, const PiBitmap* bitmap);

#ifdef __cplusplus
}
#endif

#endif
