// Game configs: the preflop situation a batch of jobs starts from (pot type, rake, and per
// position pair the pot and stack at the flop in big blinds), one JSON file each, plus the
// built-in 100-big-blind table for pairs a config does not list. Loading never aborts on
// bad input: every failure is one "read {}: {}" or "parse {}: {}" text. Pair keys are
// taken as written (any text, case-sensitive); nothing is range-checked.
#pragma once

#include "common/json.h"
#include "common/result.h"
#include "src/spot/spots.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace norvik {

struct PairValues {
    float pot_bb = 0.0f;    // pot at the flop, big blinds
    float stack_bb = 0.0f;  // effective stack behind at the flop, big blinds

    bool operator==(const PairValues&) const = default;
};

struct GameConfig {
    std::string name;
    PotType pot_type = PotType::Srp;
    float rake_rate = 0.05f;   // fraction of the pot
    float rake_cap_bb = 3.0f;  // big blinds
    // By pair key ("utgvsbb"); written in key order.
    std::map<std::string, PairValues> pairs;

    bool operator==(const GameConfig&) const = default;
};

// Text forms. The reader takes an object (or an array of the five values in field order);
// `name` and `pot_type` are required; a pair key given twice keeps the later value.
Result<GameConfig> parse_game_config(std::string_view text);
Result<std::string> format_game_config(const GameConfig& config);

// "read {path}: {why}" (missing, unreadable, not UTF-8) or "parse {path}: {message}".
Result<GameConfig> load_game_config(const std::filesystem::path& path);
// Creates missing folders, then replaces the file atomically; a failure leaves the old file.
Status save_game_config(const GameConfig& config, const std::filesystem::path& path);

// The config's own entry for exactly this key, else the built-in value for its pot type.
std::optional<PairValues> pair_values(const GameConfig& config, std::string_view key);
// The built-in 100-big-blind values of a pair key for a pot type; none for keys that are
// no position pair and for pairs the pot type has no preflop line for.
std::optional<PairValues> default_pair_values(PotType pot, std::string_view key);
// The open-raise size in big blinds of a seat code: utg, mp, co 2.0; bu, sb 2.5; else none.
std::optional<float> srp_open_size(std::string_view seat_code);

// PotType in JSON: the stored text ("srp", "3bp", "4bp", "5bp"), or an object with that
// name as its only key and null as its value.
json::Decoded read_pot_type(const json::Value& v, PotType& out);
void write_pot_type(json::Writer& w, PotType pot);

}  // namespace norvik
