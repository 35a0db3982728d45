/*
 * Reads the system's wall clock as fractional seconds and turns such a moment into local calendar
 * text.
 */
#include "platform/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace kestrio::platform {

double unix_time_now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string local_time_text(double unix_seconds)
{
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[64];
    // tm counts years from 1900 and months from 0, so 124 and 0 print as 2024-01.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

} // namespace kestrio::platform
