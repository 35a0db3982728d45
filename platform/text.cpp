/*
 * Converts between UTF-8 and code points and builds text clean-up on top. Comma removal and
 * terminal escaping decode the whole text, work on code points and encode again, while name
 * folding and cutting walk the bytes directly. Malformed input yields no value from the decoder;
 * the comma remover then returns its input unchanged, and the terminal writer escapes byte by
 * byte.
 */
#include "platform/text.h"

#include <cctype>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrio::platform {

std::optional<std::u32string> decode_utf8(std::string_view s)
{
    std::u32string out;
    // A code point takes at least one byte, so the byte count is always room enough.
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        // The lead byte gives the length, the first payload bits and the smallest value that needs
        // this length. A stray continuation byte or 0xF8 and above matches no case. E2 82 AC
        // starts with cp = 2, becomes 0x82, then 0x20AC.
        if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
        else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
        else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
        else return std::nullopt;
        // Checked before the loop, which would otherwise read past the end of a sequence cut
        // short.
        if (i + len > n)
            return std::nullopt;
        for (int k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (b & 0x3F);
        }
        // C0 AF decodes to 0x2F, below the minimum of 0x80 for two bytes, and is refused as
        // overlong.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += len;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) { return decode_utf8(bytes).has_value(); }

// Expects a valid code point and checks nothing itself. U+00E9 takes the two-byte branch: 0xC0 | 3
// gives C3, 0x80 | 0x29 gives A9.
void append_utf8(std::string &out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_unicode_space(char32_t cp)
{
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        // Ends before U+200B, the zero width space, which does not count as white space here.
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string loose_name(std::string_view utf8)
{
    std::string out;
    for (const char c : utf8) {
        // The character functions are undefined for negative values, which a plain char may hold.
        // Bytes from 0x80 up are copied as they are, so multi-byte sequences stay whole.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && !std::isalnum(u))
            continue;
        out += u < 0x80 ? static_cast<char>(std::tolower(u)) : c;
    }
    return out;
}

std::string first_code_points(std::string_view utf8, std::size_t count)
{
    std::size_t i = 0;
    std::size_t seen = 0;
    while (i < utf8.size() && seen < count) {
        ++i;
        // Continuation bytes belong to the code point already counted.
        while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80)
            ++i;
        ++seen;
    }
    // The index stands just after a whole code point or at the end, so the cut never splits a
    // sequence.
    return std::string(utf8.substr(0, i));
}

namespace {

// One pass: every "," followed by white space and `closer` becomes `closer`.
std::u32string drop_commas_before(const std::u32string &in, char32_t closer)
{
    std::u32string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        if (in[i] == U',') {
            std::size_t j = i + 1;
            while (j < in.size() && is_unicode_space(in[j]))
                ++j;
            // A comma without the closer behind it is copied alone, and the scan resumes right
            // after it, keeping the white space. In ",,}" the first comma therefore stays and only
            // the second goes.
            if (j < in.size() && in[j] == closer) {
                out.push_back(closer);
                i = j + 1;
                continue;
            }
        }
        out.push_back(in[i]);
        ++i;
    }
    return out;
}

} // namespace

std::string remove_trailing_commas(std::string_view utf8)
{
    auto decoded = decode_utf8(utf8);
    if (!decoded)
        return std::string(utf8);
    const std::u32string repaired = drop_commas_before(drop_commas_before(*decoded, U'}'), U']');
    std::string out;
    out.reserve(utf8.size());
    for (char32_t cp : repaired)
        append_utf8(out, cp);
    return out;
}

std::string shown_text(std::string_view utf8)
{
    // Cheap for the common case: fewer bytes than the limit means fewer code points too.
    if (utf8.size() <= MAX_SHOWN_CODE_POINTS)
        return std::string(utf8);
    std::string cut = first_code_points(utf8, MAX_SHOWN_CODE_POINTS);
    // Many bytes need not mean many code points: 3000 two-byte characters are 6000 bytes, yet
    // nothing was cut and no ellipsis is due.
    if (cut.size() == utf8.size())
        return cut;
    return cut + "\xE2\x80\xA6";
}

namespace {

// Tab and line feed count as controls too, so escaped text stays on one line.
bool needs_escape(char32_t cp)
{
    return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f
           || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_escape(std::string &out, char32_t cp, bool byte)
{
    static const char *digits = "0123456789abcdef";
    if (byte || cp < 0x100) {
        out += "\\x";
        out += digits[(cp >> 4) & 15];
        out += digits[cp & 15];
        return;
    }
    // Four digits are enough, as every code point needs_escape picks lies below 0x10000. U+202E
    // gives 2, 0, 2, e.
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += digits[(cp >> shift) & 15];
}

} // namespace

std::string terminal_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto decoded = decode_utf8(text);
    // One bad byte sends the whole text this way, so its well-formed multi-byte characters are
    // escaped as well: C3 A9 FF becomes "\xc3\xa9\xff".
    if (!decoded) {
        for (unsigned char c : text) {
            if (c < 0x20 || c >= 0x7f)
                append_escape(out, c, true);
            else
                out += static_cast<char>(c);
        }
        return out;
    }
    for (char32_t cp : *decoded) {
        if (needs_escape(cp))
            append_escape(out, cp, false);
        else
            append_utf8(out, cp);
    }
    return out;
}

// Sets the output side only; the console's input code page stays as it was.
void use_utf8_console()
{
#ifdef _WIN32
    ::SetConsoleOutputCP(CP_UTF8);
#endif
}

} // namespace kestrio::platform
