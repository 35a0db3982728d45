/*
 * Pins the exact bytes of the JSON text layer in both directions. Documents are built in memory or
 * parsed, then written as pretty, one-line or version-map text and compared with literals, so a
 * changed space, escape or line end fails a test. On the way in, parse_json returns a result whose
 * ok() is checked before its value is used, and whose error holds the message on failure. Some
 * tests feed written text back through parse_json to show that nothing is lost. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/json_text.h"

using namespace kestrio::platform;

TEST(JsonText, PrettyFormKeepsOrderAndUtf8)
{
    // "z" stands before "a" so that sorting the keys would show up. The empty list and object must
    // stay on one line as [] and {}, not open onto a new one.
    Json doc = Json::parse(R"({"z": 1, "a": {"名": "插件", "list": [1, 2.5, [], {}]}, "e": []})");
    EXPECT_EQ(dump_pretty(doc), "{\n"
                                "  \"z\": 1,\n"
                                "  \"a\": {\n"
                                "    \"名\": \"插件\",\n"
                                "    \"list\": [\n"
                                "      1,\n"
                                "      2.5,\n"
                                "      [],\n"
                                "      {}\n"
                                "    ]\n"
                                "  },\n"
                                "  \"e\": []\n"
                                "}");
}

TEST(JsonText, OneLineFormUsesSpacedSeparators)
{
    Json v = Json::parse(R"({"version": "1.2", "build": "7", "n": [1, {"a": null}], "zh": "说明"})");
    EXPECT_EQ(dump_one_line(v), R"({"version": "1.2", "build": "7", "n": [1, {"a": null}], "zh": "说明"})");
    EXPECT_EQ(dump_one_line(Json::object()), "{}");
}

TEST(JsonText, AnnouncementWithEmptyMembersIs92Characters)
{
    // A braced list of pairs that each start with a string becomes an object, not an array. The
    // size adds up as 52 key characters, 6 more per member for quotes, colon and space (30), four
    // ", " separators (8) and two braces: 92.
    Json v = {{"version", ""}, {"build", ""}, {"description_cn", ""}, {"description_en", ""}, {"download_url", ""}};
    const std::string text = dump_one_line(v);
    EXPECT_EQ(text, R"({"version": "", "build": "", "description_cn": "", "description_en": "", "download_url": ""})");
    EXPECT_EQ(text.size(), 92u);
}

TEST(JsonText, VersionMapFormIsAsciiWithLowerCaseEscapes)
{
    Json map = Json::object();
    map["Reverb Pro"] = "1.0.0";
    map["混响"] = "2.0";
    // These four bytes are U+1F3B9, which is beyond 16 bits and so needs a surrogate pair: 0x1F3B9
    // - 0x10000 = 0xF3B9, giving d83c for the high ten bits and dfb9 for the low ten.
    map["\xF0\x9F\x8E\xB9 keys"] = "1";
    map["q\"b\\s/\b\f\n\r\t\x01\x7f"] = "é";
    EXPECT_EQ(dump_version_map(map, Os::Other),
              "{\n"
              "  \"Reverb Pro\": \"1.0.0\",\n"
              "  \"\\u6df7\\u54cd\": \"2.0\",\n"
              "  \"\\ud83c\\udfb9 keys\": \"1\",\n"
              "  \"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u007f\": \"\\u00e9\"\n"
              "}");
}

TEST(JsonText, VersionMapLineEndsFollowThePlatform)
{
    Json map = {{"a", "1"}, {"b", "2"}};
    // Only the line ends differ between platforms. No line end follows the closing brace, and an
    // empty map has none at all.
    EXPECT_EQ(dump_version_map(map, Os::Windows), "{\r\n  \"a\": \"1\",\r\n  \"b\": \"2\"\r\n}");
    EXPECT_EQ(dump_version_map(map, Os::MacOS), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
    EXPECT_EQ(dump_version_map(Json::object(), Os::Windows), "{}");
}

TEST(JsonText, VersionMapReadsBackEqual)
{
    Json map = {{"混响 \xF0\x9F\x8E\xB9", "1.0"}, {"ctl\x1f", "2"}};
    const auto parsed = parse_json(dump_version_map(map, Os::Other));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value, map);
}

TEST(JsonText, SyntaxErrorsComeBackAsMessages)
{
    const auto r = parse_json("{\"a\": ");
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("parse error"), std::string::npos);
}

TEST(JsonText, NestingBeyondTheBoundIsRefusedBeforeParsing)
{
    const auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
    // Exactly MAX_JSON_DEPTH levels still parse; one more is refused. The message check below
    // spells out 64, so changing the bound means changing that text too.
    EXPECT_TRUE(parse_json(nested(MAX_JSON_DEPTH)).ok());
    const auto deeper = parse_json(nested(MAX_JSON_DEPTH + 1));
    EXPECT_FALSE(deeper.ok());
    EXPECT_NE(deeper.error.find("deeper than 64"), std::string::npos) << deeper.error;
    EXPECT_FALSE(parse_json(nested(1000000)).ok()) << "a million levels end in an error, not a crash";
    // Brackets inside strings are text, not nesting.
    EXPECT_TRUE(parse_json("{\"a\": \"" + std::string(1000, '[') + "\"}").ok());
    // The escaped quote does not end the string, so the brackets after it are still text.
    EXPECT_TRUE(parse_json("{\"a\": \"\\\"[[[\"}").ok());
}

TEST(JsonText, LoneSurrogatesReadAsReplacementCharacters)
{
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case
    {
        const char *json;
        std::string text;
    };
    for (const Case &c : {Case{R"("\ud83d")", replacement}, Case{R"("a\udc00b")", "a" + replacement + "b"},
                          Case{R"("\ud83d\u0041")", replacement + "A"}, Case{R"("\ud83d\ud83d\ude00")", replacement + "\xF0\x9F\x98\x80"},
                          Case{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"}, Case{R"("\\ud83d")", "\\ud83d"}}) {
        SCOPED_TRACE(c.json);
        const auto r = parse_json(c.json);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(r.value.get<std::string>(), c.text);
    }
}

TEST(JsonText, WholeNumbersBeyond64BitsKeepTheirDigits)
{
    const std::string big = "123456789012345678901234567890";
    struct Case
    {
        std::string json;      // as read
        std::string one_line;  // as written back
    };
    // The integers straddle the 64-bit limits: 2^64 - 1 still fits unsigned, and
    // -9223372036854775809 is one below the signed minimum. A fraction or exponent makes a number
    // floating point, so 12345678901234567890123.0 is rounded rather than kept digit for digit.
    // The last case puts a number beside a string of the same digits, and only the string may gain
    // quotes.
    for (const Case &c : {Case{big, big}, Case{"-" + big, "-" + big},
                          Case{"18446744073709551616", "18446744073709551616"}, // 2^64, one past unsigned
                          Case{"18446744073709551615", "18446744073709551615"},
                          Case{"-9223372036854775809", "-9223372036854775809"},
                          Case{"1.5e300", "1.5e+300"}, Case{"12345678901234567890123.0", "1.2345678901234568e+22"},
                          Case{"[" + big + ", \"" + big + "\"]", "[" + big + ", \"" + big + "\"]"}}) {
        SCOPED_TRACE(c.json);
        const auto r = parse_json(c.json);
        ASSERT_TRUE(r.ok()) << r.error;
        EXPECT_EQ(dump_one_line(r.value), c.one_line);
        EXPECT_EQ(parse_json(dump_pretty(r.value)).value, r.value) << "a round trip through the file form";
    }
    EXPECT_EQ(big_integer_digits(parse_json(big).value), big);
    EXPECT_EQ(big_integer_digits(parse_json("\"" + big + "\"").value), "") << "a string is never a number";
    // A number that fits in 64 bits gives an empty result as well.
    EXPECT_EQ(big_integer_digits(parse_json("42").value), "");

    const auto doc = parse_json("{\"n\": " + big + ", \"l\": [" + big + "]}");
    EXPECT_EQ(dump_pretty(doc.value), "{\n  \"n\": " + big + ",\n  \"l\": [\n    " + big + "\n  ]\n}");
    // The version-map form breaks lines only between top-level members and keeps the nested list
    // on one line, unlike the pretty form above.
    EXPECT_EQ(dump_version_map(doc.value, Os::Other), "{\n  \"n\": " + big + ",\n  \"l\": [" + big + "]\n}");
}

TEST(JsonText, MembersKeepTheirOrderAndARepeatedKeyItsFirstPlaceWithItsLastValue)
{
    struct Case
    {
        const char *name;
        std::string text;
        std::vector<std::string> keys;
    };
    // Past a few members the keys are hashed: both ways must read alike.
    std::string many = "{";
    std::vector<std::string> many_keys;
    for (int i = 0; i < 40; ++i) {
        many += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
        many_keys.push_back("k" + std::to_string(i));
    }
    // Repeats k3 and k17 after k39. many_keys is left as it was, since a repeat must replace the
    // value without adding or moving a key. The inner object repeats "x" to check the same rule on
    // a nested level.
    many += "\"k3\": \"last\", \"k17\": [1, {\"x\": 1, \"x\": 2}]}";
    const std::vector<Case> cases = {
        {"a few members", R"({"b": 1, "a": 2, "b": "last", "c": {"z": 1, "y": 2}})", {"b", "a", "c"}},
        {"many members", many, many_keys},
    };
    for (const auto &c : cases) {
        const auto parsed = parse_json(c.text);
        ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error;
        std::vector<std::string> keys;
        for (const auto &[k, v] : parsed.value.items())
            keys.push_back(k);
        EXPECT_EQ(keys, c.keys) << c.name;
    }
    const auto few = parse_json(cases[0].text).value;
    EXPECT_EQ(few["b"], "last");
    EXPECT_EQ(dump_one_line(few["c"]), R"({"z": 1, "y": 2})");
    const auto lots = parse_json(many).value;
    EXPECT_EQ(lots["k3"], "last");
    // A key that was not repeated keeps its own value.
    EXPECT_EQ(lots["k39"], 39);
    EXPECT_EQ(dump_one_line(lots["k17"]), R"([1, {"x": 2}])");
}
