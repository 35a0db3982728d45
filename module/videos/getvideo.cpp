/*
 * Looks up one video's metadata through the Bilibili web interface and turns it into a JSON
 * record. The constructor settles the BVID, fetch_info sends the request and hands the body to
 * _apply_answer, which checks it and fills the fields; to_dict then exports them. Failures are
 * logged and reported as false instead of thrown, and to_dict can be called either way, with
 * "fetched" telling whether an answer was ever applied in full.
 */
#include "module/videos/getvideo.h"

#include <QByteArray>
#include <QUrl>

#include <cstdio>
#include <stdexcept>

#include "module/catalogue/manifest_loader.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/text.h"

namespace kestrio {

using platform::Json;
using platform::log_line;

// An override that is set but empty counts as unset. It is read at each request and must include
// the scheme, since the path is appended directly.
std::string effective_video_api_host()
{
    const std::string override_host = platform::env("KESTRIO_VIDEO_API_URL");
    return override_host.empty() ? VIDEO_API_HOST : override_host;
}

namespace {

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
bool is_word_char(unsigned char c) { return std::isalnum(c) || c == '_'; }

// A member of the wrong kind ends the fetch as an unknown failure.
[[noreturn]] void wrong_kind(const char *member) { throw std::runtime_error(std::string("unexpected type of '") + member + "'"); }

// An absent member gives an empty string, but one that is present with another kind, null
// included, throws.
std::string text_member(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    if (it == obj.end())
        return {};
    if (!it->is_string())
        wrong_kind(key);
    return it->get<std::string>();
}

long long number_member(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    if (it == obj.end())
        return 0;
    if (!it->is_number_integer())
        wrong_kind(key);
    return it->get<long long>();
}

// The pointer leads into obj, so it must not outlive the parsed answer. Null means that the member
// is absent.
const Json *object_member(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    if (it == obj.end())
        return nullptr;
    if (!it->is_object())
        wrong_kind(key);
    return &*it;
}

} // namespace

// A given ID wins over the address and is taken as it is; the address is searched only when the ID
// is empty.
BilibiliVideo::BilibiliVideo(const std::string &b, const std::string &url)
{
    if (!b.empty())
        bvid = b;
    else
        bvid = _extract_bvid(url);
}

// Finds the first "BV" followed by at least one letter, digit or underscore, and takes it up to
// the next other character: "/video/BV1ab?p=2" gives "BV1ab". A bare "BV" is passed over and the
// search goes on.
std::optional<std::string> BilibiliVideo::_extract_bvid(const std::string &url)
{
    for (std::size_t i = 0; i + 1 < url.size(); ++i) {
        if (url[i] != 'B' || url[i + 1] != 'V')
            continue;
        std::size_t j = i + 2;
        while (j < url.size() && is_word_char(static_cast<unsigned char>(url[j])))
            ++j;
        if (j > i + 2)
            return url.substr(i, j - i);
    }
    return std::nullopt;
}

// Minutes are not split into hours, so 3725 gives "62:05". For -5, the division gives 0 and -5,
// which the correction turns into "-1:55".
std::string BilibiliVideo::format_duration(long long seconds)
{
    // Floor division, so the seconds part is never negative.
    long long minutes = seconds / 60;
    long long rest = seconds % 60;
    if (rest < 0) {
        rest += 60;
        --minutes;
    }
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", minutes, rest);
    return buf;
}

bool BilibiliVideo::fetch_info()
{
    if (!bvid || bvid->empty()) {
        log_line("[getvideo] 无效的 BV 号");
        return false;
    }
    try {
        platform::HttpRequest request;
        // Encoded so that characters such as '&' stay inside the parameter's value instead of
        // starting another one.
        const QByteArray query = QUrl::toPercentEncoding(QString::fromStdString(*bvid));
        request.url = effective_video_api_host() + "/x/web-interface/view?bvid=" + query.toStdString();
        request.headers = {{"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)"},
                           {"Referer", VIDEO_SITE_URL + "/"}};
        request.connect_timeout = std::chrono::seconds(10);
        request.read_timeout = std::chrono::seconds(10);
        // A video's metadata is a few KB: a larger or never-ending answer is cut off.
        request.max_body = MAX_VIDEO_ANSWER_BYTES;
        request.deadline = VIDEO_DEADLINE;
        std::string body;
        const auto response = platform::http_get_body(request, body);
        // These two kinds are logged as network errors; other failures, such as one after the
        // answer has begun, go through the throw below and are logged as unknown.
        if (response.failure == platform::HttpFailure::Status || response.failure == platform::HttpFailure::BeforeResponse) {
            log_line("[getvideo] 网络错误: " + response.error);
            return false;
        }
        if (!response.ok())
            throw std::runtime_error(response.error);
        return _apply_answer(body);
    } catch (const std::exception &e) {
        log_line(std::string("[getvideo] 未知错误: ") + e.what());
        return false;
    }
}

bool BilibiliVideo::_apply_answer(const std::string &body)
{
    try {
        if (!platform::is_valid_utf8(body))
            throw std::runtime_error("the answer is not valid UTF-8");
        const auto parsed = platform::parse_json(body);
        if (!parsed.ok()) {
            log_line("[getvideo] JSON 解析错误: " + parsed.error);
            return false;
        }
        const Json &answer = parsed.value;
        if (!answer.is_object())
            throw std::runtime_error("the answer is not a JSON object");
        const auto code = answer.find("code");
        // Success needs a numeric code equal to zero: 0 and 0.0 pass, while a missing code or the
        // string "0" is refused.
        if (code == answer.end() || !code->is_number() || code->get<double>() != 0.0) {
            const auto message = answer.find("message");
            // A missing or null message says nothing: the generic text stands in.
            log_line("[getvideo] API 返回错误: "
                     + (message == answer.end() || message->is_null() ? std::string("未知错误") : json_as_text(*message)));
            return false;
        }
        const Json *data = object_member(answer, "data");
        if (!data)
            throw std::runtime_error("the answer has no 'data'");
        title = text_member(*data, "title");
        description = text_member(*data, "desc");
        cover_url = text_member(*data, "pic");
        const Json *owner = object_member(*data, "owner");
        author = owner ? text_member(*owner, "name") : std::string();
        duration = number_member(*data, "duration");
        const Json *stat = object_member(*data, "stat");
        view_count = stat ? number_member(*stat, "view") : 0;
        duration_str = format_duration(duration);
        // Set last, since a member of the wrong kind throws partway and leaves the fields before
        // it already changed.
        _fetched = true;
        log_line("[getvideo] 获取视频信息成功: " + title);
        return true;
    } catch (const std::exception &e) {
        log_line(std::string("[getvideo] 未知错误: ") + e.what());
        return false;
    }
}

Json BilibiliVideo::to_dict() const
{
    Json record = Json::object();
    record["bvid"] = bvid ? Json(*bvid) : Json(nullptr);
    record["title"] = title;
    record["description"] = description;
    record["cover_url"] = cover_url;
    record["duration"] = duration;
    record["duration_str"] = duration_str;
    record["author"] = author;
    record["view_count"] = view_count;
    record["fetched"] = _fetched;
    return record;
}

// The result of the fetch is not returned separately; a caller tells failure from the record's
// "fetched" member.
Json get_video_info(const std::string &bvid, const std::string &url)
{
    BilibiliVideo video(bvid, url);
    video.fetch_info();
    return video.to_dict();
}

} // namespace kestrio
