// Fuzz target for the bench's frame-header reader and its reference decode: any input ends
// in a header or none and a picture or none, never a crash or an out-of-bounds read. A
// header that is found must describe what was read.
#include "Measurement.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto header = bench::ReadJpegHeader(bytes);
    if (header && (header->components < 1 || header->width < 0 || header->height < 0 || header->sampling.isEmpty()))
        std::abort();
    const QImage reference = bench::ReferenceDecode(bytes);
    unsigned sum = 0;
    for (int y = 0; y < reference.height(); ++y)
        for (int i = 0; i < reference.width() * 3; ++i) sum = sum * 31 + reference.constScanLine(y)[i];
    volatile unsigned sink = sum; // every pixel read, so sanitizers see the whole picture
    (void)sink;
    return 0;
}
