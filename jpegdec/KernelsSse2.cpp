// The SSE2 kernel set.
#include "KernelsImpl.h"

namespace jpegdec {

const TKernelSet& KernelSetSSE2() {
    static const TKernelSet set = makeKernelSet<IsaSse2>("SSE2");
    return set;
}

} // namespace jpegdec
