// The header reader of the bundle check: any bytes, read as a file of any size. It must never read
// outside what it was given, never ask for more than a few kilobytes, and name only what it found.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "module/engine/vst_manager_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    std::size_t asked = 0;
    const auto read_at = [&](std::uint64_t offset, std::size_t count) {
        asked += count;
        if (asked > 8192)
            std::abort();
        return offset >= bytes.size() ? std::string() : std::string(bytes.substr(offset, count));
    };
    using kestrio::bundle_check::Format;
    const auto b = kestrio::bundle_check::identify(read_at, bytes.size());
    if ((b.format == Format::None) != b.arches.empty())
        std::abort();
    if (b.format != kestrio::bundle_check::identify_bytes(bytes).format)
        std::abort();
    return 0;
}
