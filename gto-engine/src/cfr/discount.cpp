/*
 * Turns environment text and an iteration number into the factors that discounted CFR applies to
 * regrets and strategy sums. The parsers give back the caller's fallback for text they reject, so
 * a malformed variable acts like an unset one. On each update, resolve_schedule picks the
 * exponents and flags for the named schedule and apply_schedule converts them into multipliers on
 * the state. Both work from the iteration counter alone, so the counter must be current before
 * update_discounts runs, and repeating a call for the same iteration gives the same factors.
 */
#include "gto-engine/src/cfr/discount.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <string_view>

namespace gto {

namespace {

// Decodes each lead byte into a sequence length and its payload bits, then folds in six bits per
// continuation byte. The code point is rebuilt because the bit patterns alone cannot reveal
// overlong forms or surrogates. Empty text is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2, cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3, cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is rejected here, before the loop below could
        // index past the view.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not Unicode text.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// Folds ASCII letters of the first argument only, so the second must already be lower case; "INF"
// matches "inf", but swapping the arguments would fail.
bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (x != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, then inf / infinity / nan, or digits with an optional point (at least one
// digit in all) and an optional exponent with at least one digit. Nothing else, no blanks.
bool is_float_literal(std::string_view s) {
    // This grammar is narrower than that of strtof, which also takes leading blanks, hexadecimal
    // forms such as "0x10" and "nan(...)"; those are turned away here and end up as the fallback.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity") || equals_ignore_case(s, "nan")) return true;
    std::size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, while "." and "e3" stop
    // here.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        // Without this, "1e" would pass the final length test even though strtof stops before the
        // "e".
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// Decimal conversion independent of the process locale, correctly rounded to f32, with
// overflow to infinity and underflow to zero.
locale_t c_locale() {
    // Built once on first use and kept for the life of the process, so parsing never pays for
    // creating a locale and never sees a decimal comma set by setlocale.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    return loc;
}

// Shortest round-trip digits of an f32 written without exponent notation, zeros filling
// up to the point ("1000", "123456790", "0.001").
std::string plain_f32(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Without a precision argument, to_chars yields the fewest digits that read back as the same
    // float, for example "1.25e+01" for 12.5. Only the layout is changed afterwards, never the
    // digits.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, std::size_t(r.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string_view mant = sci.substr(0, e_pos);
    // The exponent always carries a sign and at least two digits, as in "+03" or "-03", which atoi
    // reads as 3 and -3.
    int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    std::string out;
    if (!mant.empty() && mant[0] == '-') {
        out += '-';
        mant.remove_prefix(1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    // Value = 0.d1d2d3... × 10^(exp + 1).
    const int point = exp + 1;
    // The point position selects one of three layouts. For 0.001 the digits are "1" and point is
    // -2, giving "0." plus two zeros plus "1". For 1000 point is 4, so three zeros follow the "1".
    // For 12.5 the digits "125" are split after two. Zero arrives as "0e+00" and takes the middle
    // branch as "0".
    if (point <= 0) {
        out += "0.";
        out.append(std::size_t(-point), '0');
        out += digits;
    } else if (std::size_t(point) >= digits.size()) {
        out += digits;
        out.append(std::size_t(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, std::size_t(point));
        out += '.';
        out += digits.substr(std::size_t(point));
    }
    return out;
}

std::string fixed3(float v) {
    if (std::isnan(v)) return "NaN";
    return fmt::format("{:.3f}", v);
}

// t^e / (t^e + 1), tending to 1 where the power overflows (a large exponent) rather than
// turning into inf / inf.
float discount(float t, float e) {
    // An exponent of 0 gives 0.5 for any t, and a negative one gives less than one half once t
    // exceeds 1: t = 2 with e = -2 gives 0.25 / 1.25 = 0.2.
    const float p = std::pow(t, e);
    if (std::isinf(p)) return 1.0f;
    return p / (p + 1.0f);
}

}  // namespace

float parse_f32_or(const char* value, float fallback) {
    // The null test must come first, because both checks build a string_view from the pointer.
    if (!value || !valid_utf8(value) || !is_float_literal(value)) return fallback;
    char* end = nullptr;
    const float f = strtof_l(value, &end, c_locale());
    if (!end || *end != '\0') return fallback;
    return f;
}

std::uint64_t parse_usize_or(const char* value, std::uint64_t fallback) {
    if (!value) return fallback;
    std::string_view s(value);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return fallback;
    std::uint64_t out = 0;
    for (char c : s) {
        if (!is_digit(c)) return fallback;
        const auto d = std::uint64_t(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // 18446744073709551615 is still accepted; with a last digit of 6 the limit becomes
        // 1844674407370955160, the accumulated 1844674407370955161 exceeds it, and the fallback is
        // returned.
        if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;
        out = out * 10 + d;
    }
    return out;
}

bool switch_is_on(const char* value) { return value && std::strcmp(value, "1") == 0; }

bool text_is_utf8(const char* value) { return value && valid_utf8(value); }

ScheduleParams resolve_schedule(std::uint64_t iteration, std::uint64_t budget, const std::string& cfr_algo,
                                const ScheduleEnv& env) {
    ScheduleParams p;
    const float env_alpha = env.alpha;
    const float env_beta = env.beta;
    const float env_gamma = env.gamma;
    p.warmup = env.warmup;
    const bool env_reset = env.reset;
    p.name = cfr_algo.empty() ? env.algo : cfr_algo;
    p.budget = budget != 0 ? budget : env.budget;
    // Both sources may supply 0, and progress divides by the budget; 1 keeps the quotient finite.
    if (p.budget == 0) p.budget = 1;
    const float f = float(iteration) / float(p.budget);
    p.progress = std::min(f, 1.0f);

    p.alpha = env_alpha;
    p.beta = env_beta;
    p.gamma = env_gamma;
    p.reset = env_reset;
    p.dcfr_plus = false;
    const float fp = p.progress;
    // Each exponent moves linearly from its start by its full step over the budget. With the
    // default variables and half the budget done, alpha is 1 + 0.5 * 3 = 2.5, beta is -2 and gamma
    // is 12.5. Past the budget, progress stays at 1 and the exponents stop moving.
    if (p.name == "hsman") {
        const float a0 = env.hs_a0, as = env.hs_as;
        const float b0 = env.hs_b0, bs = env.hs_bs;
        const float g0 = env.hs_g0, gs = env.hs_gs;
        p.alpha = a0 + fp * as;
        p.beta = b0 + fp * bs;
        p.gamma = g0 + fp * gs;
        p.reset = false;
    } else if (p.name == "hsdcfr" || p.name == "hsdcfr15" || p.name == "hstuned") {
        // These presets ignore the DCFR exponents and the reset switch, and differ only in gamma:
        // halfway through they use 27.5, 12.5 and a constant 5. The warm-up still comes from the
        // environment.
        p.alpha = 1.0f + 3.0f * fp;
        p.beta = -1.0f - 2.0f * fp;
        p.gamma = p.name == "hsdcfr" ? 30.0f - 5.0f * fp : p.name == "hsdcfr15" ? 15.0f - 5.0f * fp : 5.0f;
        p.reset = false;
    } else if (p.name == "dcfrplus") {
        p.dcfr_plus = true;
    } else if (p.name == "dcfrplus_g4") {
        // Beta, warm-up and reset keep their environment values here; only alpha and gamma are
        // pinned.
        p.alpha = 1.5f;
        p.gamma = 4.0f;
        p.dcfr_plus = true;
    }
    return p;
}

void apply_schedule(DiscountState& state, const ScheduleParams& p) {
    const std::uint64_t iter = state.iteration;
    // Both halves of an alternating pair (one iteration per player) share t.
    const std::uint64_t t = iter >> 1;
    const float tf = float(t);

    float pos = 1.0f, neg = 1.0f;
    // In the first pair t is 0, where a positive alpha would give a factor of 0 and wipe out
    // positive regrets, so both factors stay 1 until t reaches 1.
    if (iter >= 2) {
        pos = discount(tf, p.alpha);
        neg = discount(tf, p.beta);
    }

    float weight;
    if (!p.reset) {
        // At t = 0 the base is 0, so a positive gamma gives weight 0 and whatever the sum held
        // before is dropped.
        weight = std::pow(tf / (tf + 1.0f), p.gamma);
    } else {
        // The average restarts whenever t reaches a power of 4; t' counts from there.
        std::uint64_t tp = 0;
        if (t != 0) {
            // Finds the largest power of 4 not above t; comparing with t / 4 keeps the product
            // from overflowing. For t = 20 it stops at 16, so t' is 4 and a gamma of 2 gives
            // (4/5)^2 = 0.64. At t = 1, 4 or 16, t' is 0 and the weight of 0 discards the old
            // average.
            std::uint64_t pow4 = 1;
            while (pow4 <= t / 4) pow4 *= 4;
            tp = t - pow4;
        }
        weight = tp == 0 ? 0.0f : std::pow(float(tp) / float(tp + 1), p.gamma);
    }

    state.pos_discount = pos;
    state.neg_discount = neg;
    state.strategy_weight = weight;
    state.warmup = iter < p.warmup;
    // Cleared on every call, so a driver that wants the CFR+ update has to set the flag after this
    // function has run.
    state.cfr_plus = false;
    state.dcfr_plus = p.dcfr_plus;
    state.traverser = std::uint8_t(iter & 1);
}

void update_discounts(DiscountState& state, const ScheduleEnv& env) {
    const ScheduleParams p = resolve_schedule(state.iteration, state.budget, state.cfr_algo, env);
    // The line reports the parameters at progress 0, so for a moving schedule it shows the
    // starting exponents. The budget passes through a float and may print rounded above 2^24.
    if (state.iteration == 0) {
        const std::string line = fmt::format(
            "[solver] CFR_ALGO={} params: alpha={} beta={} gamma={} warmup={} reset={} dcfr_plus={} budget={}\n",
            p.name.empty() ? "dcfr" : p.name, fixed3(p.alpha), fixed3(p.beta), fixed3(p.gamma), p.warmup,
            p.reset ? "on" : "off", p.dcfr_plus ? "true" : "false", plain_f32(float(p.budget)));
        std::fputs(line.c_str(), stderr);
    }
    apply_schedule(state, p);
}

}  // namespace gto
