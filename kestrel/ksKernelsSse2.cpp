// The SSE2 kernel set: block-row spreading; DCT and colour as the scalar code.
#include "ksKernelsImpl.h"

#include <emmintrin.h>

namespace kestrel {

void SpreadBlockRow8Sse2(const uint8_t* ASource, int32_t ABlockStride, int32_t ABlocks, int32_t XRepeat,
                         uint8_t* ADest) {
    for (int32_t b = 0; b < ABlocks; ++b, ASource += ABlockStride) {
        const __m128i V = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ASource));
        if (XRepeat == 1) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(ADest), V);
            ADest += 8;
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ADest), _mm_unpacklo_epi8(V, V));
            ADest += 16;
        }
    }
}

const TksKernelSet& ksSse2KernelsUnchecked() {
    static const TksKernelSet Set = {"sse2",
                                     InverseDCTIntAccurate8x8,
                                     InverseDCTIntFast8x8,
                                     InverseDCTIntAccurate4x4,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     SpreadBlockRow8Sse2,
                                     ForwardDCTIntAccurate8x8,
                                     QuantizeBlock,
                                     nullptr};
    return Set;
}

} // namespace kestrel
