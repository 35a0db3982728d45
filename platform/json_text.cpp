#include "platform/json_text.h"

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include <cstdio>

#include "platform/text.h"

namespace kestrio::platform {

namespace {

int hex_value(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return -1;
    int v = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// One linear pass before the parser: the nesting depth is bounded, and lone surrogate escapes are
// rewritten as U+FFFD (a copy is made only when there is one).
std::optional<std::string> screen(std::string_view text, int max_depth, std::string &rewritten)
{
    int depth = 0;
    bool in_string = false;
    std::size_t copied = 0; // text[0, copied) is already in `rewritten`
    bool rewriting = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                if (++depth > max_depth)
                    return "nesting deeper than " + std::to_string(max_depth) + " levels";
            } else if (c == ']' || c == '}') {
                --depth;
            }
            continue;
        }
        if (c == '"') {
            in_string = false;
        } else if (c == '\\' && i + 1 < text.size()) {
            if (text[i + 1] != 'u') {
                ++i;
                continue;
            }
            const int v = hex_value(text, i + 2);
            if (v < 0) {
                ++i;
                continue;
            }
            std::size_t end = i + 6;
            bool lone = false;
            if (v >= 0xD800 && v <= 0xDBFF) {
                const int low = end + 1 < text.size() && text[end] == '\\' && text[end + 1] == 'u' ? hex_value(text, end + 2) : -1;
                if (low >= 0xDC00 && low <= 0xDFFF)
                    end += 6;
                else
                    lone = true;
            } else if (v >= 0xDC00 && v <= 0xDFFF) {
                lone = true;
            }
            if (lone) {
                if (!rewriting) {
                    rewritten.reserve(text.size());
                    rewriting = true;
                }
                rewritten.append(text.substr(copied, i - copied));
                rewritten.append("\\ufffd");
                copied = end;
            }
            i = end - 1;
        }
    }
    if (rewriting)
        rewritten.append(text.substr(copied));
    return std::nullopt;
}

// Subtype that marks a binary value as the digits of a whole number beyond 64 bits.
constexpr std::uint8_t BIG_INTEGER_SUBTYPE = 0x4B;

bool is_integer_literal(const std::string &token)
{
    return !token.empty() && token.find_first_of(".eE") == std::string::npos;
}

// The library's own tree, built as its builder does, except that a whole number too large for 64
// bits (which the lexer hands over as floating point, with its text) is kept as its digits, and
// that an object's members are added in constant time: the ordered object looks for each new key
// among all the earlier ones, which made an object of many members (the version files) quadratic
// to read. A repeated key keeps its first place and takes its last value, as the library does.
class TreeBuilder
{
public:
    explicit TreeBuilder(Json &root) : _root(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const std::string &token)
    {
        if (is_integer_literal(token))
            return put(Json::binary(std::vector<std::uint8_t>(token.begin(), token.end()), BIG_INTEGER_SUBTYPE));
        return put(v);
    }
    bool string(std::string &v) { return put(std::move(v)); }
    bool binary(Json::binary_t &v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t)
    {
        put(Json::object());
        _levels.push_back({_last, {}});
        return true;
    }
    bool key(std::string &k)
    {
        Level &level = _levels.back();
        auto &members = level.value->get_ref<Json::object_t &>();
        // A few members are compared directly; past that, their keys are hashed once.
        constexpr std::size_t DIRECT = 16;
        bool repeated = false;
        if (members.size() < DIRECT) {
            repeated = members.find(k) != members.end();
        } else {
            if (level.keys.empty())
                for (const auto &m : members)
                    level.keys.insert(m.first);
            repeated = !level.keys.insert(k).second;
        }
        if (repeated) {
            _slot = &members[k];
            *_slot = nullptr;
        } else {
            members.emplace_back(k, nullptr);
            _slot = &members.back().second;
        }
        return true;
    }
    bool end_object()
    {
        _levels.pop_back();
        return true;
    }
    bool start_array(std::size_t)
    {
        put(Json::array());
        _levels.push_back({_last, {}});
        return true;
    }
    bool end_array()
    {
        _levels.pop_back();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string &, const Exception &e)
    {
        throw e;
    }

private:
    struct Level
    {
        Json *value;
        std::unordered_set<std::string> keys;
    };

    // The value goes where the parser stands: the root, the end of an array, or the member whose
    // key came last. `_last` is where it went (an object or array then fills it).
    bool put(Json v)
    {
        if (_levels.empty()) {
            _root = std::move(v);
            _last = &_root;
        } else if (Json &in = *_levels.back().value; in.is_array()) {
            auto &elements = in.get_ref<Json::array_t &>();
            elements.push_back(std::move(v));
            _last = &elements.back();
        } else {
            *_slot = std::move(v);
            _last = _slot;
        }
        return true;
    }

    Json &_root;
    std::vector<Level> _levels;
    Json *_slot = nullptr;
    Json *_last = nullptr;
};

} // namespace

std::string big_integer_digits(const Json &value)
{
    if (!value.is_binary())
        return {};
    const auto &b = value.get_binary();
    if (!b.has_subtype() || b.subtype() != BIG_INTEGER_SUBTYPE)
        return {};
    return std::string(b.begin(), b.end());
}

Json big_integer(const std::string &digits)
{
    return Json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), BIG_INTEGER_SUBTYPE);
}

JsonParseResult parse_json(std::string_view text, int max_depth)
{
    JsonParseResult r;
    std::string rewritten;
    if (auto refused = screen(text, max_depth, rewritten)) {
        r.error = *refused;
        return r;
    }
    if (!rewritten.empty())
        text = rewritten;
    try {
        Json value;
        TreeBuilder builder(value);
        Json::sax_parse(text.begin(), text.end(), &builder);
        r.value = std::move(value);
    } catch (const Json::exception &e) {
        r.error = e.what();
        if (r.error.empty())
            r.error = "invalid JSON";
    }
    return r;
}

namespace {

// `indent` < 0: one line with ", " and ": "; otherwise the library's pretty form with that many
// spaces a level. Strings as UTF-8 or, for `ascii`, in the pure-ASCII form.
void write_value(std::string &out, const Json &v, bool ascii, int indent, int level)
{
    auto string_text = [ascii](const std::string &s) {
        return ascii ? ascii_json_string(s) : Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    const bool pretty = indent >= 0;
    auto open_member = [&](bool first) {
        if (pretty) {
            out += first ? "\n" : ",\n";
            out.append(static_cast<std::size_t>(indent * (level + 1)), ' ');
        } else if (!first) {
            out += ", ";
        }
    };
    auto close = [&](char bracket) {
        if (pretty) {
            out.push_back('\n');
            out.append(static_cast<std::size_t>(indent * level), ' ');
        }
        out.push_back(bracket);
    };
    if (v.is_object()) {
        out.push_back('{');
        if (v.empty()) {
            out.push_back('}');
            return;
        }
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            open_member(first);
            first = false;
            out += string_text(it.key());
            out += ": ";
            write_value(out, it.value(), ascii, indent, level + 1);
        }
        close('}');
    } else if (v.is_array()) {
        out.push_back('[');
        if (v.empty()) {
            out.push_back(']');
            return;
        }
        bool first = true;
        for (const auto &e : v) {
            open_member(first);
            first = false;
            write_value(out, e, ascii, indent, level + 1);
        }
        close(']');
    } else if (v.is_string()) {
        out += string_text(v.get_ref<const std::string &>());
    } else if (const std::string digits = big_integer_digits(v); !digits.empty()) {
        out += digits;
    } else {
        out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

void write_one_line(std::string &out, const Json &v, bool ascii)
{
    write_value(out, v, ascii, -1, 0);
}

void append_u_escape(std::string &out, unsigned unit)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

} // namespace

std::string dump_pretty(const Json &value)
{
    std::string out;
    write_value(out, value, false, 2, 0);
    return out;
}

std::string dump_one_line(const Json &value)
{
    std::string out;
    write_one_line(out, value, false);
    return out;
}

std::string ascii_json_string(std::string_view utf8)
{
    std::string out = "\"";
    const auto decoded = decode_utf8(utf8);
    // Text that is not UTF-8 cannot come from a parsed document; write its bytes as U+FFFD.
    const std::u32string cps = decoded ? *decoded : std::u32string(utf8.size(), U'\uFFFD');
    for (char32_t cp : cps) {
        switch (cp) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        default:
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0xFFFF)) {
                append_u_escape(out, static_cast<unsigned>(cp));
            } else if (cp > 0xFFFF) {
                const char32_t v = cp - 0x10000;
                append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
                append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
            } else {
                out.push_back(static_cast<char>(cp));
            }
        }
    }
    out.push_back('"');
    return out;
}

std::string dump_version_map(const Json &object, Os os)
{
    if (!object.is_object() || object.empty())
        return "{}";
    const std::string eol = line_end(os);
    std::string out = "{" + eol;
    bool first = true;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!first)
            out += "," + eol;
        first = false;
        out += "  ";
        out += ascii_json_string(it.key());
        out += ": ";
        // Hand-edited files may hold values other than strings; they are kept, in ASCII.
        write_one_line(out, it.value(), true);
    }
    out += eol + "}";
    return out;
}

} // namespace kestrio::platform
