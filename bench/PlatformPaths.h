// The decoder paths that hand the whole decode to the desktop's picture services: the GUI
// toolkit's own image reader (path 4), gdk-pixbuf drawn with cairo (path 5), stb_image
// through a file stream (path 6) and gdk-pixbuf's incremental loader (path 8).
#pragma once

#include <QImage>
#include <QString>

#include <memory>
#include <optional>

namespace bench {

// Path 4: the toolkit's image reader over a read-only file stream picks the decoder from
// the content; the picture is drawn at (0, 0) into Bitmap, whose pixel format stays
// (24 bits when it is empty). False when the content cannot be read or drawn; a file
// that cannot be opened raises std::runtime_error.
bool LoadImageFromStream(const QString& FileName, QImage& Bitmap);

// Path 5 keeps its image and drawing surface until the driver has written the path's
// line; Release (or the destructor) lets them go.
class GdiPlusDrawing {
  public:
    GdiPlusDrawing();
    ~GdiPlusDrawing();
    GdiPlusDrawing(const GdiPlusDrawing&) = delete;
    GdiPlusDrawing& operator=(const GdiPlusDrawing&) = delete;

    // gdk-pixbuf opens FileName, Bitmap is sized to the image (32-bit premultiplied ARGB,
    // as the drawing surface lies over its pixels), then cairo draws the image at (0, 0).
    // True when the draw reported success; a file that cannot be opened or decoded gives
    // a 0 x 0 bitmap and false. Releases what an earlier call kept first.
    bool Draw(const QString& FileName, QImage& Bitmap);
    void Release();

  private:
    struct Objects;
    std::unique_ptr<Objects> objects_;
};

// Path 6: the file's size is taken from its attributes, stb_image decodes through a
// read-only shared stream of that many bytes, and Dst becomes a 24-bit bitmap, filled
// black, sized by the picture's physical size (JFIF density, 96 dots per inch when none)
// at the screen's pixels per inch, with the picture drawn upright into it. False on any
// failure; nothing is raised.
bool LoadPicWithActiveX(const QString& FileName, QImage& Dst);

// Path 8: the file is read whole and handed to gdk-pixbuf's incremental loader; a picture
// with a width and height above 0 comes back as a new bitmap (32 bits) that the caller
// owns. None for a missing file, an ".EMF" file (no renderer here) or undecodable data;
// a file that cannot be read raises std::runtime_error.
std::optional<QImage> LoadFrom(const QString& FileName);

// The screen's pixels per logical inch: the primary screen's when a GUI application
// exists, else 96.
int ScreenPixelsPerInch();

// The picture's physical width and height in 0.01 mm as its JFIF density gives them (96
// dots per inch when the data has no density); Data is the start of the file.
QSize PhysicalSizeHiMetric(const QByteArray& Data, QSize Pixels);

} // namespace bench
