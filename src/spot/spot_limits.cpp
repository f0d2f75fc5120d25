#include "src/spot/spot_limits.h"

#include "poker_eval/card.h"

namespace norvik {

namespace {

Status check_chips(const char* field, int32_t value) {
    if (value >= kMinSpotChips && value <= kMaxSpotChips) return {};
    return err("{} is {} chips; it must be 1 to 10,000,000 chips", field, value);
}

bool holds_a_hand(const Range& r, const std::array<uint8_t, 3>& flop) {
    for (size_t j = 0; j < Range::size(); ++j) {
        if (!(r[j] > 0.0f)) continue;
        auto [c1, c2] = poker_eval::combo_cards(poker_eval::Combo(j));
        bool blocked = false;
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

}  // namespace norvik
