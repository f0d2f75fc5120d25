// Stand-in for the spot configuration record while src/tree_config.h does not exist yet;
// model.h switches to the real header as soon as it appears.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace norvik {

struct TreeConfig {
    int32_t starting_pot = 1800;
    int32_t effective_stack = 9100;
    std::array<std::string, 2> flop_bets{"40,80", "40,80"};
    std::array<std::string, 2> turn_bets{"40,80", "40,80"};
    std::array<std::string, 2> river_bets{"20,40,80", "20,40,80"};
    std::array<std::string, 2> flop_raises{"60", "60"};
    std::array<std::string, 2> turn_raises{"60", "60"};
    std::array<std::string, 2> river_raises{"60", "60"};
    std::string turn_donks = "40";
    std::string river_donks = "40";
    uint32_t max_raises_per_street = 2;
    bool last_raise_is_all_in = true;
    float auto_all_in_threshold = 75.0f;
    float rake_rate = 0.05f;
    float rake_cap = 300.0f;
    uint32_t max_iterations = 250;
    float target_exploit_pct = 0.3f;
    bool use_compression = false;
    bool bucket_fallback = true;
};

}  // namespace norvik
