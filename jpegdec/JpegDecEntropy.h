// jpegdec's entropy decoder: the bit reader over the entropy-coded data and the block decoder
// that the MCU loop (JpegDecMcu.cpp) inlines. Everything here runs per symbol; the checks sit
// in the refills, so the decoding itself trusts the window.
#pragma once

#include "JpegDecContext.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace jpegdec {

// The coefficient of s magnitude bits v (1 <= s <= 16).
inline int32_t extend(uint32_t v, int s) {
    return v < (1u << (s - 1)) ? static_cast<int32_t>(v) - (1 << s) + 1 : static_cast<int32_t>(v);
}

enum : int { SYM_EOF = -1, SYM_BAD = -2 };

// Per zig-zag index (padded like the order table): the natural position and the bit of its
// coefficient row. One table, so that the AC loop needs one register for both.
struct TZigzag {
    uint8_t natural[80];
    uint8_t rowBit[80];
};
constexpr TZigzag kZigzag = [] {
    TZigzag z{};
    for (int k = 0; k < 80; ++k) {
        z.natural[k] = TBL_jpeg_natural_order[k];
        z.rowBit[k] = static_cast<uint8_t>(1u << (TBL_jpeg_natural_order[k] >> 3));
    }
    return z;
}();

// Takes 8 bytes at pos, which hold no 0xFF, into the window, topping it up to at least 56
// bits. The bytes beyond the whole ones taken stay in the window below the valid bits: they are
// the stream's next bytes at their own positions (no stuffing among them), so the next refill
// ORs the same bits over them.
inline void take8(uint64_t& bits, int& n, const uint8_t*& pos, uint64_t w) {
    const uint32_t bytes = (63u - static_cast<uint32_t>(n)) >> 3; // n is 0 to 63
    bits |= __builtin_bswap64(w) >> n;
    pos += bytes;
    n += bytes * 8;
}

// The fast refill: loads 8 bytes at once when all 8 are inside the buffer and none is 0xFF.
// False when the slow path must run instead.
inline bool refillFast(uint64_t& bits, int& n, const uint8_t*& pos, const uint8_t* end) {
    if (end - pos < 8) return false;
    uint64_t w;
    std::memcpy(&w, pos, 8);
    const uint64_t x = ~w;
    if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) != 0) return false;
    take8(bits, n, pos, w);
    return true;
}

// The same inside a stretch known to hold no 0xFF, where pos may go up to lastLoad (a loaded
// 8 bytes then end inside the stretch): no byte test at all.
inline bool refillClean(uint64_t& bits, int& n, const uint8_t*& pos, uintptr_t lastLoad) {
    if (reinterpret_cast<uintptr_t>(pos) > lastLoad) return false;
    uint64_t w;
    std::memcpy(&w, pos, 8);
    take8(bits, n, pos, w);
    return true;
}

// The last position from which 8 bytes load without meeting a 0xFF or the end, for the
// stretch that starts at pos (0 when there is none).
inline uintptr_t cleanLastLoad(const uint8_t* pos, const uint8_t* end) {
    const uint8_t* ff = findFF(pos, end);
    const uint8_t* clean = ff ? ff : end;
    return clean - pos >= 8 ? reinterpret_cast<uintptr_t>(clean - 8) : 0;
}

// MSB-first 64-bit window over the entropy-coded data. Stuffed 0xFF 0x00 pairs yield 0xFF; the
// reader never moves past a marker or the end, so after an interval the marker search finds
// the RSTn or EOI that follows.
struct TEntropyReader {
    uint64_t bits = 0; // valid bits left-aligned; below them zeros or the stream's next bits
    int n = 0;         // valid bits, 0 to 63
    const uint8_t* pos;
    const uint8_t* end;

    __attribute__((noinline)) void refillSlow() {
        while (n < 56 && pos < end) { // at most 63 bits: the fast refill shifts by the count
            const uint8_t b = *pos;
            if (b == 0xFF) {
                if (end - pos < 2 || pos[1] != 0x00) break; // a marker (or a lone last byte): stay on it
                pos += 2;
            } else {
                pos += 1;
            }
            bits |= static_cast<uint64_t>(b) << (56 - n);
            n += 8;
        }
    }
    // Tops the window up to at least 56 bits unless a marker or the end is near. The fast path
    // loads 8 bytes at once when all 8 are inside the buffer and none is 0xFF.
    void refill() {
        if (!refillFast(bits, n, pos, end)) refillSlow();
    }
    void consume(int k) {
        bits <<= k;
        n -= k;
    }
    // The logical byte position: unused whole bytes go back to the input (a stuffed pair among
    // them leaves the position inside this interval's data, where the marker search skips it).
    const uint8_t* bytePosition() const { return pos - n / 8; }

    // Searches the code lengths from `from` on (the lookup has ruled out the shorter ones).
    __attribute__((noinline)) int decodeSlow(const THufTable& t, int from = 1) {
        for (int l = from; l <= 16; ++l) {
            if (l > n) {
                refill();
                if (l > n) return SYM_EOF;
            }
            const int32_t code = static_cast<int32_t>(bits >> (64 - l));
            if (code <= t.lastCode[l]) {
                consume(l);
                return t.symbols[l][code - t.firstCode[l]];
            }
        }
        return SYM_BAD;
    }
    int decode(const THufTable& t) {
        if (n < 16) refill();
        const int32_t e = t.fast[bits >> (64 - kLookupBits)];
        if ((e & HUF_KIND) == HUF_LONG) return decodeSlow(t, n >= kLookupBits ? kLookupBits + 1 : 1);
        const int symbol = (e >> 8) & 0xFF;
        // A HUF_VALUE entry counts the magnitude bits too (AC: the symbol's low nibble; DC: the
        // symbol itself, 15 or less).
        const int l = (e & 63) - ((e & HUF_KIND) == HUF_VALUE ? symbol & 15 : 0);
        if (l <= n) {
            consume(l);
            return symbol;
        }
        return decodeSlow(t);
    }
    // The next s bits (1 to 16) as an unsigned number; false at the end of the data.
    bool getBits(int s, uint32_t& v) {
        if (s > n) {
            refill();
            if (s > n) return false;
        }
        v = static_cast<uint32_t>(bits >> (64 - s));
        consume(s);
        return true;
    }
};

// The AC coefficients from index k on, checking every read against the bits left: the path
// for the last bytes before a marker or the end of the input.
inline TJpegDecodeError decodeAcChecked(TEntropyReader& br, const THufTable& ac, int32_t* coef, int k, uint32_t& mask) {
    while (k < 64) {
        const int rs = br.decode(ac);
        if (rs < 0) return rs == SYM_EOF ? JPEG_EOF : JPEG_BADFILE;
        const int r = rs >> 4, sz = rs & 15;
        if (sz == 0) {
            if (r < 15) break; // end of block
            k += 16;           // sixteen zeros
            continue;
        }
        k += r; // at most 63 + 15: the padded order table keeps the index inside the block
        uint32_t v;
        if (!br.getBits(sz, v)) return JPEG_EOF;
        const int nat = TBL_jpeg_natural_order[k];
        coef[nat] = extend(v, sz);
        mask |= 1u << (nat >> 3);
        ++k;
    }
    return JPEG_SUCCESS;
}

// The predictor wraps rather than overflowing on hostile input.
inline void addDc(TComponent& c, int32_t diff, int32_t* coef) {
    c.dcPred = static_cast<int32_t>(static_cast<uint32_t>(c.dcPred) + static_cast<uint32_t>(diff));
    coef[0] = c.dcPred;
}

// A whole block with every read checked (see decodeAcChecked).
__attribute__((noinline)) TJpegDecodeError decodeBlockChecked(TEntropyReader& br, TComponent& c, const THufTable& dc,
                                                              const THufTable& ac, int32_t* coef, uint32_t& rowMask);

// The entropy-coded data of one interval, read through a 64-bit window that lives in registers
// for the whole interval: kept in memory, every symbol would wait for a store to forward. The
// window (bits, n, pos) is therefore passed by reference into steps that are all inlined into
// the MCU loop, and goes to the reader's memory only around the rare calls that need it.
struct TBlockDecoder {
    TEntropyReader br;
    uintptr_t lastLoad; // see refillClean; stays right while pos moves forward

    // Decodes one block into coef (cleared by the caller); rowMask gets a bit per coefficient
    // row that holds a non-zero AC value, plus row 0.
    //
    // A code and its magnitude bits take at most 16 + 15 bits, so while the window holds 32
    // bits one symbol needs no further checks: the steps top the window up before each symbol
    // and hand over to the checked path only when a marker or the end keeps it below 32 bits.
    __attribute__((always_inline)) TJpegDecodeError decode(uint64_t& bits, int& n, const uint8_t*& pos, TComponent& c,
                                                           const THufTable& dc, const THufTable& ac, int32_t* coef,
                                                           uint32_t& rowMask) {
        switch (decodeDc(bits, n, pos, c, dc, coef)) {
        case kDcDone:
            return decodeAc(bits, n, pos, ac, coef, rowMask);
        case kDcNearEnd: {
            toReader(bits, n, pos);
            const TJpegDecodeError e = decodeBlockChecked(br, c, dc, ac, coef, rowMask);
            fromReader(bits, n, pos);
            return e;
        }
        default:
            return JPEG_BADFILE;
        }
    }

  private:
    enum TDcStep { kDcDone, kDcNearEnd, kDcBad };

    __attribute__((always_inline)) void toReader(uint64_t bits, int n, const uint8_t* pos) {
        br.bits = bits;
        br.n = n;
        br.pos = pos;
    }
    __attribute__((always_inline)) void fromReader(uint64_t& bits, int& n, const uint8_t*& pos) const {
        bits = br.bits;
        n = br.n;
        pos = br.pos;
    }
    static __attribute__((always_inline)) void consume(uint64_t& bits, int& n, int k) {
        bits <<= k;
        n -= k;
    }
    // True when the window holds 32 bits or more. The slow refill takes the bytes up to and
    // past a stuffed 0xFF (or up to a marker), after which the next clean stretch begins.
    __attribute__((always_inline)) bool topUp(uint64_t& bits, int& n, const uint8_t*& pos) {
        if (n >= 32) return true;
        toReader(bits, n, pos);
        br.refillSlow();
        fromReader(bits, n, pos);
        lastLoad = cleanLastLoad(pos, br.end);
        return n >= 32;
    }
    // A code longer than kLookupBits; with 32 bits in the window it cannot run out.
    __attribute__((always_inline)) int longCode(uint64_t& bits, int& n, const uint8_t*& pos, const THufTable& t) {
        toReader(bits, n, pos);
        const int symbol = br.decodeSlow(t, kLookupBits + 1);
        fromReader(bits, n, pos);
        return symbol;
    }

    // The DC difference, added to the component's predictor: the lookup and the refill as in
    // the AC loop below. kDcNearEnd leaves the window untouched for the checked path.
    __attribute__((always_inline)) TDcStep decodeDc(uint64_t& bits, int& n, const uint8_t*& pos, TComponent& c,
                                                    const THufTable& dc, int32_t* coef) {
        if (n < kLookupBits && !topUp(bits, n, pos)) return kDcNearEnd;
        const int32_t e = dc.fast[bits >> (64 - kLookupBits)];
        if (!refillClean(bits, n, pos, lastLoad) && !topUp(bits, n, pos)) return kDcNearEnd;
        int32_t diff;
        if ((e & HUF_KIND) == HUF_VALUE) {
            consume(bits, n, e & 63);
            diff = e >> 16;
        } else {
            int s;
            if ((e & HUF_KIND) == HUF_CODE) {
                consume(bits, n, e & 63);
                s = (e >> 8) & 0xFF;
            } else if ((s = longCode(bits, n, pos, dc)) < 0) {
                return kDcBad;
            }
            if (s > 15) return kDcBad;
            diff = 0;
            if (s) {
                diff = extend(static_cast<uint32_t>(bits >> (64 - s)), s);
                consume(bits, n, s);
            }
        }
        addDc(c, diff, coef);
        return kDcDone;
    }

    // The AC coefficients. The loop is the decoder's hottest code and stays one piece: its
    // symbol cases share the window in registers, and every call out of it costs a spill.
    __attribute__((always_inline)) TJpegDecodeError decodeAc(uint64_t& bits, int& n, const uint8_t*& pos,
                                                             const THufTable& ac, int32_t* coef, uint32_t& rowMask) {
        uint32_t mask = 1;
        const int32_t* const fast = ac.fast;
        // The rest of the block with every read checked, from the index after k.
        const auto checked = [&](size_t k) {
            // A copy of the mask: its address must not escape, or it would live in memory.
            uint32_t checkedMask = mask;
            toReader(bits, n, pos);
            const TJpegDecodeError e = decodeAcChecked(br, ac, coef, static_cast<int>(k) + 1, checkedMask);
            fromReader(bits, n, pos);
            rowMask = checkedMask;
            return e;
        };
        // k is the zig-zag index of the last coefficient placed; 64 bits wide: it indexes tables.
        for (size_t k = 0; k < 63;) {
            // The lookup reads the window as it stands, which holds at least kLookupBits valid
            // bits, so that it need not wait for the refill. The fast refill runs before every
            // symbol, whatever the window holds: one that takes no byte costs less than a branch
            // on the bit count, which the processor cannot predict. It only fills bits below the
            // valid ones, so the entry stays right.
            if (n < kLookupBits && !topUp(bits, n, pos)) return checked(k);
            const int32_t e = fast[bits >> (64 - kLookupBits)];
            if (!refillClean(bits, n, pos, lastLoad) && !topUp(bits, n, pos)) return checked(k);
            int32_t value;
            if ((e & HUF_KIND) == HUF_VALUE) { // code and magnitude in one lookup
                consume(bits, n, e & 63);
                k += ((e >> 12) & 15) + 1; // at most 62 + 16: inside the padded order table
                value = e >> 16;
            } else {
                int rs;
                if ((e & HUF_KIND) != HUF_LONG) {
                    consume(bits, n, e & 63);
                    if ((e & HUF_KIND) == HUF_END) break;
                    rs = (e >> 8) & 0xFF;
                } else if ((rs = longCode(bits, n, pos, ac)) < 0) {
                    return JPEG_BADFILE;
                }
                const int r = rs >> 4, sz = rs & 15;
                if (sz == 0) {
                    if (r < 15) break;
                    k += 16;
                    continue;
                }
                k += r + 1;
                value = extend(static_cast<uint32_t>(bits >> (64 - sz)), sz);
                consume(bits, n, sz);
            }
            coef[kZigzag.natural[k]] = value;
            mask |= kZigzag.rowBit[k];
        }
        rowMask = mask;
        return JPEG_SUCCESS;
    }
};
} // namespace jpegdec
