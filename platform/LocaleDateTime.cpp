/*
 * Formats a local time as the LC_TIME locale's short date and long time; text too long for the
 * buffer comes back empty.
 */
#include "LocaleDateTime.h"

namespace platform {

std::string FormatShortDateLongTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[128];
    const size_t n = std::strftime(text, sizeof text, "%x %X", &local);
    return std::string(text, n);
}

std::string NowShortDateLongTime() {
    return FormatShortDateLongTime(std::time(nullptr));
}

} // namespace platform
