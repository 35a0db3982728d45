/*
 * Turns a web address or a folder path into an encoded URL and hands it to a replaceable launcher,
 * or to QDesktopServices when none is set. Both open functions copy the launcher under the mutex
 * and call the copy after releasing it, so a launcher may itself call set_browser_launcher without
 * deadlock.
 */
#include "platform/open_url.h"

#include <QDesktopServices>
#include <QUrl>

#include <mutex>

namespace kestrio::platform {

namespace {

std::mutex &launcher_mutex()
{
    // Never deleted, so calls made during static destruction still find a live mutex; the launcher
    // below is kept the same way.
    static auto *m = new std::mutex;
    return *m;
}

std::function<bool(const std::string &)> &launcher()
{
    static auto *f = new std::function<bool(const std::string &)>;
    return *f;
}

} // namespace

void set_browser_launcher(std::function<bool(const std::string &)> l)
{
    std::lock_guard lock(launcher_mutex());
    launcher() = std::move(l);
}

OpenUrlResult open_in_browser(const std::string &url)
{
    // Read as a browser would: blanks around it dropped, spaces and other unsafe characters accepted
    // and percent-encoded on the way out.
    const QUrl qurl(QString::fromStdString(url).trimmed(), QUrl::TolerantMode);
    const QString scheme = qurl.scheme().toLower();
    // A bare "example.org/a" has no scheme, so it is refused here, not completed to a web address.
    if (!qurl.isValid() || (scheme != "http" && scheme != "https") || qurl.host().isEmpty())
        return {false, "not a web address: " + url};
    const std::string encoded = qurl.toString(QUrl::FullyEncoded).toStdString();
    std::function<bool(const std::string &)> custom;
    {
        std::lock_guard lock(launcher_mutex());
        custom = launcher();
    }
    const bool opened = custom ? custom(encoded) : QDesktopServices::openUrl(QUrl(QString::fromStdString(encoded)));
    if (!opened)
        return {false, "the system could not open the browser"};
    return {true, {}};
}

OpenUrlResult open_folder(const std::filesystem::path &folder)
{
    std::error_code ec;
    // A folder that does not exist yet is made first; an error here is dropped, and only the
    // launch decides the result.
    std::filesystem::create_directories(folder, ec);
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    std::function<bool(const std::string &)> custom;
    {
        std::lock_guard lock(launcher_mutex());
        custom = launcher();
    }
    const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
    const bool opened = custom ? custom(text) : QDesktopServices::openUrl(url);
    if (!opened)
        return {false, "the system could not open " + text};
    return {true, {}};
}

} // namespace kestrio::platform
