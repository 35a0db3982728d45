#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

#include "platform/os.h"

// The one place that turns JSON values into the exact texts the program stores and shows.
namespace kestrio::platform {

using Json = nlohmann::ordered_json;

struct JsonParseResult
{
    Json value;
    std::string error; // parser's message; empty on success
    bool ok() const { return error.empty(); }
};

// Deepest nesting of arrays and objects accepted from outside; deeper documents are refused before
// the parser (or any copy or dump of the result) recurses into them.
inline constexpr int MAX_JSON_DEPTH = 64;

// Parses JSON text; a syntax error comes back as the parser's message, never as an exception.
// Nesting deeper than `max_depth` is an error; an escaped lone surrogate ("\ud83d" without its
// partner) reads as U+FFFD instead of failing the whole document. A whole number beyond 64 bits
// keeps its digits (see `big_integer_digits`) instead of turning into a rounded floating-point value.
JsonParseResult parse_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

// The digits of a whole number too large for 64 bits, as `parse_json` read it; empty for any other
// value. Such a number is held as a binary value, which JSON text itself can never produce, so no
// string from outside can pass for one; every dump below writes it back as the bare digits.
std::string big_integer_digits(const Json &value);
// The value `parse_json` makes of such digits, for records that carry them on.
Json big_integer(const std::string &digits);

// Pretty form: two-space indentation, ": " between key and value, non-ASCII as itself.
std::string dump_pretty(const Json &value);

// One line with ", " between members and elements and ": " after keys, non-ASCII as itself.
std::string dump_one_line(const Json &value);

// Version-map form: pure ASCII, lower-case \u escapes (surrogate pairs above U+FFFF), "{}" for an
// empty map, one member per line indented by two spaces, no line end after the closing brace.
std::string dump_version_map(const Json &object, Os os);

// A JSON string literal that is pure ASCII: control characters, U+007F and everything above it as
// \u escapes, the short escapes for quote, backslash, \b \f \n \r \t.
std::string ascii_json_string(std::string_view utf8);

} // namespace kestrio::platform
