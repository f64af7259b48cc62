#include "Priority.h"

#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// getpriority can legitimately return -1, so errno tells failure apart.
std::optional<int> niceOf(id_t who) {
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, who);
    if (value == -1 && errno != 0) return std::nullopt;
    return value;
}

id_t currentThread() {
    return static_cast<id_t>(syscall(SYS_gettid));
}

// Sets the nice value and returns the previous one, or nothing when the system refused.
std::optional<int> setNice(id_t who, int value) {
    const auto previous = niceOf(who);
    if (!previous || setpriority(PRIO_PROCESS, who, value) != 0) return std::nullopt;
    return previous;
}

} // namespace

void PriorityBoost::Raise() {
    // A command cut short by an error leaves the priorities raised; the next Raise keeps
    // the values saved before the first one, so Restore still returns to normal.
    // The process's own id names its main thread on Linux.
    const auto process = setNice(static_cast<id_t>(getpid()), kHighClassNice);
    if (!savedProcess_) savedProcess_ = process;
    const auto base = niceOf(currentThread());
    if (base) {
        const auto thread = setNice(currentThread(), *base - kThreadStep);
        if (!savedThread_) savedThread_ = thread;
    }
    // When the thread is the main thread, its saved value is already the raised process
    // value; restoring the thread first and the process second still ends at the original.
}

void PriorityBoost::Restore() {
    if (savedThread_) setpriority(PRIO_PROCESS, currentThread(), *savedThread_);
    if (savedProcess_) setpriority(PRIO_PROCESS, static_cast<id_t>(getpid()), *savedProcess_);
    savedThread_.reset();
    savedProcess_.reset();
}

} // namespace platform
