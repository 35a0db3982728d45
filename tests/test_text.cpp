#include <gtest/gtest.h>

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
