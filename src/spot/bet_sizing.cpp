/*
 * Moves bet-sizing settings between JSON files, BetSizingProfile and the sizing fields of a
 * TreeConfig. Loading reads the bytes, checks their encoding and then decodes them; saving formats
 * the profile before handing it to the file writer. Blank raise pairs survive in the profile and
 * its file, and are filled in only when the profile is applied to a config. A new sizing field has
 * to be added to the parser, the formatter and both copy functions, or it is lost on one of these
 * routes.
 */
#include "src/spot/bet_sizing.h"

#include "common/fs.h"
#include "common/json.h"
#include "src/spot/action_model.h"

#include <cmath>

namespace norvik {

namespace {

// Both failures already carry the "read" prefix and the path, so load_profile passes them on as
// they are.
Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes.ok()) return err("read {}: {}", path.string(), bytes.error());
    if (!json::valid_utf8(*bytes)) return err("read {}: stream did not contain valid UTF-8", path.string());
    return bytes;
}

}  // namespace

Result<BetSizingProfile> parse_profile(std::string_view text) {
    BetSizingProfile p;
    // The returned reader keeps a reference to a member of p, not to anything local to this
    // helper, so it stays valid while rec is in use.
    auto pair = [](SizePair& out) { return [&out](const json::Value& v) { return json::read_string_pair(v, out); }; };
    json::Record rec{
        "BetSizingProfile",
        true,
        {
            {"name", true, [&](const json::Value& v) { return json::read_string(v, p.name); }},
            {"flop_bets", true, pair(p.flop_bets)},
            {"turn_bets", true, pair(p.turn_bets)},
            {"river_bets", true, pair(p.river_bets)},
            {"raise_pct", false, [&](const json::Value& v) { return json::read_f32(v, p.raise_pct); }},
            {"flop_raises", false, pair(p.flop_raises)},
            {"turn_raises", false, pair(p.turn_raises)},
            {"river_raises", false, pair(p.river_raises)},
            {"turn_donks", false, [&](const json::Value& v) { return json::read_string(v, p.turn_donks); }},
            {"river_donks", false, [&](const json::Value& v) { return json::read_string(v, p.river_donks); }},
            {"max_raises_per_street", false, [&](const json::Value& v) { return json::read_u32(v, p.max_raises_per_street); }},
            {"last_raise_is_all_in", false, [&](const json::Value& v) { return json::read_bool(v, p.last_raise_is_all_in); }},
            {"auto_all_in_threshold", false, [&](const json::Value& v) { return json::read_f32(v, p.auto_all_in_threshold); }},
        }};
    // The readers write straight into p, so a failed decode may leave it half filled; p is
    // returned only on success. Absent optional keys leave the member initialisers in place.
    Status st = json::decode(text, [&](const json::Value& v) { return json::read_record(v, rec); });
    if (!st.ok()) return Error{st.error()};
    return p;
}

// Keys must match those in parse_profile in spelling, and their order must match too, because a
// profile may also be read as a plain array of values.
Result<std::string> format_profile(const BetSizingProfile& p) {
    json::Writer w;
    w.begin_object();
    w.key("name");
    w.string(p.name);
    w.key("flop_bets");
    json::write_string_pair(w, p.flop_bets);
    w.key("turn_bets");
    json::write_string_pair(w, p.turn_bets);
    w.key("river_bets");
    json::write_string_pair(w, p.river_bets);
    w.key("raise_pct");
    w.f32(p.raise_pct);
    w.key("flop_raises");
    json::write_string_pair(w, p.flop_raises);
    w.key("turn_raises");
    json::write_string_pair(w, p.turn_raises);
    w.key("river_raises");
    json::write_string_pair(w, p.river_raises);
    w.key("turn_donks");
    w.string(p.turn_donks);
    w.key("river_donks");
    w.string(p.river_donks);
    w.key("max_raises_per_street");
    w.unsigned_integer(p.max_raises_per_street);
    w.key("last_raise_is_all_in");
    w.boolean(p.last_raise_is_all_in);
    w.key("auto_all_in_threshold");
    w.f32(p.auto_all_in_threshold);
    w.end_object();
    return w.finish();
}

Result<BetSizingProfile> load_profile(const std::filesystem::path& path) {
    auto text = read_utf8_file(path);
    if (!text.ok()) return Error{text.error()};
    auto p = parse_profile(*text);
    if (!p.ok()) return err("parse {}: {}", path.string(), p.error());
    return p;
}

Status save_profile(const BetSizingProfile& profile, const std::filesystem::path& path) {
    // The formatting Result is passed on unopened, so a profile that can't be formatted reaches
    // the writer as an error instead of as text.
    return json::write_json_file(path, format_profile(profile));
}

BetSizingProfile profile_from_config(std::string name, const TreeConfig& c) {
    BetSizingProfile p;
    p.name = std::move(name);
    p.flop_bets = c.flop_bets;
    p.turn_bets = c.turn_bets;
    p.river_bets = c.river_bets;
    // The raise percentage isn't taken from the config. A config with a blank raise pair that goes
    // through a profile and back therefore returns with "60" on both sides.
    p.raise_pct = 60.0f;
    p.flop_raises = c.flop_raises;
    p.turn_raises = c.turn_raises;
    p.river_raises = c.river_raises;
    p.turn_donks = c.turn_donks;
    p.river_donks = c.river_donks;
    p.max_raises_per_street = c.max_raises_per_street;
    p.last_raise_is_all_in = c.last_raise_is_all_in;
    p.auto_all_in_threshold = c.auto_all_in_threshold;
    return p;
}

uint32_t raise_pct_whole(float raise_pct) {
    // NaN needs its own test because it compares false with every bound and would otherwise reach
    // the cast, which is undefined for values outside the target's range.
    if (std::isnan(raise_pct) || raise_pct <= 0.0f) return 0;
    // The bound is 2^32, which a float holds exactly; 4294967295 has no exact float form.
    if (raise_pct >= 4294967296.0f) return 4294967295u;
    return uint32_t(raise_pct);
}

SizePair choose_size_pair(std::string_view fallback, const SizePair& pair) {
    // The pair is judged as a unit: with {"", "75"} the blank side stays blank, and the fallback
    // applies only when both sides are blank.
    if (!trim_unicode_whitespace(pair[0]).empty() || !trim_unicode_whitespace(pair[1]).empty()) return pair;
    return {std::string(fallback), std::string(fallback)};
}

void apply_profile(const BetSizingProfile& p, TreeConfig& c) {
    c.flop_bets = p.flop_bets;
    c.turn_bets = p.turn_bets;
    c.river_bets = p.river_bets;
    // The fraction is cut off, so 66.7 becomes "66". Anything below 1 becomes "0", which the
    // size-list reader counts as unreadable.
    const std::string fallback = std::to_string(raise_pct_whole(p.raise_pct));
    c.flop_raises = choose_size_pair(fallback, p.flop_raises);
    c.turn_raises = choose_size_pair(fallback, p.turn_raises);
    c.river_raises = choose_size_pair(fallback, p.river_raises);
    c.turn_donks = p.turn_donks;
    c.river_donks = p.river_donks;
    c.max_raises_per_street = p.max_raises_per_street;
    c.last_raise_is_all_in = p.last_raise_is_all_in;
    c.auto_all_in_threshold = p.auto_all_in_threshold;
}

}  // namespace norvik
