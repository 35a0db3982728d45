#pragma once

#include <string>

namespace kestrio::platform {

// Seconds since the Unix epoch, with a fractional part.
double unix_time_now();

// The given moment in local time as "YYYY-MM-DD HH:MM:SS".
std::string local_time_text(double unix_seconds);

} // namespace kestrio::platform
