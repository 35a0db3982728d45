#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace kestrio::platform {

struct OpenUrlResult
{
    bool ok = false;
    std::string error;
};

// Opens a web page in the system's default browser. Only http and https URLs are passed on: the
// URL comes from the manifest, and handing the system any other scheme could start local programs.
OpenUrlResult open_in_browser(const std::string &url);

// Opens one of the program's own folders (the log folder) in the system's file manager; the
// launcher below stands in for it too, given the folder's file:// URL.
OpenUrlResult open_folder(const std::filesystem::path &folder);

// Tests replace the browser launcher; an empty function restores the real one.
void set_browser_launcher(std::function<bool(const std::string &)> launcher);

} // namespace kestrio::platform
