// jpegdec's Huffman tables, built from the DHT segments, and the checked path of the entropy
// decoder for the last bytes before a marker or the end of the input.
#include "JpegDecEntropy.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace jpegdec {
namespace {

// The fast-table entry of a code of length l for `symbol`, at a lookup index whose bits after
// the code are the start of the magnitude bits.
int32_t fastEntry(int cls, int symbol, int l, uint32_t index) {
    const int s = symbol & 15;
    if (cls == 1 && s == 0) // end of block, or a run of sixteen zeros
        return (symbol >> 4) == 15 ? symbol << 8 | l : HUF_END | symbol << 8 | l;
    if ((cls == 0 && symbol > 15) || l + s > kLookupBits) return HUF_CODE | symbol << 8 | l;
    const uint32_t v = (index >> (kLookupBits - l - s)) & ((1u << s) - 1);
    const int32_t value = s ? extend(v, s) : 0;
    return static_cast<int32_t>(static_cast<uint32_t>(value) << 16) | symbol << 8 | (l + s);
}

} // namespace

// Builds the tables of one DHT segment [p, p + len), which lies inside the input buffer.
// Refuses counts that over-fill a code length and symbols past the segment.
bool huf::GenTable(TDecoder& d, const uint8_t* p, int32_t len) {
    while (len > 0) {
        if (len < 17) return false;
        const int cls = (p[0] >> 4) & 1;
        const int dest = p[0] & 3;
        int total = 0;
        for (int l = 1; l <= 16; ++l) total += p[l];
        if (total > len - 17) return false;
        THufTable& t = d.huf[2 * dest + cls];
        std::memset(&t, 0, sizeof t);
        std::fill(std::begin(t.fast), std::end(t.fast), HUF_LONG);
        const uint8_t* sym = p + 17;
        int32_t code = 0;
        for (int l = 1; l <= 16; ++l) {
            const int count = p[l];
            t.firstCode[l] = code;
            t.symbols[l] = sym;
            if (code + count > (1 << l)) return false;
            if (l <= kLookupBits)
                for (int i = 0; i < count; ++i) {
                    const int shift = kLookupBits - l;
                    for (int k = 0; k < (1 << shift); ++k) {
                        const int index = ((code + i) << shift) + k;
                        t.fast[index] = fastEntry(cls, sym[i], l, static_cast<uint32_t>(index));
                    }
                }
            code += count;
            sym += count;
            t.lastCode[l] = count ? code - 1 : -1;
            code <<= 1;
        }
        t.defined = true;
        p += 17 + total;
        len -= 17 + total;
    }
    return true;
}

// A whole block with every read checked (see decodeAcChecked).
TJpegDecodeError decodeBlockChecked(TEntropyReader& br, TComponent& c, const THufTable& dc, const THufTable& ac,
                                    int32_t* coef, uint32_t& rowMask) {
    const int s = br.decode(dc);
    if (s < 0) return s == SYM_EOF ? JPEG_EOF : JPEG_BADFILE;
    if (s > 15) return JPEG_BADFILE;
    uint32_t v = 0;
    if (s && !br.getBits(s, v)) return JPEG_EOF;
    addDc(c, s ? extend(v, s) : 0, coef);
    rowMask = 1;
    return decodeAcChecked(br, ac, coef, 1, rowMask);
}

} // namespace jpegdec
