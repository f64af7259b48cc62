// jpegdec's marker level: the marker search, the segment handlers and the dispatch by parser
// state. Each handler checks the segment's content against its length before reading it: a
// segment too short for what it declares is JPEG_BADFILE, never a read of the next segment.
#include "JpegDecContext.h"

namespace jpegdec {

bool jpg::TestLength(TDecoder& d, int32_t& payload) {
    if (d.end - d.pos < 2) {
        d.result = JPEG_EOF;
        return false;
    }
    payload = static_cast<int32_t>(bs::GetWord(d)) - 2;
    if (payload > d.end - d.pos) {
        d.result = JPEG_EOF;
        return false;
    }
    return true;
}

bool jpg::Fits(TDecoder& d, int32_t payload, int32_t needed) {
    if (payload >= needed) return true;
    d.result = JPEG_BADFILE;
    return false;
}

// Skips to the next 0xFF, over fill bytes, and past 0xFF followed by a code of 0xBF or less
// (stuffing, TEM, reserved). APPn, JPGn and COM fold to 0xE0, RSTn to 0xD0.
bool jpg::GetMarker(TDecoder& d) {
    for (;;) {
        const uint8_t* ff = findFF(d.pos, d.end);
        if (!ff) {
            d.pos = d.end;
            d.result = JPEG_EOF;
            return false;
        }
        d.pos = ff + 1;
        while (d.pos < d.end && *d.pos == 0xFF) ++d.pos;
        if (d.pos == d.end) {
            d.result = JPEG_EOF;
            return false;
        }
        uint8_t code = *d.pos++;
        if (code <= 0xBF) continue;
        d.rawMarker = code;
        if (code >= 0xE0 && code <= 0xFE)
            code = 0xE0;
        else if (code >= 0xD0 && code <= 0xD7)
            code = 0xD0;
        d.marker = code;
        return true;
    }
}

bool jpg::UNSUPP(TDecoder& d) {
    d.result = JPEG_FORMATNOTSUPPORTED;
    return false;
}

// The handlers that only the dispatch table calls (internal linkage).
namespace jpg {

static bool SOI(TDecoder&) {
    return true;
}

// APPn, JPGn and COM: skipped, after noting the JFIF and Adobe segments that decide the colour
// space of a three-component frame (tested as libjpeg-turbo tests them: a JFIF APP0 of at least
// 14 bytes, an Adobe APP14 of at least 12).
static bool SKIP(TDecoder& d) {
    int32_t len;
    if (!TestLength(d, len)) return false;
    const auto starts = [&](const char* id, int32_t minLen) { return len >= minLen && std::memcmp(d.pos, id, 5) == 0; };
    if (d.rawMarker == 0xE0 && starts("JFIF", 14)) d.sawJfif = true;
    if (d.rawMarker == 0xEE && starts("Adobe", 12)) {
        d.sawAdobe = true;
        d.adobeTransform = d.pos[11];
    }
    bs::SkipBytes(d, len);
    return true;
}

// Three components hold RGB rather than YCbCr, decided as libjpeg-turbo decides it: JFIF means
// YCbCr; else an Adobe marker's transform 0 means RGB; else the identifiers 'R', 'G', 'B' do.
static bool StoresRgb(const TDecoder& d) {
    if (d.sawJfif) return false;
    if (d.sawAdobe) return d.adobeTransform == 0;
    return d.componentIds[0] == 'R' && d.componentIds[1] == 'G' && d.componentIds[2] == 'B';
}

static bool DRI(TDecoder& d) {
    int32_t len;
    if (!TestLength(d, len) || !Fits(d, len, 2)) return false;
    d.restartInterval = bs::GetWord(d);
    bs::SkipBytes(d, len - 2);
    return true;
}

// One or more tables, each a precision/destination byte and 64 values of 8 or 16 bits.
static bool DQT(TDecoder& d) {
    int32_t left;
    if (!TestLength(d, left)) return false;
    do {
        if (!Fits(d, left, 1)) return false;
        const uint32_t pq = bs::GetByte(d);
        const bool wide = (pq >> 4) & 1;
        const int32_t tableBytes = wide ? 129 : 65;
        if (!Fits(d, left, tableBytes)) return false;
        float* table = d.quant[pq & 3];
        for (int k = 0; k < 64; ++k)
            table[TBL_jpeg_natural_order[k]] = static_cast<float>(wide ? bs::GetWord(d) : bs::GetByte(d));
        left -= tableBytes;
    } while (left > 0);
    return true;
}

static bool DHT(TDecoder& d) {
    int32_t len;
    if (!TestLength(d, len)) return false;
    if (len < 0) return UNSUPP(d);
    const uint8_t* segment = d.pos;
    bs::SkipBytes(d, len);
    if (!huf::GenTable(d, segment, len)) {
        d.result = JPEG_BADFILE;
        return false;
    }
    return true;
}

// The scan header, then the scan's first interval.
static bool SOS(TDecoder& d) {
    int32_t len;
    if (!TestLength(d, len) || !Fits(d, len, 1)) return false;
    const uint32_t ns = bs::GetByte(d);
    if (!d.frameSeen || ns != d.rec.ComponentsCount) return UNSUPP(d);
    // The converters know YCbCr only: RGB samples would come out as a wrong picture.
    if (ns == 3 && StoresRgb(d)) return UNSUPP(d);
    const int32_t headerBytes = static_cast<int32_t>(1 + 2 * ns + 3);
    if (!Fits(d, len, headerBytes)) return false;
    bool tablesDefined = true;
    for (uint32_t i = 0; i < ns; ++i) {
        TComponent& c = d.comp[i];
        bs::GetByte(d); // the selector: components are taken in frame order
        const uint32_t t = bs::GetByte(d);
        c.dcTable = static_cast<int>((t >> 4) & 3);
        c.acTable = static_cast<int>(t & 3);
        tablesDefined &= d.huf[2 * c.dcTable].defined && d.huf[2 * c.acTable + 1].defined;
    }
    // Ss, Se, Ah/Al and anything after them: one sequential scan is all this decoder reads.
    bs::SkipBytes(d, len - (headerBytes - 3));
    if (!tablesDefined) {
        d.result = JPEG_BADFILE;
        return false;
    }
    const float scale = d.precision == 12 ? 1.0f / 16 : 1.0f;
    for (int t = 0; t < 4; ++t)
        for (int k = 0; k < 64; ++k) d.scanQuant[t][k] = d.quant[t][k] * scale;
    return ECS(d);
}

static bool RST(TDecoder& d) {
    for (TComponent& c : d.comp) c.dcPred = 0;
    return ECS(d);
}

// Marker dispatch: per parser state the accepted codes, then a catch-all (code 0).
struct TDispatch {
    TParserState state;
    uint8_t code;
    TParserState next;
    bool (*handler)(TDecoder&);
};
constexpr TDispatch kDispatch[] = {
    {PS_WAIT_SOI, 0xD8, PS_HEADER, SOI},  {PS_WAIT_SOI, 0x00, PS_WAIT_SOI, UNSUPP},
    {PS_HEADER, 0xDA, PS_SCAN, SOS},      {PS_HEADER, 0xC0, PS_HEADER, SOF},
    {PS_HEADER, 0xC1, PS_HEADER, SOF},    {PS_HEADER, 0xDB, PS_HEADER, DQT},
    {PS_HEADER, 0xC4, PS_HEADER, DHT},    {PS_HEADER, 0xDD, PS_HEADER, DRI},
    {PS_HEADER, 0xE0, PS_HEADER, SKIP},   {PS_HEADER, 0x00, PS_WAIT_SOI, UNSUPP},
    {PS_SCAN, 0xD9, PS_WAIT_SOI, EOI},    {PS_SCAN, 0xD0, PS_SCAN, RST},
    {PS_SCAN, 0x00, PS_WAIT_SOI, UNSUPP},
};

} // namespace jpg

bool jpg::ProcessMarker(TDecoder& d) {
    for (const TDispatch& e : kDispatch)
        if (e.state == d.state && (e.code == d.marker || e.code == 0x00)) {
            d.state = e.next;
            return e.handler(d);
        }
    return UNSUPP(d);
}

} // namespace jpegdec
