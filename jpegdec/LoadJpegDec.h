// The bench's fast-decoder path: decodes FileName with jpegdec into the working bitmap.
#pragma once

class QImage;
class QString;

// True when Dst holds the whole decoded picture at full size.
bool LoadJpegDec(const QString& FileName, QImage& Dst);
