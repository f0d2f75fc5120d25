// Bet-sizing profiles: a named, reusable copy of the sizing fields of a TreeConfig (bet,
// raise and donk sizes, raise cap, last-raise rule, all-in threshold), one JSON file per
// profile. Size texts are kept exactly as typed; nothing here parses or ranges-checks
// them. A profile read from a file that lacked optional keys is written back complete.
#pragma once

#include "common/result.h"
#include "src/spot/tree_config.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace norvik {

struct BetSizingProfile {
    std::string name;
    SizePair flop_bets;
    SizePair turn_bets;
    SizePair river_bets;
    float raise_pct = 60.0f;  // the raise size of a street whose raise pair is blank
    SizePair flop_raises;
    SizePair turn_raises;
    SizePair river_raises;
    std::string turn_donks;
    std::string river_donks;
    uint32_t max_raises_per_street = 4;
    bool last_raise_is_all_in = false;
    float auto_all_in_threshold = 100.0f;

    bool operator==(const BetSizingProfile&) const = default;
};

// Reads a profile from JSON text: an object (or an array of the thirteen values in field
// order). `name` and the three bet pairs are required; other fields default. The error
// text is the reader's message with " at line {} column {}".
Result<BetSizingProfile> parse_profile(std::string_view text);
// The profile's JSON text: all thirteen keys in field order. Fails on a non-finite number
// or text that is not UTF-8 (it could not be read back).
Result<std::string> format_profile(const BetSizingProfile& profile);

// File forms: "read {path}: {why}" / "parse {path}: {message}" on loading; saving creates
// missing folders and replaces the file atomically (a failed save leaves the old file).
Result<BetSizingProfile> load_profile(const std::filesystem::path& path);
Status save_profile(const BetSizingProfile& profile, const std::filesystem::path& path);

// A profile of the config's sizing fields under `name`; raise_pct is always 60.0.
BetSizingProfile profile_from_config(std::string name, const TreeConfig& config);
// Overwrites the config's sizing fields with the profile's; blank raise pairs become the
// profile's raise_pct (truncated to a whole number) on both sides. Other fields stay.
void apply_profile(const BetSizingProfile& profile, TreeConfig& config);
// `pair` unchanged when either text holds a non-blank character, else both texts = fallback.
SizePair choose_size_pair(std::string_view fallback, const SizePair& pair);

// raise_pct as a whole percentage: truncated toward zero; NaN and negatives give 0, values
// beyond u32 give 4294967295.
uint32_t raise_pct_whole(float raise_pct);

}  // namespace norvik
