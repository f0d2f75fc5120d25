#include "src/spot/range.h"

#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norvik {
namespace {

using poker_eval::Card;
using poker_eval::Combo;

// Byte length of the UTF-8 character starting at s[i]; a malformed sequence counts as
// one byte so that every byte belongs to exactly one "character" and nothing overruns.
size_t utf8_len(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

uint32_t decode_utf8(std::string_view ch) {
    auto b = [&](size_t k) { return uint32_t(static_cast<unsigned char>(ch[k])); };
    switch (ch.size()) {
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        default: return b(0);
    }
}

// Characters of a text as byte spans (so "characters" count as people see them).
std::vector<std::string_view> split_chars(std::string_view s) {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_len(s, i);
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Trims white space (the Unicode set, since range texts are pasted from anywhere).
std::string_view trim_space(std::string_view s) {
    auto chars = split_chars(s);
    size_t a = 0, b = chars.size();
    while (a < b && is_white_space(decode_utf8(chars[a]))) ++a;
    while (b > a && is_white_space(decode_utf8(chars[b - 1]))) --b;
    if (a == b) return {};
    const char* begin = chars[a].data();
    const char* end = chars[b - 1].data() + chars[b - 1].size();
    return std::string_view(begin, size_t(end - begin));
}

std::string_view strip_percent(std::string_view s) {
    while (!s.empty() && s.back() == '%') s.remove_suffix(1);
    return s;
}

// Plain decimal numbers only: optional sign, digits, optional fraction, at least one
// digit. No exponents and no words, so infinity and NaN can never be read; values too
// large or too small for a double are refused rather than turned into infinity.
std::optional<double> parse_decimal(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    size_t digits = 0;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0 || i != s.size()) return std::nullopt;
    std::string_view body = s.substr(start);
    double v = 0;
    // from_chars wants a digit before the point in some library versions; give it one.
    std::string buf;
    if (body.front() == '.') {
        buf = "0";
        buf += body;
        body = buf;
    }
    if (body.back() == '.') {
        if (buf.empty()) buf = std::string(body);
        buf.pop_back();
        body = buf;
    }
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
    return negative ? -v : v;
}

float clamp_unit(double v) { return float(std::clamp(v, 0.0, 1.0)); }

// Grid index of one rank character; a character of several bytes is reported whole.
Result<int> rank_of(std::string_view ch) {
    if (ch.size() != 1) return err("bad rank char '{}'", escape_controls(ch));
    return poker_eval::parse_rank_char(ch[0]);
}

bool is_rank_byte(char c) {
    return std::string_view("23456789TJQKAtjqka").find(c) != std::string_view::npos;
}
bool is_suit_byte(char c) { return std::string_view("cdhsCDHS").find(c) != std::string_view::npos; }

void set_class(Range& w, int row, int col, float weight) {
    for (Combo c : poker_eval::class_combos(row, col)) w[c] = weight;
}

// Weight key of the writer: w × 10,000 truncated, saturating (NaN and negatives give 0).
uint32_t weight_key(float w) {
    float x = w * 10000.0f;
    if (!(x >= 0.0f)) return 0;
    if (x >= 4294967296.0f) return UINT32_MAX;
    return uint32_t(x);
}

}  // namespace

Status apply_class_token(std::string_view token, float block_weight, Range& weights) {
    // A block weight always enters as a finite value in [0, 1], whatever the caller holds.
    float block = std::isfinite(block_weight) ? clamp_unit(block_weight) : 0.0f;
    token = trim_space(token);
    if (token.empty()) return {};

    std::string_view class_part = token;
    float weight = block;
    if (size_t colon = token.find(':'); colon != std::string_view::npos) {
        class_part = token.substr(0, colon);
        std::string_view raw = token.substr(colon + 1);
        auto v = parse_decimal(strip_percent(trim_space(raw)));
        if (!v) return err("bad inline weight: '{}'", escape_controls(raw));
        double factor = *v > 1.0 ? *v / 100.0 : *v;
        weight = clamp_unit(double(block) * factor);
        if (class_part.empty()) return err("class too short: '{}'", escape_controls(class_part));
    }

    bool plus = !class_part.empty() && class_part.back() == '+';
    std::string_view core = plus ? class_part.substr(0, class_part.size() - 1) : class_part;

    // One exact combination such as AsKd (either card first); a "+" after it is ignored.
    if (core.size() == 4 && is_rank_byte(core[0]) && is_suit_byte(core[1]) && is_rank_byte(core[2]) &&
        is_suit_byte(core[3])) {
        auto a = poker_eval::parse_card(core.substr(0, 2));
        auto b = poker_eval::parse_card(core.substr(2, 2));
        if (!a) return Error{a.error()};
        if (!b) return Error{b.error()};
        // Two equal cards name no combination; refuse rather than index a wrong slot.
        if (*a == *b) return err("card named twice: '{}'", escape_controls(core));
        weights[poker_eval::combo_index(*a, *b)] = weight;
        return {};
    }

    auto chars = split_chars(core);
    if (chars.size() < 2) return err("class too short: '{}'", escape_controls(core));
    auto r1 = rank_of(chars[0]);
    if (!r1) return Error{r1.error()};
    auto r2 = rank_of(chars[1]);
    if (!r2) return Error{r2.error()};

    int row = 0, col = 0;
    if (chars.size() == 2) {
        if (*r1 != *r2) return err("non-pair without s/o: '{}'", escape_controls(core));
        row = col = *r1;
    } else {
        std::string_view suffix = chars[2];
        if (suffix == "s" || suffix == "S") {
            row = std::min(*r1, *r2);
            col = std::max(*r1, *r2);
        } else if (suffix == "o" || suffix == "O") {
            row = std::max(*r1, *r2);
            col = std::min(*r1, *r2);
        } else {
            return err("bad class suffix '{}' in '{}'", escape_controls(suffix), escape_controls(core));
        }
    }

    if (!plus) {
        set_class(weights, row, col, weight);
    } else if (row == col) {
        for (int r = 0; r <= row; ++r) set_class(weights, r, r, weight);
    } else if (row < col) {
        for (int c = row + 1; c <= col; ++c) set_class(weights, row, c, weight);
    } else {
        for (int r = col + 1; r <= row; ++r) set_class(weights, r, col, weight);
    }
    return {};
}

Result<Range> parse_range(std::string_view text) {
    // Blanks after a colon belong to the inline weight ("AKs: 50" is "AKs:50").
    std::string norm;
    norm.reserve(text.size());
    bool after_colon = false;
    for (char ch : text) {
        if (after_colon && (ch == ' ' || ch == '\t')) continue;
        after_colon = ch == ':';
        norm.push_back(ch);
    }

    Range range;
    float block = 1.0f;
    std::string pending;
    auto flush = [&]() -> Status {
        Status st = apply_class_token(pending, block, range);
        pending.clear();
        return st;
    };

    const size_t n = norm.size();
    for (size_t i = 0; i < n; ++i) {
        char ch = norm[i];
        if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == ',') {
            if (Status st = flush(); !st) return Error{st.error()};
        } else if (ch == '#' || ch == '=') {
            if (Status st = flush(); !st) return Error{st.error()};
            while (i < n && norm[i] != '\n') ++i;
        } else if (ch == '[') {
            if (Status st = flush(); !st) return Error{st.error()};
            size_t j = i + 1;
            bool closing = j < n && norm[j] == '/';
            if (closing) ++j;
            size_t end = norm.find(']', j);
            if (end == std::string::npos) end = n;
            std::string_view content = std::string_view(norm).substr(j, end - j);
            i = end;  // the loop's ++i steps past the ']'
            if (closing) {
                block = 1.0f;
            } else {
                auto v = parse_decimal(strip_percent(trim_space(content)));
                if (!v) return err("bad weight: '{}'", escape_controls(content));
                block = clamp_unit(*v / 100.0);
            }
        } else {
            pending.push_back(ch);
        }
    }
    if (Status st = flush(); !st) return Error{st.error()};
    return range;
}

std::string format_range(const Range& weights) {
    std::array<bool, poker_eval::kNumCombos> written{};
    std::map<uint32_t, std::vector<std::string>, std::greater<>> groups;

    for (int row = 0; row < 13; ++row) {
        for (int col = 0; col < 13; ++col) {
            auto combos = poker_eval::class_combos(row, col);
            float u = weights[combos[0]];
            if (!(u > 0.0f)) continue;
            bool uniform = std::all_of(combos.begin(), combos.end(),
                                       [&](Combo c) { return std::fabs(weights[c] - u) < 0.0001f; });
            if (!uniform) continue;
            groups[weight_key(u)].push_back(poker_eval::class_name(row, col));
            for (Combo c : combos) written[c] = true;
        }
    }
    for (int i = 0; i < poker_eval::kNumCombos; ++i) {
        if (written[i] || !(weights[i] > 0.0f)) continue;
        groups[weight_key(weights[i])].push_back(poker_eval::combo_text(Combo(i)));
    }

    std::string out;
    for (const auto& [key, names] : groups) {
        if (!out.empty()) out += ", ";
        std::string joined;
        for (const auto& name : names) {
            if (!joined.empty()) joined += ", ";
            joined += name;
        }
        // |key / 10,000 − 1| < 0.0001 holds for an integer key exactly when key is 10,000.
        if (key == 10000) {
            out += joined;
        } else {
            double pct = double(key) / 100.0;
            out += fmt::format("[{:.2f}]{}[/{:.2f}]", pct, joined, pct);
        }
    }
    return out;
}

}  // namespace norvik
