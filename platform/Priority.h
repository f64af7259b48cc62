// Scheduling priority for a measurement: the process goes to a high priority and the
// calling thread one step above that, and both come back afterwards. Linux expresses
// priority as a nice value per thread; lowering it needs CAP_SYS_NICE, and a refusal is
// not an error (the measurement just runs at normal priority).
#pragma once

#include <optional>

namespace platform {

class PriorityBoost {
  public:
    // Nice values standing in for the high priority class and "above normal" thread.
    static constexpr int kHighClassNice = -10;
    static constexpr int kThreadStep = 1;

    // Raises the process, then the thread; remembers what was there before the first
    // Raise that has not been restored.
    void Raise();
    // Restores the thread first, then the process. Does nothing when nothing was raised.
    void Restore();

    bool processRaised() const { return savedProcess_.has_value(); }
    bool threadRaised() const { return savedThread_.has_value(); }

  private:
    std::optional<int> savedProcess_;
    std::optional<int> savedThread_;
};

} // namespace platform
