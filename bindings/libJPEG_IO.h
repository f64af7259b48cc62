// The libjpeg-turbo decoder path: decodes a JPEG file into a 24-bit working bitmap one
// scan line at a time, through the run-time binding in libJPEG.h.
#pragma once

#include <QString>
#include <stdexcept>
#include <string>

class QImage;

namespace libJPEG_IO {

// Raised when the library reports a fatal error or the file cannot be opened.
class EJpegError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Module start: binds the library (by default the system's libjpeg 6.2); module end
// releases it and clears LastError. The bench calls these once around its lifetime.
void ModuleStart(const char* libraryName = nullptr);
void ModuleEnd();

// The result of binding at module start.
bool InitDone();

// The library's last message during the latest ReadJpeg ("ERROR [code] text" or
// "OUTPUT [code] text"), empty when none.
const std::string& LastError();

// True when SrcFile was decoded into Dst (24 bits per pixel, blue-green-red); false when
// the library is not bound. A decoding failure or an unopenable file raises EJpegError.
// HQ selects the accurate integer inverse DCT instead of the fast one.
bool ReadJpeg(const QString& SrcFile, QImage& Dst, bool HQ);

// Grows Array to ByteSize + 2^Shift bytes and returns the first address in it that is
// a multiple of 2^Shift.
unsigned char* xArr_Aligned(std::string& Array, size_t ByteSize, int Shift);

} // namespace libJPEG_IO
