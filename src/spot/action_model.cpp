/*
 * Follows a two-player betting line from the flop to the river as a small state machine.
 * available_actions lists the edges open to the player to act, and apply_action takes the tag and
 * amount of one of them and returns the next state. A caller starts from initial_line_state and
 * alternates the two until no edge is offered. Amounts are the chips the actor adds with that
 * action, so the amount of a raise includes the call. The functions keep no state between calls;
 * the text and hash helpers at the end work on the edges alone.
 */
#include "src/spot/action_model.h"

#include "common/json.h"
#include "src/spot/bet_size_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace norvik {

namespace {

// Length of the Unicode white-space character that starts `s`, or 0.
size_t leading_space_length(std::string_view s) {
    if (s.empty()) return 0;
    // Plain char may be signed, and without the cast the comparisons with bytes from 0x80 up would
    // fail.
    auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Reads 0 beyond the end, so a sequence cut short matches none of the patterns.
    auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;                       // U+0085, U+00A0
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                         // U+1680
    if (c == 0xE2 && at(1) == 0x80 &&
        ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
        return 3;                                                                      // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;                         // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;                         // U+3000
    return 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
size_t trailing_space_length(std::string_view s) {
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        // The match must fill the whole tail. For "a b" the two-byte tail " b" starts with a blank
        // of length 1, not 2, so a blank inside the text is not taken for a trailing one.
        std::string_view tail = s.substr(s.size() - n);
        if (leading_space_length(tail) == n) return n;
    }
    return 0;
}

// floor(base * pct / 100) in 64 bits; the base can only be negative in a broken config.
int64_t pct_of(int64_t base, uint32_t pct) {
    int64_t p = base * int64_t(pct);
    int64_t q = p / 100;
    // Division truncates toward zero, so a negative remainder needs one step down: -50 at 33 % is
    // -1650 / 100 = -16, corrected to -17. A base of 50 gives 16.
    if (p % 100 != 0 && p < 0) --q;
    return q;
}

bool becomes_all_in(int64_t amount, int64_t own, float threshold) {
    // A threshold of 100 or more turns the rule off, and the negated test does the same for NaN.
    // With a threshold of 85, betting 180 of 200 is 90 % and becomes all-in. Callers pass a
    // positive `own`.
    if (!(threshold < 100.0f)) return false;
    float share = float(amount) / float(own) * 100.0f;
    return share >= threshold;
}

uint64_t mix(uint64_t h, uint64_t v) {
    // splitmix64-style mixing of each field into the running hash.
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
}

}  // namespace

// Returns a view into the caller's text, which must outlive it; text made only of white space
// gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view s) {
    while (size_t n = leading_space_length(s)) s.remove_prefix(n);
    while (size_t n = trailing_space_length(s)) s.remove_suffix(n);
    return s;
}

LineState initial_line_state(const TreeConfig& config) {
    LineState s;
    s.pot = config.starting_pot;
    return s;
}

std::vector<ActionEdge> available_actions(const LineState& s, const TreeConfig& c) {
    std::vector<ActionEdge> out;
    if (s.to_act >= 2 || s.outcome != kLineOpen) return out;
    const int a = s.to_act, o = 1 - a;
    const Player actor = Player(a);

    // The pot holds the starting pot plus the equal shares of both players from closed streets. A
    // starting pot of 100 and a pot of 300 mean 100 each; with a stack of 1000 and 50 put in on
    // this street, 850 remain.
    const int64_t earlier = (int64_t(s.pot) - c.starting_pot) / 2;  // truncates toward zero
    auto raw_remaining = [&](int p) { return int64_t(c.effective_stack) - s.contrib[p] - earlier; };
    const int64_t own = std::max<int64_t>(0, raw_remaining(a));
    const int64_t opp = std::max<int64_t>(0, raw_remaining(o));
    // With both stacks empty nothing is left to decide, though the line is still open.
    if (own == 0 && opp == 0) return out;

    // The size texts of this player and street; OOP leading into the previous street's
    // aggressor (IP) uses the donk list.
    const bool lead_into_ip = s.contrib[0] == 0 && s.contrib[1] == 0 && s.prev_aggressor == 1;
    std::string_view bet_text, raise_text;
    // `a` indexes the size lists: 0 is OOP, 1 is IP. The flop has no donk list, as no earlier
    // street has an aggressor.
    switch (s.street) {
        case 0:
            bet_text = c.flop_bets[a];
            raise_text = c.flop_raises[a];
            break;
        case 1:
            bet_text = (a == 0 && lead_into_ip) ? std::string_view(c.turn_donks) : std::string_view(c.turn_bets[a]);
            raise_text = c.turn_raises[a];
            break;
        default:
            bet_text = (a == 0 && lead_into_ip) ? std::string_view(c.river_donks) : std::string_view(c.river_bets[a]);
            raise_text = c.river_raises[a];
            break;
    }
    // The solve driver's reader, so every line here is one the tree builder builds.
    const std::vector<uint32_t> bets = readable_bet_sizes(bet_text);
    const std::vector<uint32_t> raises = readable_bet_sizes(raise_text);

    const int64_t to_call = int64_t(s.contrib[o]) - s.contrib[a];
    const int64_t call = std::min(own, std::max<int64_t>(0, to_call));
    const int64_t street_pot = int64_t(s.pot) + s.contrib[0] + s.contrib[1];

    // Compares chip amounts, not percentages. With a pot of 200 and 100 behind, sizes 75 and 100
    // both come down to 100 chips, and only the first is kept, labelled B75.
    auto already = [&](ActionKind::Tag tag, int64_t amount) {
        return std::any_of(out.begin(), out.end(), [&](const ActionEdge& e) { return e.kind.tag == tag && e.amount == amount; });
    };

    if (to_call <= 0) {
        out.push_back({{ActionKind::Check, 0}, "X", "Check", 0, actor});
        if (raw_remaining(a) <= 0) return out;
        for (uint32_t size : bets) {
            int64_t bet = std::min(pct_of(street_pot, size), own);
            if (becomes_all_in(bet, own, c.auto_all_in_threshold)) bet = own;
            // Small pots can round a size down to nothing: 33 % of 1 chip is 0 and makes no bet.
            if (bet <= 0 || already(ActionKind::Bet, bet)) continue;
            std::string display = bet == own ? fmt::format("Bet {} (all-in)", bet) : fmt::format("Bet {}%", size);
            out.push_back({{ActionKind::Bet, size}, fmt::format("B{}", size), std::move(display), int32_t(bet), actor});
        }
        return out;
    }

    out.push_back({{ActionKind::Fold, 0}, "F", "Fold", 0, actor});
    if (raw_remaining(a) > 0) {
        std::string display = call == own ? fmt::format("Call {} (all-in)", call) : fmt::format("Call {}", call);
        out.push_back({{ActionKind::Call, 0}, "C", std::move(display), int32_t(call), actor});
    }
    const uint32_t cap = c.max_raises_per_street;
    // No raise when the opponent has no chips left, when calling already takes the whole stack, or
    // when the cap is reached. A cap of 0 means no limit, and an opening bet does not count as a
    // raise.
    if (raw_remaining(o) <= 0 || own <= call || (cap != 0 && s.raises >= cap)) return out;

    if (cap != 0 && uint64_t(s.raises) + 1 == cap && c.last_raise_is_all_in) {
        // The raise that reaches the cap is all-in, labelled by the first raise size. The tree
        // builder makes it whatever the list holds, so an empty list still offers it, labelled
        // by its share of the pot as the solved node labels it.
        const uint32_t pct = !raises.empty() ? raises[0]
                             : street_pot > 0 ? uint32_t(std::min<int64_t>((own * 200 + street_pot) / (2 * street_pot), UINT32_MAX))
                                              : 0;
        // With an empty list the percentage is the stack over the street pot, rounded to the
        // nearest whole number: 250 into 150 gives 50150 / 300 = 167. This edge replaces the
        // listed sizes.
        out.push_back({{ActionKind::Raise, pct}, fmt::format("R{}", pct), fmt::format("Raise to {} (all-in)", own),
                       int32_t(own), actor});
        return out;
    }
    // A raise is sized on the pot as it stands after the call. With 100 in the pot and a bet of
    // 50, the call makes it 200; a 50 % raise adds 100 to the call, so the amount is 150.
    const int64_t pot_after_call = street_pot + call;
    for (uint32_t size : raises) {
        int64_t amount = std::min(call + pct_of(pot_after_call, size), own);
        if (becomes_all_in(amount, own, c.auto_all_in_threshold)) amount = own;
        // An amount no larger than the call would not raise anything and is dropped.
        if (amount <= call || already(ActionKind::Raise, amount)) continue;
        std::string display =
            amount == own ? fmt::format("Raise to {} (all-in)", amount) : fmt::format("Raise to {}", amount);
        out.push_back({{ActionKind::Raise, size}, fmt::format("R{}", size), std::move(display), int32_t(amount), actor});
    }
    return out;
}

LineState apply_action(const LineState& state, uint32_t kind_tag, int32_t amount) {
    LineState s = state;
    // A finished line or an unknown tag returns the state unchanged. The amount is added as given,
    // so it must come from an edge of available_actions for this state.
    if (s.to_act >= 2 || kind_tag > ActionKind::Raise) return s;
    const int a = s.to_act, o = 1 - a;
    auto close_street = [&] {
        // On the river the contributions are not moved into the pot, so the final pot is `pot`
        // plus both of them.
        if (s.street >= 2) {
            s.to_act = kNobody;
            s.outcome = kLineShowdown;
            return;
        }
        s.pot += s.contrib[0] + s.contrib[1];
        s.contrib = {0, 0};
        s.raises = 0;
        s.outcome = kLineOpen;
        s.street += 1;
        s.to_act = 0;
        // Must come before `aggressor` is cleared. A street checked through passes on kNobody, so
        // OOP then uses the ordinary bet sizes instead of the donk list.
        s.prev_aggressor = s.aggressor;
        s.aggressor = kNobody;
        s.check_made = false;
    };
    switch (kind_tag) {
        case ActionKind::Check:
            if (!s.check_made) {
                s.check_made = true;
                s.to_act = uint8_t(o);
            } else {
                close_street();
            }
            break;
        case ActionKind::Fold:
            s.to_act = kNobody;
            // The outcome holds the index of the player who did not fold.
            s.outcome = uint8_t(o);
            break;
        case ActionKind::Call:
            s.contrib[a] += amount;
            // After an all-in call before the river the next street still opens, but
            // available_actions finds both stacks empty and offers nothing.
            close_street();
            break;
        case ActionKind::Bet:
        case ActionKind::Raise:
            s.contrib[a] += amount;
            // Stops at the maximum instead of wrapping to 0, which would lift the cap.
            if (kind_tag == ActionKind::Raise && s.raises != std::numeric_limits<uint32_t>::max()) s.raises += 1;
            s.check_made = false;
            s.aggressor = uint8_t(a);
            s.to_act = uint8_t(o);
            break;
    }
    return s;
}

std::string debug_text(const ActionKind& kind) {
    switch (kind.tag) {
        case ActionKind::Check: return "Check";
        case ActionKind::Fold: return "Fold";
        case ActionKind::Call: return "Call";
        case ActionKind::Bet: return fmt::format("Bet {{ pct: {} }}", kind.pct);
        case ActionKind::Raise: return fmt::format("Raise {{ pct: {} }}", kind.pct);
    }
    return fmt::format("ActionKind({})", unsigned(kind.tag));
}

std::string debug_text(const ActionEdge& e) {
    return fmt::format("ActionEdge {{ kind: {}, label: {}, display: {}, amount: {}, player: {} }}", debug_text(e.kind),
                       json::quote(e.label), json::quote(e.display), e.amount, e.player == Player::Ip ? "Ip" : "Oop");
}

size_t hash_value(const ActionEdge& e) {
    uint64_t h = mix(0, e.kind.tag);
    // The percentage counts only for kinds that have one, so a leftover value in a check or fold
    // does not change the hash.
    if (e.kind.has_pct()) h = mix(h, e.kind.pct);
    // The result of std::hash depends on the library implementation, so these hashes are for use
    // in memory, not for storing.
    h = mix(h, std::hash<std::string>{}(e.label));
    h = mix(h, std::hash<std::string>{}(e.display));
    h = mix(h, uint32_t(e.amount));
    h = mix(h, uint8_t(e.player));
    return size_t(h);
}

size_t hash_value(const std::vector<ActionEdge>& line) {
    // Starts from the length and mixes in order, so the same edges in another sequence normally
    // give a different value.
    uint64_t h = mix(0, line.size());
    for (const ActionEdge& e : line) h = mix(h, hash_value(e));
    return size_t(h);
}

}  // namespace norvik
