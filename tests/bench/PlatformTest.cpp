// The Linux stand-ins: priorities come back to where they were; the date line follows
// the locale.
#include "LocaleDateTime.h"
#include "Priority.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

TEST(Priority, RaiseAndRestoreReturnToTheStartEvenAfterAnUnrestoredRaise) {
    const id_t thread = static_cast<id_t>(syscall(SYS_gettid));
    const int before = getpriority(PRIO_PROCESS, thread);
    platform::PriorityBoost boost;
    boost.Raise();
    if (!boost.threadRaised()) {
        boost.Restore();
        GTEST_SKIP() << "this process may not raise a thread's priority (needs root or an RLIMIT_NICE allowance)";
    }
    EXPECT_LT(getpriority(PRIO_PROCESS, thread), before);
    boost.Raise(); // a command cut short left it raised
    boost.Restore();
    EXPECT_EQ(getpriority(PRIO_PROCESS, thread), before);
    boost.Restore(); // nothing left to restore
    EXPECT_EQ(getpriority(PRIO_PROCESS, thread), before);
}

TEST(LocaleDateTime, ShortDateAndLongTimeOfTheLocale) {
    setenv("TZ", "UTC", 1);
    tzset();
    const char* previous = std::setlocale(LC_TIME, nullptr);
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_TIME, "C");
    EXPECT_EQ(platform::FormatShortDateLongTime(1765792800), "12/15/25 10:00:00");
    std::setlocale(LC_TIME, saved.c_str());
}
