// The chip ranges a spot may have, checked where a solve or a sweep starts rather than where
// a job is read: a job with an impossible pot still loads, and the flop that would solve it
// ends Failed with the message naming the field.
#pragma once

#include "common/result.h"
#include "src/spot/range.h"
#include "src/spot/tree_config.h"

#include <array>
#include <cstdint>

namespace norvik {

// The spot setup's own limits for the starting pot and the effective stack.
inline constexpr int32_t kMinSpotChips = 1;
inline constexpr int32_t kMaxSpotChips = 10'000'000;

// The ranges of the spot setup's fields, applied where values enter the window's
// configuration (typing, a profile, an opened solution or job), so what a solve gets never
// depends on which blocks were drawn. Not-a-number takes the field's default.
struct TreeConfigLimits {
    static constexpr float kMaxRakeRate = 0.1f, kMaxRakeCap = 10'000.0f;
    static constexpr uint32_t kMaxRaises = 20;
    static constexpr float kMinAllIn = 50.0f, kMaxAllIn = 100.0f;
    static constexpr uint32_t kMinIterations = 10, kMaxIterations = 100'000;
    static constexpr float kMinTarget = 0.05f, kMaxTarget = 5.0f;
};
void clamp_tree_config(TreeConfig& config);

// "starting_pot is -550 chips; it must be 1 to 10,000,000 chips" for the first field out of
// range (the pot before the stack); nothing when both fit.
Status validate_spot_chips(const TreeConfig& config);

// The solve driver's refusal of a range left without a hand once the flop's cards are
// removed (the OOP range first), or nothing when both ranges hold a hand.
Status validate_ranges_on_flop(const Range& oop, const Range& ip, const std::array<uint8_t, 3>& flop);

}  // namespace norvik
