#pragma once

#include <optional>
#include <chrono>
#include <string>

#include "platform/json_text.h"

namespace kestrio {

// The video site: its public API host (KESTRIO_VIDEO_API_URL, when set and non-empty, replaces it
// for the offline demo and tests) and its home page.
inline const std::string VIDEO_API_HOST = "https://api.bilibili.com";
// Bounds on one video-metadata answer.
inline constexpr std::size_t MAX_VIDEO_ANSWER_BYTES = 1u << 20;
inline constexpr std::chrono::seconds VIDEO_DEADLINE{15};
inline const std::string VIDEO_SITE_URL = "https://www.bilibili.com";
std::string effective_video_api_host();

// One tutorial video's metadata, filled by one request to the site's video-information API.
class BilibiliVideo
{
public:
    explicit BilibiliVideo(const std::string &bvid = {}, const std::string &url = {});

    std::optional<std::string> bvid;
    std::string title;
    std::string description;
    std::string cover_url;
    long long duration = 0;
    std::string duration_str;
    std::string author;
    long long view_count = 0;
    bool _fetched = false;

    static std::optional<std::string> _extract_bvid(const std::string &url);
    // "MM:SS" with at least two digits each; the minutes have no upper limit.
    static std::string format_duration(long long seconds);

    bool fetch_info();
    // Reads the API's answer into the fields and logs its outcome, as fetch_info does once the
    // answer has arrived.
    bool _apply_answer(const std::string &body);
    platform::Json to_dict() const;
};

platform::Json get_video_info(const std::string &bvid = {}, const std::string &url = {});

} // namespace kestrio
