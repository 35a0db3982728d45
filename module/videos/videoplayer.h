#pragma once

#include <string>

namespace kestrio {

// Plays a tutorial video by opening its page in the system's default browser.
class VideoPlayer
{
public:
    bool play(const std::string &url);
};

bool play_video(const std::string &url);

} // namespace kestrio
