// The date line of the log: the user's locale's short date, a blank, its long time.
#pragma once

#include <ctime>
#include <string>

namespace platform {

// Formats the given local time with the locale of LC_TIME ("%x %X"); UTF-8 when the locale is.
std::string FormatShortDateLongTime(std::time_t when);
std::string NowShortDateLongTime();

} // namespace platform
