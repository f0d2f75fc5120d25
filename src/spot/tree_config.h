// TreeConfig: everything that fixes one spot except the ranges and the board. It is a
// plain value (texts owned, copied on copy); the size texts are kept exactly as typed and
// only parsed where they are used (the action model, the tree builder), so a config read
// from a job or a solution file comes back byte for byte. The field order is the stored
// order of the solution files: never reorder the members.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace norvik {

// Two size texts, OOP's first and IP's second; each a comma-separated list of whole pot
// percentages such as "33,75".
using SizePair = std::array<std::string, 2>;

struct TreeConfig {
    int32_t starting_pot = 1800;     // chips (100 to the big blind) at the start of the flop
    int32_t effective_stack = 9100;  // chips behind for each player at the start of the flop
    SizePair flop_bets{"40,80", "40,80"};
    SizePair turn_bets{"40,80", "40,80"};
    SizePair river_bets{"20,40,80", "20,40,80"};
    SizePair flop_raises{"60", "60"};
    SizePair turn_raises{"60", "60"};
    SizePair river_raises{"60", "60"};
    std::string turn_donks = "40";   // OOP's lead sizes on the turn
    std::string river_donks = "40";  // OOP's lead sizes on the river
    uint32_t max_raises_per_street = 2;  // 0 = no cap
    bool last_raise_is_all_in = true;
    float auto_all_in_threshold = 75.0f;  // percent of the remaining stack; >= 100 disables
    float rake_rate = 0.05f;              // fraction of the pot
    float rake_cap = 300.0f;              // chips
    uint32_t max_iterations = 250;
    float target_exploit_pct = 0.3f;  // percent of the starting pot
    bool use_compression = false;     // 16-bit regrets and strategy sums
    bool bucket_fallback = true;      // river bucketing allowed when memory is short

    // An independent copy (the texts are owned, so this is the copy constructor).
    TreeConfig clone() const { return *this; }

    bool operator==(const TreeConfig&) const = default;
};

}  // namespace norvik
