/*
 * Builds the text of macOS administrator commands and turns their outcome into log lines; no
 * process is started here. Paths are quoted for the shell while a folder, install or remove
 * command is put together, and the finished command is then escaped a second time to sit inside an
 * AppleScript string, so the order of the two layers matters. When the child process has ended,
 * its result is sorted into not started, timed out, succeeded or failed.
 */
#include "module/engine/vst_manager_admin.h"

#include <algorithm>
#include <cctype>

namespace kestrio::vst_admin {

std::string shell_quote(const std::string &value)
{
    std::string out = "'";
    for (char c : value) {
        // Single quotes have no escape inside them in the shell, so a quote closes the string,
        // adds \' and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string applescript_statement(const std::string &shell_command)
{
    std::string escaped;
    // Backslash and double quote are the characters that would end or alter the AppleScript
    // literal; the shell's own \' therefore travels as \\'.
    for (char c : shell_command) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else
            escaped.push_back(c);
    }
    return "do shell script \"" + escaped + "\" with administrator privileges";
}

std::string folder_fix_command(const std::string &dir, const std::string &user)
{
    const std::string d = shell_quote(dir);
    return "mkdir -p " + d + " && chown -R " + shell_quote(user + ":admin") + " " + d + " && chmod -R 775 " + d;
}

// The && chain stops at the first failure, so a failed copy leaves `retire` in place; an empty
// `retire` adds no step.
std::string install_command(const std::string &bundle, const std::string &dest, const std::string &retire)
{
    // The item's bundle under another name goes only once the new one is in: one live bundle.
    return "rm -rf " + shell_quote(dest) + " && cp -R " + shell_quote(bundle) + " " + shell_quote(dest)
           + (retire.empty() ? "" : " && rm -rf " + shell_quote(retire));
}

std::string remove_command(const std::string &path) { return "rm -rf " + shell_quote(path); }

namespace {

std::string trim(const std::string &s)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

} // namespace

std::vector<std::string> failure_lines(const std::string &standard_error)
{
    const std::string text = standard_error.empty() ? std::string("未知错误") : trim(standard_error);
    std::vector<std::string> lines{"[vst] 管理员命令失败: " + text};
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("cancel") != std::string::npos)
        lines.emplace_back("[vst] 用户取消了授权");
    else if (lower.find("not authorized") != std::string::npos)
        lines.emplace_back("[vst] 授权被拒绝");
    return lines;
}

// The exit code means something only for a child that started and ended in time, so those cases
// are ruled out first.
bool interpret(const platform::ProcessResult &result, int timeout_seconds, std::vector<std::string> &lines)
{
    if (!result.started) {
        lines.push_back("[vst] 权限请求异常: " + result.error);
        return false;
    }
    if (result.timed_out) {
        lines.push_back("[vst] 权限请求超时（" + std::to_string(timeout_seconds) + "秒）");
        return false;
    }
    if (result.exit_code == 0)
        return true;
    const auto more = failure_lines(result.err);
    lines.insert(lines.end(), more.begin(), more.end());
    return false;
}

} // namespace kestrio::vst_admin
