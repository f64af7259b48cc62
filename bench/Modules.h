// Process-wide services the decoder paths need, started before the window exists in a
// fixed order and released in reverse order at exit.
#pragma once

namespace bench {

class BenchModules {
  public:
    BenchModules();
    ~BenchModules();
    BenchModules(const BenchModules&) = delete;
    BenchModules& operator=(const BenchModules&) = delete;
};

} // namespace bench
