// Version order: numbers compare as numbers in any script's decimal digits (by Qt's Unicode tables),
// anything else by code points.
#include <QChar>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "module/engine/app_config.h"
#include "platform/text.h"

namespace kestrio {

namespace {

// A version part read as a whole number: sign and digits without leading zeros.
struct PartNumber
{
    bool negative = false;
    std::string digits; // "0" for zero
};

// Trims the part, takes one optional sign and collects the digits as ASCII text, so a part of any
// length is read without overflow. An empty or blank part, as in "1..2", or one with any other
// character, as in "2-beta", is no number.
std::optional<PartNumber> parse_part(const std::u32string &part)
{
    std::size_t b = 0;
    std::size_t e = part.size();
    while (b < e && platform::is_unicode_space(part[b]))
        ++b;
    while (e > b && platform::is_unicode_space(part[e - 1]))
        --e;
    if (b == e)
        return std::nullopt;
    PartNumber n;
    if (part[b] == U'+' || part[b] == U'-') {
        n.negative = part[b] == U'-';
        ++b;
    }
    std::string digits;
    bool last_was_digit = false;
    for (std::size_t i = b; i < e; ++i) {
        const char32_t c = part[i];
        // "1_000" reads as 1000, while "_5", "5_" and "1__0" are refused.
        if (c == U'_') {
            // Only single underscores between two digits.
            if (!last_was_digit || i + 1 >= e || part[i + 1] == U'_')
                return std::nullopt;
            last_was_digit = false;
            continue;
        }
        if (QChar::category(static_cast<char32_t>(c)) != QChar::Number_DecimalDigit)
            return std::nullopt;
        const int value = QChar::digitValue(static_cast<char32_t>(c));
        if (value < 0 || value > 9)
            return std::nullopt;
        digits.push_back(static_cast<char>('0' + value));
        last_was_digit = true;
    }
    if (digits.empty() || !last_was_digit)
        return std::nullopt;
    // Equal numbers must have equal text, because compare_numbers goes by length first: "007"
    // becomes "7" and "000" becomes "0".
    const auto first = digits.find_first_not_of('0');
    n.digits = first == std::string::npos ? "0" : digits.substr(first);
    // Zero keeps no sign, or "-0" would sort below "0".
    if (n.digits == "0")
        n.negative = false;
    return n;
}

int compare_numbers(const PartNumber &a, const PartNumber &b)
{
    if (a.negative != b.negative)
        return a.negative ? -1 : 1;
    int magnitude = 0;
    // Without leading zeros the longer text is the larger number: "10" beats "9" by length alone,
    // while "12" and "15" go on to the digit comparison.
    if (a.digits.size() != b.digits.size())
        magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
    else if (a.digits != b.digits)
        magnitude = a.digits < b.digits ? -1 : 1;
    // Among negatives the order turns round: -3 against -2 has magnitude 1 and returns -1.
    return a.negative ? -magnitude : magnitude;
}

// One part that is no number makes the whole version non-numeric, as do invalid UTF-8 and the
// empty text, which is a single empty part.
std::optional<std::vector<PartNumber>> numeric_parts(const std::string &version)
{
    const auto decoded = platform::decode_utf8(version);
    if (!decoded)
        return std::nullopt;
    std::vector<PartNumber> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = decoded->find(U'.', start);
        auto n = parse_part(decoded->substr(start, dot == std::u32string::npos ? std::u32string::npos : dot - start));
        if (!n)
            return std::nullopt;
        parts.push_back(std::move(*n));
        if (dot == std::u32string::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

} // namespace

int AppConfig::compare_versions(const std::string &a, const std::string &b)
{
    const auto pa = numeric_parts(a);
    const auto pb = numeric_parts(b);
    // Both sides must be numeric, otherwise both are compared as text: "1.10" is above "1.9", but
    // below "1.9b".
    if (pa && pb) {
        const std::size_t n = std::max(pa->size(), pb->size());
        // Stands in for the parts the shorter version lacks, so "1.2" equals "1.2.0" and is below
        // "1.2.1".
        const PartNumber zero{false, "0"};
        for (std::size_t i = 0; i < n; ++i) {
            const PartNumber &x = i < pa->size() ? (*pa)[i] : zero;
            const PartNumber &y = i < pb->size() ? (*pb)[i] : zero;
            if (const int c = compare_numbers(x, y); c != 0)
                return c;
        }
        return 0;
    }
    // UTF-8 byte order is code point order, and a proper prefix sorts first.
    return sign(a.compare(b));
}

} // namespace kestrio
