// One walk over the segments of a JPEG stream, shared by the checks that look inside a file
// before a picture service gets it. Bytes is any source with get() (a byte, or -1 at the end)
// and skip(count).
#pragma once

#include <QtGlobal>

#include <optional>

namespace bench {

struct JpegSegment {
    int marker = 0;     // the byte after 0xFF
    qint64 payload = 0; // the length field less its own two bytes (negative for a bad length)
};

enum class SegmentScan {
    SkipJunk,   // bytes between segments and markers without a length are passed over, EOI ends
    StopAtJunk, // a byte other than 0xFF where a segment should begin ends the walk
};

// The next segment's marker and length, the source left at its payload; none at the end.
template <class Bytes>
std::optional<JpegSegment> NextJpegSegment(Bytes& in, SegmentScan scan) {
    for (;;) {
        int byte = in.get();
        if (byte < 0) return std::nullopt;
        if (byte != 0xFF) {
            if (scan == SegmentScan::StopAtJunk) return std::nullopt;
            continue; // entropy-coded data or junk between segments
        }
        do byte = in.get();
        while (byte == 0xFF); // fill bytes
        if (byte < 0) return std::nullopt;
        if (scan == SegmentScan::SkipJunk) {
            if (byte == 0xD9) return std::nullopt;
            if (byte == 0x00 || byte == 0x01 || byte == 0xD8 || (byte >= 0xD0 && byte <= 0xD7))
                continue; // stuffed byte or a marker without a length
        }
        const int high = in.get(), low = in.get();
        if (low < 0) return std::nullopt;
        return JpegSegment{byte, qint64{(high << 8) | low} - 2};
    }
}

} // namespace bench
