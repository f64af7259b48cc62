// Writing decoded bitmaps so that people and tests can look at what a path produced.
#pragma once

#include <QImage>
#include <QString>

namespace bench {

// PGM for 8-bit grey bitmaps, PPM for every other format. Throws std::runtime_error.
void SaveAsPnm(const QImage& picture, const QString& fileName);

} // namespace bench
