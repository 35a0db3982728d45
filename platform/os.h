#pragma once

// The platform class decides folder tables, download-URL choice and line ends. Logic takes it as a
// value so one test run on any machine can check every platform's row.
namespace kestrio::platform {

enum class Os { MacOS, Windows, Other };

constexpr Os current_os()
{
#if defined(__APPLE__)
    return Os::MacOS;
#elif defined(_WIN32) || defined(__CYGWIN__)
    return Os::Windows;
#else
    return Os::Other;
#endif
}

// The text line end of version files and other hand-readable files.
constexpr const char *line_end(Os os) { return os == Os::Windows ? "\r\n" : "\n"; }

} // namespace kestrio::platform
