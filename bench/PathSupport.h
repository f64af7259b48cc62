// What the platform paths share: the open-failure error and the gdk-pixbuf helpers.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace bench {

[[noreturn]] void CannotOpen(const QString& fileName, const QString& reason);

// A view of a decoded pixbuf's pixels (no copy): 8-bit RGB or RGBA rows; null otherwise.
QImage PixbufPixels(const GdkPixbuf* pixbuf);

// The decoders of gdk-pixbuf allocate the whole picture before they decode it: its size is
// read from the file's header first, so that a small file claiming a huge picture is
// refused before any of that happens.
bool TooLargeForPixbuf(const QByteArray& fileName);

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

} // namespace bench
