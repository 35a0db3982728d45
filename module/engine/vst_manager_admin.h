#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

// The administrator path on macOS: shell commands run through the system's authorization dialog.
// Pure text functions, so every platform's tests check them.
namespace kestrio::vst_admin {

// Single-quoted for the POSIX shell; no character of `value` can change the command.
std::string shell_quote(const std::string &value);

// The AppleScript statement that runs `shell_command` as administrator.
std::string applescript_statement(const std::string &shell_command);

std::string folder_fix_command(const std::string &dir, const std::string &user);
std::string install_command(const std::string &bundle, const std::string &dest, const std::string &retire = {});
std::string remove_command(const std::string &path);

// The log lines for a failed command, from its standard error.
std::vector<std::string> failure_lines(const std::string &standard_error);

// Whether the dialog's command succeeded, and the lines to log, from how the child process ended.
bool interpret(const platform::ProcessResult &result, int timeout_seconds, std::vector<std::string> &lines);

} // namespace kestrio::vst_admin
