// The AVX2 kernel set (VEX encoding, 256-bit where it pays).
#include "KernelsImpl.h"

namespace jpegdec {

const TKernelSet& KernelSetAVX2() {
    static const TKernelSet set = makeKernelSet<IsaSse2>("AVX2");
    return set;
}

} // namespace jpegdec
