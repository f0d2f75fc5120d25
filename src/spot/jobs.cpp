/*
 * Moves a Job between memory and its JSON file, copies its solver settings into a TreeConfig and
 * checks the cards of a flop. Reading is driven by a table that binds each key to a member of one
 * local Job, while writing lists the keys by hand in file order. A field therefore has to appear
 * in both places under the same key, and a solver setting in the TreeConfig copy as well. Flop
 * cards are read as plain bytes; their check is a separate step left to the caller.
 */
#include "src/spot/jobs.h"

#include "common/fs.h"
#include "common/json.h"

namespace norvik {

namespace {

// Pending is a bare string, while the other two wrap a one-field object in their name, as in
// {"Done": {"output_path": "..."}}. Everything is collected in a local status that reaches out
// only when the whole value was read.
json::Decoded read_spot_status(const json::Value& v, SpotStatus& out) {
    SpotStatus st;
    // Builds a reader for a payload object with exactly one required field; path selects read_path
    // over read_string. The returned reader keeps a reference to target, a member of st, so it may
    // be used only while st lives. Here it is called at once.
    auto one_field = [&](std::string_view type, std::string_view field, std::string& target, bool path) {
        return [type, field, &target, path](const json::Value& x) {
            json::Record rec{type,
                             false,
                             {{field, true, [&](const json::Value& y) {
                                   return path ? json::read_path(y, target) : json::read_string(y, target);
                               }}}};
            return json::read_record(x, rec);
        };
    };
    std::vector<json::Variant> variants{
        {"Pending", [&] { st = SpotStatus::pending(); }, nullptr},
        {"Done", nullptr,
         [&](const json::Value& x) {
             // Set before the payload is read; if that then fails, st is dropped and the caller
             // never sees the half-filled status.
             st.kind = SpotStatus::Done;
             return one_field("variant SpotStatus::Done", "output_path", st.output_path, true)(x);
         },
         "struct variant SpotStatus::Done"},
        {"Failed", nullptr,
         [&](const json::Value& x) {
             st.kind = SpotStatus::Failed;
             return one_field("variant SpotStatus::Failed", "error", st.error, false)(x);
         },
         "struct variant SpotStatus::Failed"},
    };
    json::Decoded d = json::read_enum(v, "SpotStatus", variants);
    if (d) out = std::move(st);
    return d;
}

// Accepts any three byte values, so 60 passes here although it is no card. Elements are stored as
// they arrive and a failure can leave out partly filled, which is why parse_job reads into a
// scratch flop.
json::Decoded read_flop(const json::Value& v, JobFlop& out) {
    return json::read_fixed_array(v, 3, [&](size_t i, const json::Value& x) { return json::read_u8(x, out[i]); });
}

// Must mirror the shapes read_spot_status accepts. Only the data of the current kind is written,
// so an output_path left in a Failed status does not reach the file.
void write_spot_status(json::Writer& w, const SpotStatus& st) {
    switch (st.kind) {
        case SpotStatus::Pending:
            w.string("Pending");
            return;
        case SpotStatus::Done:
            w.begin_object();
            w.key("Done");
            w.begin_object();
            w.key("output_path");
            // Written with the path form because the reader uses read_path for this field; the
            // error text below is a plain string on both sides.
            w.path(st.output_path);
            w.end_object();
            w.end_object();
            return;
        case SpotStatus::Failed:
            w.begin_object();
            w.key("Failed");
            w.begin_object();
            w.key("error");
            w.string(st.error);
            w.end_object();
            w.end_object();
            return;
    }
}

}  // namespace

// Decodes into a local Job and returns it only if the whole text was accepted. Four keys may be
// absent and then keep the defaults of Job: queue_order stays kQueueOrderUnplaced, bucket_fallback
// true, error_folder empty and solve_secs 0.
Result<Job> parse_job(std::string_view text) {
    Job j;
    using V = const json::Value&;
    // Each of these helpers takes a member of j and returns a reader that stores into it. The
    // captured reference names the member itself, not the helper's parameter, so it stays good
    // after the helper returns, as long as j is neither moved nor destroyed before decoding ends.
    auto str = [](std::string& s) { return [&s](V v) { return json::read_string(v, s); }; };
    auto pair = [](SizePair& p) { return [&p](V v) { return json::read_string_pair(v, p); }; };
    auto u32 = [](uint32_t& x) { return [&x](V v) { return json::read_u32(v, x); }; };
    auto f32 = [](float& x) { return [&x](V v) { return json::read_f32(v, x); }; };
    auto boolean = [](bool& x) { return [&x](V v) { return json::read_bool(v, x); }; };
    json::Record rec{
        "Job",
        false,
        {
            {"name", true, str(j.name)},
            {"created_at", true, [&](V v) { return json::read_u64(v, j.created_at); }},
            {"queue_order", false, u32(j.queue_order)},
            {"oop_range", true, str(j.oop_range)},
            {"ip_range", true, str(j.ip_range)},
            {"starting_pot", true, [&](V v) { return json::read_i32(v, j.starting_pot); }},
            {"effective_stack", true, [&](V v) { return json::read_i32(v, j.effective_stack); }},
            {"flop_bets", true, pair(j.flop_bets)},
            {"turn_bets", true, pair(j.turn_bets)},
            {"river_bets", true, pair(j.river_bets)},
            {"flop_raises", true, pair(j.flop_raises)},
            {"turn_raises", true, pair(j.turn_raises)},
            {"river_raises", true, pair(j.river_raises)},
            {"turn_donks", true, str(j.turn_donks)},
            {"river_donks", true, str(j.river_donks)},
            {"max_raises_per_street", true, u32(j.max_raises_per_street)},
            {"last_raise_is_all_in", true, boolean(j.last_raise_is_all_in)},
            {"auto_all_in_threshold", true, f32(j.auto_all_in_threshold)},
            {"rake_rate", true, f32(j.rake_rate)},
            {"rake_cap", true, f32(j.rake_cap)},
            {"max_iterations", true, u32(j.max_iterations)},
            {"target_exploit_pct", true, f32(j.target_exploit_pct)},
            {"use_compression", true, boolean(j.use_compression)},
            {"bucket_fallback", false, boolean(j.bucket_fallback)},
            {"flops", true,
             [&](V v) {
                 // The list is rebuilt from empty, and a flop is added only once all three numbers
                 // were read.
                 j.flops.clear();
                 return json::read_sequence(v, [&](V x) {
                     JobFlop f{};
                     json::Decoded d = read_flop(x, f);
                     if (d) j.flops.push_back(f);
                     return d;
                 });
             }},
            {"output_folder", true, [&](V v) { return json::read_path(v, j.output_folder); }},
            {"error_folder", false, [&](V v) { return json::read_optional_path(v, j.error_folder); }},
            {"naming_pattern", true, str(j.naming_pattern)},
            {"spot_status", true,
             [&](V v) {
                 // Entries keep their file order, since a status belongs to the flop at the same
                 // index.
                 j.spot_status.clear();
                 return json::read_sequence(v, [&](V x) {
                     SpotStatus st;
                     json::Decoded d = read_spot_status(x, st);
                     if (d) j.spot_status.push_back(std::move(st));
                     return d;
                 });
             }},
            {"solve_secs", false, f32(j.solve_secs)},
        }};
    Status st = json::decode(text, [&](V v) { return json::read_record(v, rec); });
    if (!st.ok()) return Error{st.error()};
    return j;
}

// The sequence of calls is the key order in the file, so moving a block changes the layout. Errors
// are not looked at call by call; finish() yields either the complete text or the failure.
Result<std::string> format_job(const Job& j) {
    json::Writer w;
    w.begin_object();
    w.key("name");
    w.string(j.name);
    w.key("created_at");
    w.unsigned_integer(j.created_at);
    w.key("queue_order");
    w.unsigned_integer(j.queue_order);
    w.key("oop_range");
    w.string(j.oop_range);
    w.key("ip_range");
    w.string(j.ip_range);
    w.key("starting_pot");
    w.integer(j.starting_pot);
    w.key("effective_stack");
    w.integer(j.effective_stack);
    // Points at the members to avoid copying the strings. The order of this table is the order of
    // the keys: bets for flop, turn and river, then raises.
    const std::pair<const char*, const SizePair*> pairs[] = {
        {"flop_bets", &j.flop_bets},     {"turn_bets", &j.turn_bets},     {"river_bets", &j.river_bets},
        {"flop_raises", &j.flop_raises}, {"turn_raises", &j.turn_raises}, {"river_raises", &j.river_raises},
    };
    for (const auto& [key, pair] : pairs) {
        w.key(key);
        json::write_string_pair(w, *pair);
    }
    w.key("turn_donks");
    w.string(j.turn_donks);
    w.key("river_donks");
    w.string(j.river_donks);
    w.key("max_raises_per_street");
    w.unsigned_integer(j.max_raises_per_street);
    w.key("last_raise_is_all_in");
    w.boolean(j.last_raise_is_all_in);
    w.key("auto_all_in_threshold");
    w.f32(j.auto_all_in_threshold);
    w.key("rake_rate");
    w.f32(j.rake_rate);
    w.key("rake_cap");
    w.f32(j.rake_cap);
    w.key("max_iterations");
    w.unsigned_integer(j.max_iterations);
    w.key("target_exploit_pct");
    w.f32(j.target_exploit_pct);
    w.key("use_compression");
    w.boolean(j.use_compression);
    w.key("bucket_fallback");
    w.boolean(j.bucket_fallback);
    w.key("flops");
    w.begin_array();
    for (const JobFlop& f : j.flops) {
        w.begin_array();
        // Cards go out as numbers, so a flop looks like [0, 17, 51].
        for (uint8_t card : f) w.unsigned_integer(card);
        w.end_array();
    }
    w.end_array();
    w.key("output_folder");
    w.path(j.output_folder);
    w.key("error_folder");
    // The key is written even without a folder, with null as its value, so the set of keys is the
    // same for every job.
    if (j.error_folder) w.path(*j.error_folder);
    else w.null();
    w.key("naming_pattern");
    w.string(j.naming_pattern);
    w.key("spot_status");
    w.begin_array();
    for (const SpotStatus& st : j.spot_status) write_spot_status(w, st);
    w.end_array();
    w.key("solve_secs");
    w.f32(j.solve_secs);
    w.end_object();
    return w.finish();
}

Result<Job> load_job(const std::filesystem::path& path) {
    auto text = read_file(path);
    // The read error is passed on unchanged, and parse errors carry no path either; a caller that
    // wants the file named there must add it.
    if (!text.ok()) return Error{text.error()};
    return parse_job(*text);
}

Status save_job(const Job& job, const std::filesystem::path& path) {
    // A formatting failure travels inside the argument, so write_json_file gets to see it in place
    // of a text.
    return json::write_json_file(path, format_job(job));
}

// Job repeats these settings as its own members instead of holding a TreeConfig, so each is copied
// by name. A setting added to both types but not here would silently keep its TreeConfig default.
// The job itself is left unchanged.
TreeConfig tree_config_from_job(const Job& j) {
    TreeConfig c;
    c.starting_pot = j.starting_pot;
    c.effective_stack = j.effective_stack;
    c.flop_bets = j.flop_bets;
    c.turn_bets = j.turn_bets;
    c.river_bets = j.river_bets;
    c.flop_raises = j.flop_raises;
    c.turn_raises = j.turn_raises;
    c.river_raises = j.river_raises;
    c.turn_donks = j.turn_donks;
    c.river_donks = j.river_donks;
    c.max_raises_per_street = j.max_raises_per_street;
    c.last_raise_is_all_in = j.last_raise_is_all_in;
    c.auto_all_in_threshold = j.auto_all_in_threshold;
    c.rake_rate = j.rake_rate;
    c.rake_cap = j.rake_cap;
    c.max_iterations = j.max_iterations;
    c.target_exploit_pct = j.target_exploit_pct;
    c.use_compression = j.use_compression;
    c.bucket_fallback = j.bucket_fallback;
    return c;
}

// Checks the range of all three cards before looking for repeats, so [60, 60, 1] is reported as
// "card 60 is not a card" and not as a duplicate.
Status validate_flop(const JobFlop& flop) {
    // A lambda, so the text is built only when there is an error to report. fmt prints uint8_t
    // values as numbers, not characters.
    auto name = [&] { return fmt::format("[{}, {}, {}]", flop[0], flop[1], flop[2]); };
    for (uint8_t c : flop)
        if (c >= 52) return err("bad flop {}: card {} is not a card (0..51)", name(), c);
    // Compares the pairs (0,1), (0,2) and (1,2). For [5, 9, 5] the second comparison matches and
    // the error names card 5.
    for (int i = 0; i < 3; ++i)
        for (int k = i + 1; k < 3; ++k)
            if (flop[i] == flop[k]) return err("bad flop {}: card {} twice", name(), flop[i]);
    return {};
}

}  // namespace norvik
