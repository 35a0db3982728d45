/*
 * Hands a video's address to the system browser and logs the attempt and its outcome; success
 * means the browser was opened, not that the video plays.
 */
#include "module/videos/videoplayer.h"

#include "platform/log.h"
#include "platform/open_url.h"

namespace kestrio {

bool VideoPlayer::play(const std::string &url)
{
    platform::log_line("[videoplayer] 正在打开浏览器播放: " + url);
    const auto opened = platform::open_in_browser(url);
    if (!opened.ok) {
        platform::log_line("[videoplayer] 打开失败: " + opened.error);
        return false;
    }
    platform::log_line("[videoplayer] 已在浏览器中打开");
    return true;
}

bool play_video(const std::string &url) { return VideoPlayer().play(url); }

} // namespace kestrio
