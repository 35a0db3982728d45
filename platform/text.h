#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 helpers shared by the parsers and writers. Linear scanners only: outside text never reaches a
// backtracking regular-expression engine.
namespace kestrio::platform {

// Decodes UTF-8; no value when the bytes are not well-formed (overlongs and surrogates included).
std::optional<std::u32string> decode_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
void append_utf8(std::string &out, char32_t cp);

// White space as the Unicode character database defines it (also the ASCII separators U+001C..U+001F).
bool is_unicode_space(char32_t cp);

// The first `count` code points of valid UTF-8 text.
std::string first_code_points(std::string_view utf8, std::size_t count);

// A name as people compare names of things: ASCII letters in lower case, ASCII spaces and
// punctuation left out, everything else as it is ("Dragonfly Plate-Reverb" -> "dragonflyplatereverb").
std::string loose_name(std::string_view utf8);

// Outside text as the window shows it: at most MAX_SHOWN_CODE_POINTS, a longer one cut with "…".
inline constexpr std::size_t MAX_SHOWN_CODE_POINTS = 4000;
std::string shown_text(std::string_view utf8);

// Outside text made safe for a terminal or a log file: C0 and C1 control characters, DEL and the
// bidirectional overrides, embeddings, isolates and marks are written as "\xNN" or "\uNNNN" escapes
// (bytes that are not UTF-8 as "\xNN"), so no text can move the cursor, recolour, forge a line or
// reorder what is shown.
std::string terminal_text(std::string_view text);

// Makes the console show what the program writes as UTF-8 (on Windows, where a console's code page
// is otherwise the system's); nothing elsewhere, where terminals take UTF-8 already.
void use_utf8_console();

// Replaces "," + white space + "}" by "}", then "," + white space + "]" by "]" in one left-to-right
// pass each, without any knowledge of JSON syntax. Requires valid UTF-8.
std::string remove_trailing_commas(std::string_view utf8);

} // namespace kestrio::platform
