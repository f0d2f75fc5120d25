/*
 * Turns action names into positions in a node's action list and actions back into names. A lookup
 * first finds the node's largest amount, then takes the first exact match in list order, and only
 * after that the closest size of the same family. The exact step reads its number as unsigned
 * 32-bit and the fallback as signed 64-bit, so a negative or very large number fails the first and
 * can still be settled by the second. Nothing is kept between calls.
 */
#include "src/grade_ev/tokens.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace norvik {

namespace {

// Unsigned 32-bit decimal with one optional leading "+"; leading zeros allowed.
std::optional<uint32_t> parse_token_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
        // Tested after each digit, so v is at most 4294967295 before the next multiplication and
        // the 64-bit value cannot wrap; "4294967296" is refused.
        if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return uint32_t(v);
}

// Signed 64-bit decimal with one optional leading sign.
std::optional<int64_t> parse_token_i64(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate negatively so that the most negative value fits.
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Division truncates toward zero, which makes this the exact bound for v * 10 - d. With v
        // at -922337203685477580, d = 8 passes and gives the minimum, while d = 9 moves the bound
        // to -922337203685477579 and is refused.
        if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!neg) {
        if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
        v = -v;
    }
    return v;
}

bool is_sized(const gto::ActionEdge& a) {
    return a.kind.tag == gto::ActionKind::Bet || a.kind.tag == gto::ActionKind::Raise;
}

}  // namespace

bool match_action_token(const gto::ActionEdge& action, std::string_view token, int32_t max_amount) {
    using K = gto::ActionKind;
    if (token.size() == 4) {
        if (token == "call") return action.kind.tag == K::Call;
        if (token == "fold") return action.kind.tag == K::Fold;
    } else if (token.size() == 5) {
        // Five characters can also be a sized token: "bet:5" passes both comparisons and goes on
        // to the colon search below.
        if (token == "check") return action.kind.tag == K::Check;
        if (token == "allin") return is_sized(action) && action.amount == max_amount;
    }
    size_t colon = token.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view prefix = token.substr(0, colon);
    auto n = parse_token_u32(token.substr(colon + 1));
    if (!n) return false;
    if (action.kind.tag == K::Raise) return prefix == "raise" && action.kind.pct == *n;
    if (action.kind.tag == K::Bet) return (prefix == "bet" || prefix == "donk") && action.kind.pct == *n;
    return false;
}

std::optional<size_t> nearest_size_action(std::span<const gto::ActionEdge> actions, std::string_view token) {
    size_t colon = token.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto n = parse_token_i64(token.substr(colon + 1));
    if (!n || actions.empty()) return std::nullopt;
    std::string_view prefix = token.substr(0, colon);
    gto::ActionKind::Tag family;
    if (prefix == "bet" || prefix == "donk")
        family = gto::ActionKind::Bet;
    else if (prefix == "raise")
        family = gto::ActionKind::Raise;
    else
        return std::nullopt;
    std::optional<size_t> best;
    uint64_t best_dist = 0;
    for (size_t i = 0; i < actions.size(); ++i) {
        if (actions[i].kind.tag != family) continue;
        // |pct − n| in 64 bits; pct ≤ 2^32 so only n near the i64 limits could overflow a
        // plain subtraction, hence the unsigned difference.
        int64_t pct = int64_t(actions[i].kind.pct);
        uint64_t dist = pct >= *n ? uint64_t(pct) - uint64_t(*n) : uint64_t(*n) - uint64_t(pct);
        // The strict comparison keeps the earlier action on a tie: for "bet:54" and bets of 33 and
        // 75 both distances are 21, so 33 stays.
        if (!best || dist < best_dist) {
            best = i;
            best_dist = dist;
        }
    }
    return best;
}

std::string format_action_token(const gto::ActionEdge& action) {
    using K = gto::ActionKind;
    switch (action.kind.tag) {
        case K::Check: return "check";
        case K::Fold: return "fold";
        case K::Call: return "call";
        case K::Bet:
        case K::Raise: break;
    }
    std::string digits;
    // Digits are joined across whatever separates them, so a label holding "2.5" gives "25".
    for (char c : action.label)
        if (c >= '0' && c <= '9') digits += c;
    if (digits.empty()) digits = std::to_string(action.kind.pct);
    return (action.kind.tag == K::Bet ? "bet:" : "raise:") + digits;
}

std::optional<size_t> find_token_action(std::span<const gto::ActionEdge> actions, std::string_view token) {
    // Guards front() below. The maximum starts from the first action instead of zero, so it is one
    // of the list's own amounts.
    if (actions.empty()) return std::nullopt;
    int32_t max_amount = actions.front().amount;
    for (const auto& a : actions) max_amount = std::max(max_amount, a.amount);
    for (size_t i = 0; i < actions.size(); ++i)
        if (match_action_token(actions[i], token, max_amount)) return i;
    return nearest_size_action(actions, token);
}

}  // namespace norvik
