// The video API's answer, and BVID extraction from any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "module/videos/getvideo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    kestrio::BilibiliVideo video("BV1fuzz");
    const bool ok = video._apply_answer(text);
    // An accepted answer must set _fetched and a non-empty duration; a refused one must leave
    // _fetched false.
    if (ok != video._fetched || (ok && video.duration_str.empty()))
        std::abort();
    (void)video.to_dict();

    const auto bvid = kestrio::BilibiliVideo::_extract_bvid(text);
    // A result needs "BV" plus at least one character, and must occur verbatim in the input.
    if (bvid && (bvid->size() < 3 || bvid->compare(0, 2, "BV") != 0 || text.find(*bvid) == std::string::npos))
        std::abort();
    return 0;
}
