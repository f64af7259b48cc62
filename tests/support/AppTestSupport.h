// Shared by the tests that work with Qt bitmaps and the registry stand-in (platform, ijl15,
// bindings, bench).
#pragma once

#include "TestSupport.h"

#include <QFile>
#include <QImage>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace apptest {

// A bitmap as the reference helpers see it: grey stays one channel, everything else RGB.
inline testsupport::Picture toPicture(const QImage& image) {
    const bool grey = image.format() == QImage::Format_Grayscale8;
    const QImage pixels = grey ? image : image.convertToFormat(QImage::Format_RGB888);
    testsupport::Picture picture;
    picture.width = pixels.width();
    picture.height = pixels.height();
    picture.channels = grey ? 1 : 3;
    for (int y = 0; y < pixels.height(); ++y) {
        const uchar* row = pixels.constScanLine(y);
        picture.pixels.insert(picture.pixels.end(), row, row + static_cast<size_t>(pixels.width()) * picture.channels);
    }
    return picture;
}

// The part of a picture inside a rectangle.
inline testsupport::Picture crop(const testsupport::Picture& in, int left, int top, int width, int height) {
    testsupport::Picture out{width, height, in.channels, {}};
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x)
            for (int c = 0; c < in.channels; ++c) out.pixels.push_back(in.at(x, y, c));
    return out;
}

inline QString fixture(std::string_view name) {
    return QString::fromStdString(testsupport::fixturePath(name));
}

// The same as a file name in the local encoding.
inline QByteArray fixtureName(std::string_view name) {
    return QFile::encodeName(fixture(name));
}

// Points the registry at a fresh folder for the life of the object.
class ScopedRegistry {
  public:
    ScopedRegistry() { setRoot(dir_.path() / "registry"); }
    ~ScopedRegistry() { ::unsetenv("JPEGBENCH_REGISTRY_ROOT"); }
    ScopedRegistry(const ScopedRegistry&) = delete;
    ScopedRegistry& operator=(const ScopedRegistry&) = delete;

    // A root that nobody can create, not even root: a folder below a regular file.
    void makeUnwritable() {
        testsupport::writeFile(dir_.path() / "file", {'x'});
        setRoot(dir_.path() / "file" / "registry");
    }
    static void setRoot(const std::filesystem::path& root) { ::setenv("JPEGBENCH_REGISTRY_ROOT", root.c_str(), 1); }
    const std::filesystem::path& folder() const { return dir_.path(); }

  private:
    testsupport::TempDir dir_;
};

} // namespace apptest
