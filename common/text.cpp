/*
 * Turns floats and durations into short texts and offers small ASCII helpers for input text. The
 * plain float printers share one template over std::to_chars, which yields the shortest text that
 * reads back as the same value; ryu_f64 takes its digits from there too but places the point and
 * exponent itself. Durations in seconds are normally rounded to whole nanoseconds and printed by
 * the integer version. Nothing here keeps state between calls.
 */
#include "common/text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace norvik {

namespace {

template <typename F>
std::string shortest(F v, bool force_point) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    // A point or an exponent already marks the text as a float, so only bare integers get the
    // suffix: 300 becomes 300.0, while 1e+20 stays as it is.
    if (force_point && s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

std::string digits_trimmed(uint64_t frac, int width) {
    // Padding to the full width keeps the fraction's leading zeros: for 1050000000 ns the rest
    // 50000000 becomes 050000000, then 05, and prints as 1.05s. A zero fraction trims to nothing,
    // and the caller then leaves out the point.
    std::string s = fmt::format("{:0{}}", frac, width);
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s;
}

}  // namespace

std::string shortest_f32(float v) { return shortest(v, true); }
std::string shortest_f64(double v) { return shortest(v, true); }
std::string shortest_f32_plain(float v) { return shortest(v, false); }

std::string format_elapsed_ns(uint64_t ns) {
    struct Unit {
        uint64_t size;
        int digits;
        const char* name;
    };
    static const Unit units[] = {{1000000000ull, 9, "s"}, {1000000ull, 6, "ms"}, {1000ull, 3, "µs"}};
    for (const auto& u : units) {
        if (ns < u.size) continue;
        std::string frac = digits_trimmed(ns % u.size, u.digits);
        return fmt::format("{}{}{}{}", ns / u.size, frac.empty() ? "" : ".", frac, u.name);
    }
    return fmt::format("{}ns", ns);
}

std::string ryu_f64(double v) {
    if (!std::isfinite(v)) return shortest(v, true);
    // The shortest round-trip digits come from to_chars; only the layout is Ryu's.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, size_t(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    int exp10 = 0;
    // from_chars accepts a minus sign but no plus, so a plus is stepped over.
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    if (digits == "0") return out + "0.0";
    const int length = int(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
    // k is the number of zeros to append to the digits; below zero, the point falls inside or
    // before them. 1500 has digits 15, kk 4 and k 2, giving 1500.0; 1234.5 has digits 12345, kk 4
    // and k -1, so the point follows the fourth digit.
    const int k = kk - length;
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(size_t(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, size_t(kk));
        out += '.';
        out += digits.substr(size_t(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(size_t(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

std::string format_elapsed(double seconds) {
    if (std::isnan(seconds)) return "NaN";
    if (seconds < 0) {
        std::string s(1, '-');
        s.append(format_elapsed(-seconds));
        return s;
    }
    if (seconds >= 1.8e10) return fmt::format("{}s", seconds);
    return format_elapsed_ns(uint64_t(std::llround(seconds * 1e9)));
}

std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test for c
        // < 0x20; as unsigned they are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
    return out;
}

}  // namespace norvik
