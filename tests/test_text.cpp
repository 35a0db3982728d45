#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/digest.h"
#include "platform/text.h"

using namespace kestrio::platform;

TEST(Utf8, RejectsMalformedInput)
{
    EXPECT_TRUE(is_valid_utf8("héllo 插件 \xF0\x9F\x8E\xB9"));
    for (const char *bad : {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ab\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Utf8, FirstCodePointsCountsCharactersNotBytes)
{
    EXPECT_EQ(first_code_points("插件abc", 3), "插件a");
    EXPECT_EQ(first_code_points("ab", 100), "ab");
    EXPECT_EQ(first_code_points("\xF0\x9F\x8E\xB9x", 1), "\xF0\x9F\x8E\xB9");
}

struct RepairCase
{
    const char *name;
    const char *in;
    const char *out;
};

// The case's name, not its bytes, in the listed test names.
void PrintTo(const RepairCase &c, std::ostream *os) { *os << c.name; }


class TrailingCommaRepair : public ::testing::TestWithParam<RepairCase>
{
};

TEST_P(TrailingCommaRepair, MatchesTheTwoSubstitutions)
{
    EXPECT_EQ(remove_trailing_commas(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrailingCommaRepair,
    ::testing::Values(RepairCase{"ObjectEnd", R"({"a": 1,})", R"({"a": 1})"},
                      RepairCase{"ListEnd", "[1, 2,\n  ]", "[1, 2]"},
                      RepairCase{"Nested", "{\"a\": [1,\r\n\t],\n}", "{\"a\": [1]}"},
                      // Unicode white space counts: no-break space, ideographic space, line separator.
                      RepairCase{"UnicodeSpace", "[1,\xC2\xA0\xE3\x80\x80\xE2\x80\xA8]", "[1]"},
                      // Inside strings too: the repair knows no JSON syntax.
                      RepairCase{"InsideString", R"({"d": "a, ]b"})", R"({"d": "a]b"})"},
                      // One pass each, output not rescanned; ",," keeps the first comma.
                      RepairCase{"DoubleComma", "[1,,]", "[1,]"},
                      // Braces first, then brackets: ", }" inside then ", ]".
                      RepairCase{"BracesThenBrackets", "[{\"a\":1 , } , ]", "[{\"a\":1 } ]"},
                      RepairCase{"Untouched", "no commas", "no commas"}),
    [](const auto &info) { return std::string(info.param.name); });

// The digest follows a file as it is written, whatever the pieces, and is of what is on disk.
TEST(FileSha256Digest, FollowsAFileAsItIsWrittenAndStartsOverWithIt)
{
    using kestrio::platform::FileSha256;
    const auto qt_hex = [](const std::string &bytes) {
        return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256).toHex().toStdString();
    };
    const fs::path dir = fs::temp_directory_path() / ("kestrio-digest-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "archive.part";
    const auto write = [&](const char *mode, std::string_view bytes) {
        std::FILE *f = std::fopen(file.c_str(), mode);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    };

    FileSha256 h(file);
    write("wb", "");
    EXPECT_EQ(h.hex(0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    write("wb", "abc");
    h.written(3);
    EXPECT_EQ(h.hex(3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") << "and starts anew after";

    // 3 MiB and a bit, appended in pieces that straddle the hashing steps; the digest is asked for
    // while the hashing thread may be anywhere behind.
    std::string big(3 * 1048576 + 12345, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + i / 977);
    write("wb", "");
    for (std::size_t at = 0; at < big.size();) {
        const std::size_t n = std::min<std::size_t>(big.size() - at, 8191 + at % 500000);
        write("ab", std::string_view(big).substr(at, n));
        at += n;
        h.written(static_cast<long long>(at));
    }
    EXPECT_EQ(h.hex(static_cast<long long>(big.size())), qt_hex(big));

    // The file removed and made again: after a restart the new one is read, not the old opening.
    write("wb", big);
    h.written(static_cast<long long>(big.size()) / 2);
    fs::remove(file);
    write("wb", "other bytes");
    h.restart();
    h.written(11);
    EXPECT_EQ(h.hex(11), qt_hex("other bytes"));

    // Said to be written before it could be opened: whatever the hashing thread met then, the digest
    // is of the file as it is when asked for.
    fs::remove(file);
    h.written(4);
    write("wb", "late");
    EXPECT_EQ(h.hex(4), qt_hex("late"));

    // A file shorter than it was said to be has no digest: no digest of a part passes for the whole.
    h.written(11);
    EXPECT_EQ(h.hex(20), "");
    fs::remove(file);
    h.written(5);
    EXPECT_EQ(h.hex(5), "") << "a file gone has none either";
    fs::remove_all(dir);
}
