// Millisecond tick counter: a 32-bit count of a monotonic clock that wraps after about
// 49.7 days, measured in unsigned arithmetic so that a wrap between two readings still
// gives the true small difference.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// Milliseconds of the monotonic clock, truncated to 32 bits.
uint32_t GetTickCount();

// end - start in unsigned 32-bit arithmetic (wraps on purpose).
constexpr uint32_t ElapsedTicks(uint32_t start, uint32_t end) {
    return end - start;
}

// A tick source that can be replaced, so tests can show the wrap.
using TickSource = std::function<uint32_t()>;

} // namespace platform
