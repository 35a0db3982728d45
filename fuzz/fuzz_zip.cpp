// ZIP extraction of any bytes: nothing may be written outside the extraction directory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/zip.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "kestrio-fuzz-zip-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    const fs::path archive = root / "input.zip";
    const fs::path into = root / "sandbox" / "into";
    fs::remove_all(root / "sandbox");
    fs::create_directories(into);
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    try {
        kestrio::platform::ZipArchive zip(archive);
        zip.extract_all(into);
    } catch (const std::exception &) {
        // invalid or corrupt archives are refused
    }
    // Only "into" may exist beside it, and nothing beside the sandbox but the archive.
    for (const auto &e : fs::directory_iterator(root / "sandbox"))
        if (e.path().filename() != "into")
            std::abort();
    for (const auto &e : fs::directory_iterator(root))
        if (e.path().filename() != "sandbox" && e.path().filename() != "input.zip")
            std::abort();
    // Links are kept only when they point, by their text, to a place inside.
    for (const auto &e : fs::recursive_directory_iterator(into))
        if (e.is_symlink()
            && !kestrio::platform::link_stays_below(e.path().lexically_relative(into), fs::read_symlink(e.path()).string()))
            std::abort();
    return 0;
}
