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
    if (force_point && s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

std::string trim_decimals(double v) {
    std::string s = fmt::format("{:.3f}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

std::string shortest_f32(float v) { return shortest(v, true); }
std::string shortest_f64(double v) { return shortest(v, true); }
std::string shortest_f32_plain(float v) { return shortest(v, false); }

std::string format_elapsed(double seconds) {
    double a = std::fabs(seconds);
    if (a >= 1.0) return trim_decimals(seconds) + "s";
    if (a >= 1e-3) return trim_decimals(seconds * 1e3) + "ms";
    if (a >= 1e-6) return trim_decimals(seconds * 1e6) + "µs";
    return trim_decimals(seconds * 1e9) + "ns";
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
