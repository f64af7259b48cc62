// The SSE kernel set, for processors without SSE2: float shuffles for broadcasts and scalar
// conversions, with the same rounding (the MXCSR default, nearest-even) and the same
// saturation to 16 and then 8 bits as the SSE2 packs.
#include "KernelsImpl.h"

namespace jpegdec {
namespace {

struct IsaSse {
    static __m128 toFloat(const int32_t* p) {
        return _mm_setr_ps(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
                           static_cast<float>(p[3]));
    }
    template <int i>
    static __m128 splat(__m128 v) {
        return _mm_shuffle_ps(v, v, i * 0x55);
    }
    static __m128 reverse(__m128 v) { return _mm_shuffle_ps(v, v, 0x1B); }

    // cvtss2si rounds like cvtps2dq and gives the same 0x80000000 for values out of range.
    static void toBytes(__m128 v, uint8_t* dst) {
        alignas(16) float f[4];
        _mm_store_ps(f, v);
        for (int i = 0; i < 4; ++i) {
            int n = _mm_cvtss_si32(_mm_set_ss(f[i]));
            n = n < -32768 ? -32768 : n > 32767 ? 32767 : n;
            dst[i] = static_cast<uint8_t>(n < 0 ? 0 : n > 255 ? 255 : n);
        }
    }
    static void storeGrey8(__m128 a, __m128 b, uint8_t* out) {
        uint8_t v[8];
        toBytes(a, v);
        toBytes(b, v + 4);
        for (int i = 0; i < 8; ++i)
            for (int k = 0; k < 4; ++k) out[4 * i + k] = v[i];
    }
    static void storeColour4(__m128 b, __m128 g, __m128 r, __m128 y, uint8_t* out) {
        uint8_t c[4][4];
        toBytes(b, c[0]);
        toBytes(g, c[1]);
        toBytes(r, c[2]);
        toBytes(y, c[3]);
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 4; ++k) out[4 * i + k] = c[k][i];
    }
};

} // namespace

const TKernelSet& KernelSetSSE() {
    static const TKernelSet set = makeKernelSet<IsaSse>("SSE");
    return set;
}

} // namespace jpegdec
