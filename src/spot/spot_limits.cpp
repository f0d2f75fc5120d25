/*
 * Checks and repairs the numbers of a spot in two different ways. The validators change nothing
 * and report the first failure as a Status, while clamp_tree_config never fails and pulls fields
 * into range in place.
 */
#include "src/spot/spot_limits.h"

#include "poker_eval/card.h"

#include <algorithm>
#include <cmath>

namespace norvik {

namespace {

Status check_chips(const char* field, int32_t value) {
    if (value >= kMinSpotChips && value <= kMaxSpotChips) return {};
    return err("{} is {} chips; it must be 1 to 10,000,000 chips", field, value);
}

bool holds_a_hand(const Range& r, const std::array<uint8_t, 3>& flop) {
    for (size_t j = 0; j < Range::size(); ++j) {
        // Written as a negated comparison so that a NaN weight is skipped like a zero one.
        if (!(r[j] > 0.0f)) continue;
        auto [c1, c2] = poker_eval::combo_cards(poker_eval::Combo(j));
        bool blocked = false;
        // A combo is lost as soon as either of its cards lies on the flop, so a range holding only
        // AsKd is empty on a flop with the As.
        for (uint8_t b : flop) blocked = blocked || c1 == b || c2 == b;
        if (!blocked) return true;
    }
    return false;
}

}  // namespace

Status validate_spot_chips(const TreeConfig& config) {
    if (auto st = check_chips("starting_pot", config.starting_pot); !st.ok()) return st;
    return check_chips("effective_stack", config.effective_stack);
}

Status validate_ranges_on_flop(const Range& oop, const Range& ip, const std::array<uint8_t, 3>& flop) {
    // The same texts as the driver's, so a sweep refuses what its solves would.
    if (!holds_a_hand(oop, flop)) return err_text("OOP range is empty — paint some combos first.");
    if (!holds_a_hand(ip, flop)) return err_text("IP range is empty — paint some combos first.");
    return {};
}

void clamp_tree_config(TreeConfig& c) {
    using L = TreeConfigLimits;
    const TreeConfig d{};
    // NaN is tested first because clamp's comparisons are all false for it and would let it
    // through. Infinities end at the nearer limit.
    auto f = [](float& v, float lo, float hi, float fallback) { v = std::isnan(v) ? fallback : std::clamp(v, lo, hi); };
    c.starting_pot = std::clamp(c.starting_pot, kMinSpotChips, kMaxSpotChips);
    c.effective_stack = std::clamp(c.effective_stack, kMinSpotChips, kMaxSpotChips);
    f(c.rake_rate, 0.0f, L::kMaxRakeRate, d.rake_rate);
    f(c.rake_cap, 0.0f, L::kMaxRakeCap, d.rake_cap);
    // Only the top is limited, since 0 is a valid setting meaning no cap: 25 becomes 20, 0 stays
    // 0.
    c.max_raises_per_street = std::min(c.max_raises_per_street, L::kMaxRaises);
    f(c.auto_all_in_threshold, L::kMinAllIn, L::kMaxAllIn, d.auto_all_in_threshold);
    c.max_iterations = std::clamp(c.max_iterations, L::kMinIterations, L::kMaxIterations);
    f(c.target_exploit_pct, L::kMinTarget, L::kMaxTarget, d.target_exploit_pct);
}

}  // namespace norvik
