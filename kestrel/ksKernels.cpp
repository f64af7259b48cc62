// The processor check that picks Kestrel's kernel set once per process.
#include "ksKernelsImpl.h"

#include <cstdlib>
#include <cstring>

namespace kestrel {

namespace {

// The enumerators rise with capability, and ChosenLevel relies on that order when it compares
// levels with <.
enum TLevel { lvNone, lvSse2, lvAvx2 };

TLevel ProcessorLevel() {
#if defined(__x86_64__) || defined(__i386__)
    // AVX2 is tested first so that the highest supported level wins; builds for other processors
    // skip both tests and report lvNone.
    if (__builtin_cpu_supports("avx2")) return lvAvx2;
    if (__builtin_cpu_supports("sse2")) return lvSse2;
#endif
    return lvNone;
}

// KESTREL_SIMD may only lower the level; an unknown value leaves it as it is.
TLevel ChosenLevel() {
    TLevel Level = ProcessorLevel();
    if (const char* Force = std::getenv("KESTREL_SIMD")) {
        // Asked starts at the detected level. With AVX2 detected and KESTREL_SIMD=sse2, Asked
        // becomes lvSse2 < lvAvx2, so SSE2 is used.
        TLevel Asked = Level;
        if (std::strcmp(Force, "none") == 0)
            Asked = lvNone;
        else if (std::strcmp(Force, "sse2") == 0)
            Asked = lvSse2;
        if (Asked < Level) Level = Asked;
    }
    return Level;
}

} // namespace

const TksKernelSet& ksScalarKernelSet() {
    // Null entries mean the scalar set has no colour-row, spread or BGR-to-YCbCr kernel, so
    // callers fall back to their own loops.
    static const TksKernelSet Set = {"scalar",
                                     InverseDCTIntAccurate8x8,
                                     InverseDCTIntFast8x8,
                                     InverseDCTIntAccurate4x4,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     ForwardDCTIntAccurate8x8,
                                     QuantizeBlock,
                                     nullptr};
    return Set;
}

#if defined(__x86_64__) || defined(__i386__)
const TksKernelSet* ksSse2KernelSet() {
    // The processor is checked on every call, so tests cannot reach an unchecked set the machine
    // lacks.
    return ProcessorLevel() >= lvSse2 ? &ksSse2KernelsUnchecked() : nullptr;
}
const TksKernelSet* ksAvx2KernelSet() {
    return ProcessorLevel() >= lvAvx2 ? &ksAvx2KernelsUnchecked() : nullptr;
}
#else
const TksKernelSet* ksSse2KernelSet() {
    return nullptr;
}
const TksKernelSet* ksAvx2KernelSet() {
    return nullptr;
}
#endif

const TksKernelSet& ksKernelSet() {
    // The set is chosen once, on the first call; later changes to KESTREL_SIMD have no effect.
    static const TksKernelSet& Set = []() -> const TksKernelSet& {
        switch (ChosenLevel()) {
        case lvAvx2:
            // This dereference cannot be null, because ChosenLevel never rises above
            // ProcessorLevel.
            return *ksAvx2KernelSet();
        case lvSse2:
            return *ksSse2KernelSet();
        default:
            return ksScalarKernelSet();
        }
    }();
    return Set;
}

const char* ksKernelSetName() {
    return ksKernelSet().Name;
}

} // namespace kestrel
