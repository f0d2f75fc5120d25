/*
 * Turns game config JSON into a GameConfig and back, and answers what pot and stack a position
 * pair has at the flop. Reading runs a table of named field readers that fill one local
 * GameConfig, which is handed out only if the whole text decodes; writing emits the same keys by
 * hand. A pair lookup tries the config's own entries first and otherwise computes the values from
 * a fixed table of preflop contributions, chosen by pot type and the two seats.
 */
#include "src/spot/game_config.h"

#include "common/fs.h"

namespace norvik {

json::Decoded read_pot_type(const json::Value& v, PotType& out) {
    std::vector<json::Variant> variants;
    // The setter copies p, since the loop variable is gone by the time read_enum can run it; out
    // is held by reference and outlives the call.
    for (PotType p : kAllPotTypes) variants.push_back({pot_type_text(p), [&out, p] { out = p; }, nullptr});
    return json::read_enum(v, "PotType", variants);
}

void write_pot_type(json::Writer& w, PotType pot) { w.string(pot_type_text(pot)); }

namespace {

// Reads into a local and copies it to out only on success, so a failed read leaves the caller's
// value as it was.
json::Decoded read_pair_values(const json::Value& v, PairValues& out) {
    PairValues pv;
    json::Record rec{"PairValues",
                     true,
                     {
                         {"pot_bb", true, [&](const json::Value& x) { return json::read_f32(x, pv.pot_bb); }},
                         {"stack_bb", true, [&](const json::Value& x) { return json::read_f32(x, pv.stack_bb); }},
                     }};
    json::Decoded d = json::read_record(v, rec);
    if (d) out = pv;
    return d;
}

}  // namespace

// Fields that may be absent keep the defaults of GameConfig: a rake rate of 0.05, a cap of 3 big
// blinds and no pairs. The readers hold references into g, so g must stay in place until decode
// returns.
Result<GameConfig> parse_game_config(std::string_view text) {
    GameConfig g;
    json::Record rec{
        "GameConfig",
        true,
        {
            {"name", true, [&](const json::Value& v) { return json::read_string(v, g.name); }},
            {"pot_type", true, [&](const json::Value& v) { return read_pot_type(v, g.pot_type); }},
            {"rake_rate", false, [&](const json::Value& v) { return json::read_f32(v, g.rake_rate); }},
            {"rake_cap_bb", false, [&](const json::Value& v) { return json::read_f32(v, g.rake_cap_bb); }},
            {"pairs", false,
             [&](const json::Value& v) {
                 // Each run of this reader builds the map from empty, so no earlier entries can
                 // mix in.
                 g.pairs.clear();
                 return json::read_map(v, [&](const json::Member& m) {
                     PairValues pv;
                     json::Decoded d = read_pair_values(m.value, pv);
                     if (d) g.pairs.insert_or_assign(m.key, pv);  // a repeated key: the later value wins
                     return d;
                 });
             }},
        }};
    Status st = json::decode(text, [&](const json::Value& v) { return json::read_record(v, rec); });
    if (!st.ok()) return Error{st.error()};
    return g;
}

// Writes the optional keys too, so the values in force are stored even where they equal the
// defaults. The single writer calls are not checked; success or failure comes from finish().
Result<std::string> format_game_config(const GameConfig& g) {
    json::Writer w;
    w.begin_object();
    w.key("name");
    w.string(g.name);
    w.key("pot_type");
    write_pot_type(w, g.pot_type);
    w.key("rake_rate");
    w.f32(g.rake_rate);
    w.key("rake_cap_bb");
    w.f32(g.rake_cap_bb);
    w.key("pairs");
    w.begin_object();
    for (const auto& [key, pv] : g.pairs) {
        w.key(key);
        w.begin_object();
        w.key("pot_bb");
        w.f32(pv.pot_bb);
        w.key("stack_bb");
        w.f32(pv.stack_bb);
        w.end_object();
    }
    w.end_object();
    w.end_object();
    return w.finish();
}

Result<GameConfig> load_game_config(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes.ok()) return err("read {}: {}", path.string(), bytes.error());
    // Checked before parsing so that bad bytes are reported as a "read" failure, not as a JSON
    // error.
    if (!json::valid_utf8(*bytes)) return err("read {}: stream did not contain valid UTF-8", path.string());
    auto g = parse_game_config(*bytes);
    if (!g.ok()) return err("parse {}: {}", path.string(), g.error());
    return g;
}

Status save_game_config(const GameConfig& config, const std::filesystem::path& path) {
    // The formatting result is passed on unopened, so write_json_file receives a formatting
    // failure as well as a text.
    return json::write_json_file(path, format_game_config(config));
}

std::optional<PairValues> pair_values(const GameConfig& config, std::string_view key) {
    // The map compares std::string keys only, hence the temporary copy of the view.
    auto it = config.pairs.find(std::string(key));
    if (it != config.pairs.end()) return it->second;
    return default_pair_values(config.pot_type, key);
}

std::optional<float> srp_open_size(std::string_view seat_code) {
    if (seat_code == "utg" || seat_code == "mp" || seat_code == "co") return 2.0f;
    if (seat_code == "bu" || seat_code == "sb") return 2.5f;
    return std::nullopt;
}

namespace {

// Big blinds each player has put in before the flop; none where the pot type has no line.
std::optional<float> preflop_contribution(PotType pot, Seat a, Seat b) {
    // Here a is the first seat of the pair and is taken as the opener. The big blind has no open
    // size, so this is empty for it.
    const std::optional<float> open = srp_open_size(seat_code(a));
    switch (pot) {
        case PotType::Srp:
            return open;  // none when the opener is the big blind
        case PotType::ThreeBet:
            // Must come before the switch, which looks only at b and would otherwise give a big
            // blind opener a size.
            if (a == Seat::Bb) return std::nullopt;
            switch (b) {
                case Seat::Mp:
                case Seat::Co: return 6.5f;
                case Seat::Bu: return 7.0f;
                case Seat::Sb: return 9.0f;
                // The limit lies between the two open sizes: against an open of 2.0 (utg, mp, co)
                // the result is 10, against 2.5 (bu, sb) it is 9.5.
                case Seat::Bb: return open && *open >= 2.25f ? 9.5f : 10.0f;
                case Seat::Utg: return std::nullopt;
            }
            return std::nullopt;
        case PotType::FourBet:
            switch (a) {
                case Seat::Utg:
                    switch (b) {
                        case Seat::Mp: return 18.5f;
                        case Seat::Co: return 17.5f;
                        case Seat::Bu: return 20.0f;
                        case Seat::Sb: return 20.5f;
                        case Seat::Bb: return 23.0f;
                        case Seat::Utg: return std::nullopt;
                    }
                    return std::nullopt;
                case Seat::Mp:
                case Seat::Co:
                    if (b == Seat::Bu) return 20.0f;
                    if (b == Seat::Sb) return 20.5f;
                    if (b == Seat::Bb) return 23.0f;
                    // Reached for b in utg, mp or co.
                    return 17.5f;
                case Seat::Bu:
                    if (b == Seat::Sb) return 19.5f;
                    if (b == Seat::Bb) return 22.0f;
                    return 17.5f;
                case Seat::Sb:
                case Seat::Bb: return 21.0f;
            }
            return std::nullopt;
        case PotType::FiveBet:
            if (b == Seat::Bb) {
                if (a == Seat::Bu) return 46.0f;
                if (a == Seat::Sb) return 38.0f;
                return 48.5f;  // utg, mp, co
            }
            if (b == Seat::Sb) {
                if (a == Seat::Bu) return 41.0f;
                if (a == Seat::Bb) return 38.0f;
                return 43.0f;  // utg, mp, co
            }
            // Only pairs whose second seat is a blind have a five-bet line.
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Both players put in the same amount c, so the pot is 2c plus the dead blinds and each has 100 -
// c left. For utg against bb in a single-raised pot, c is 2.0 and the small blind's 0.5 is dead,
// giving a pot of 4.5 and a stack of 98. For bu against bb in a three-bet pot, c is 9.5, giving
// 19.5 and 90.5.
std::optional<PairValues> default_pair_values(PotType pot, std::string_view key) {
    auto pair = parse_pair(key);
    if (!pair) return std::nullopt;
    auto c = preflop_contribution(pot, pair->first, pair->second);
    if (!c) return std::nullopt;
    auto in_pair = [&](Seat s) { return pair->first == s || pair->second == s; };
    // The blinds of seats outside the pair stay in the pot.
    float dead = (in_pair(Seat::Sb) ? 0.0f : 0.5f) + (in_pair(Seat::Bb) ? 0.0f : 1.0f);
    return PairValues{dead + 2.0f * *c, 100.0f - *c};
}

}  // namespace norvik
