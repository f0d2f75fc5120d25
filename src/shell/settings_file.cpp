/*
 * Converts the settings record to and from JSON text and ties that text to one file on disk.
 * Loading takes the file's bytes through a UTF-8 check and a table of field decoders; a failure on
 * that path discards the partly filled record for the defaults, then empty folders are filled and
 * the core count is migrated if the record still asks for it. Saving runs the other way, from
 * record to text to an atomic replacement. The reader's table and the writer's key list are
 * separate, so a setting survives a restart only when both name it.
 */
#include "src/shell/settings_file.h"

#include "common/fs.h"
#include "common/json.h"
#include "common/platform/paths.h"
#include "common/platform/system.h"

#include <cmath>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace norvik {

namespace {

// The decoder keeps a reference to `out`, so the record must outlive the table built from these
// fields. It decodes into a temporary first, so a rejected value leaves `out` alone, while an
// accepted value without a path clears it.
json::Field folder(std::string_view name, std::optional<fs::path>& out) {
    return {name, false, [&out](const json::Value& v) {
                std::optional<std::string> s;
                auto d = json::read_optional_path(v, s);
                if (d) out = s ? std::optional<fs::path>(fs::path(*s)) : std::nullopt;
                return d;
            }};
}

json::Field flag(std::string_view name, bool& out) {
    return {name, false, [&out](const json::Value& v) { return json::read_bool(v, out); }};
}

// Maps a fixed set of JSON names to enumerators. The closure owns a copy of `names`, because it
// runs after this function has returned; `type` stays a view and needs text that lives as long,
// such as the literals passed below.
template <typename E>
json::Field enumeration(std::string_view name, std::string_view type, E& out,
                        std::vector<std::pair<std::string_view, E>> names) {
    return {name, false, [&out, type, names](const json::Value& v) {
                std::vector<json::Variant> variants;
                for (auto& [n, e] : names) variants.push_back({n, [&out, e = e] { out = e; }, {}, {}});
                return json::read_enum(v, type, variants);
            }};
}

// These spellings must match the names in the `parse_settings` table. One that differs would be
// written without complaint and then make the whole file unreadable at the next load.
const char* name_of(SolverDevice d) { return d == SolverDevice::Gpu ? "Gpu" : d == SolverDevice::Auto ? "Auto" : "Cpu"; }
const char* name_of(Algorithm a) { return a == Algorithm::Dcfr ? "Dcfr" : "HsDcfr15"; }
const char* name_of(ExportFormat f) { return f == ExportFormat::Json ? "Json" : "Norvik"; }

}  // namespace

// Setting the migrated flag here keeps `load_settings` out of its migration branch, and so from
// writing over a file it could not read.
Settings default_settings(uint64_t logical_cpus) {
    Settings s;
    s.solver_cores = logical_cpus < 1 ? 1 : logical_cpus;
    s.cores_migrated_to_logical = true;
    return s;
}

Result<Settings> parse_settings(std::string_view text, uint64_t logical_cpus) {
    Settings s;
    // Seeded before decoding, so a file without `solver_cores` keeps this value. A reported count
    // of 0 becomes 1.
    s.solver_cores = logical_cpus < 1 ? 1 : logical_cpus;
    // Each entry writes straight into `s` through a reference, so `s` must stay in place until the
    // decode below has finished.
    json::Record rec{"Settings", false,
                     {
                         folder("ranges_folder", s.ranges_folder),
                         folder("profiles_folder", s.profiles_folder),
                         folder("preflop_ranges_folder", s.preflop_ranges_folder),
                         folder("jobs_folder", s.jobs_folder),
                         folder("library_folder", s.library_folder),
                         folder("spots_folder", s.spots_folder),
                         folder("gameconfigs_folder", s.gameconfigs_folder),
                         flag("dark_mode", s.dark_mode),
                         enumeration("export_format", "ExportFormat", s.export_format,
                                     {{"Json", ExportFormat::Json}, {"Norvik", ExportFormat::Norvik}}),
                         {"zstd_level", false, [&](const json::Value& v) { return json::read_i32(v, s.zstd_level); }},
                         flag("skip_existing_solves", s.skip_existing_solves),
                         flag("skip_existing_exports", s.skip_existing_exports),
                         {"solver_cores", false, [&](const json::Value& v) { return json::read_u64(v, s.solver_cores); }},
                         enumeration("algorithm", "Algorithm", s.algorithm,
                                     {{"Dcfr", Algorithm::Dcfr}, {"HsDcfr15", Algorithm::HsDcfr15}}),
                         enumeration("solver_device", "SolverDevice", s.solver_device,
                                     {{"Cpu", SolverDevice::Cpu}, {"Gpu", SolverDevice::Gpu}, {"Auto", SolverDevice::Auto}}),
                         flag("progress_overlay_enabled", s.progress_overlay_enabled),
                         flag("four_color_deck", s.four_color_deck),
                         flag("bb_display", s.bb_display),
                         flag("ev_zero_baseline", s.ev_zero_baseline),
                         flag("scale_with_window", s.scale_with_window),
                         {"ui_scale_base", false,
                          [&](const json::Value& v) {
                              // Any JSON number; one too large for f32 reads as infinity and is
                              // clamped like any other non-finite value when it is written.
                              if (v.kind == json::Kind::Integer) s.ui_scale_base = float(v.integer);
                              else if (v.kind == json::Kind::Unsigned) s.ui_scale_base = float(v.unsigned_integer);
                              else if (v.kind == json::Kind::Float) s.ui_scale_base = float(v.number);
                              else return json::invalid_type(v, "f32");
                              return json::Decoded{};
                          }},
                         flag("cores_migrated_to_logical", s.cores_migrated_to_logical),
                     }};
    // A failure midway leaves `s` partly filled. Returning the error instead of the record keeps
    // that mixture from the caller.
    auto st = json::decode(text, [&](const json::Value& root) { return json::read_record(root, rec); });
    if (!st.ok()) return err("{}", st.error());
    return s;
}

Result<std::string> serialize_settings(const Settings& in) {
    json::Writer w;
    auto path = [&](std::string_view key, const std::optional<fs::path>& p) {
        w.key(key);
        if (p)
            w.path(p->string());
        else
            w.null();
    };
    // JSON has no form for NaN or infinity, so they are replaced in a local copy and the caller's
    // record keeps its value. For example, 1e39 in a file reads as infinity and is saved as 2.5.
    // Finite values pass unchanged, even outside 0.6 to 2.5.
    float scale = in.ui_scale_base;
    if (std::isnan(scale)) scale = 1.0f;
    else if (std::isinf(scale)) scale = scale > 0 ? 2.5f : 0.6f;
    w.begin_object();
    path("ranges_folder", in.ranges_folder);
    path("profiles_folder", in.profiles_folder);
    path("preflop_ranges_folder", in.preflop_ranges_folder);
    path("jobs_folder", in.jobs_folder);
    path("library_folder", in.library_folder);
    path("spots_folder", in.spots_folder);
    path("gameconfigs_folder", in.gameconfigs_folder);
    w.key("dark_mode"), w.boolean(in.dark_mode);
    w.key("export_format"), w.string(name_of(in.export_format));
    w.key("zstd_level"), w.integer(in.zstd_level);
    w.key("skip_existing_solves"), w.boolean(in.skip_existing_solves);
    w.key("skip_existing_exports"), w.boolean(in.skip_existing_exports);
    w.key("solver_cores"), w.unsigned_integer(in.solver_cores);
    w.key("algorithm"), w.string(name_of(in.algorithm));
    w.key("solver_device"), w.string(name_of(in.solver_device));
    w.key("progress_overlay_enabled"), w.boolean(in.progress_overlay_enabled);
    w.key("four_color_deck"), w.boolean(in.four_color_deck);
    w.key("bb_display"), w.boolean(in.bb_display);
    w.key("ev_zero_baseline"), w.boolean(in.ev_zero_baseline);
    w.key("scale_with_window"), w.boolean(in.scale_with_window);
    w.key("ui_scale_base"), w.f32(scale);
    w.key("cores_migrated_to_logical"), w.boolean(in.cores_migrated_to_logical);
    w.end_object();
    return w.finish();
}

// More than a lookup: each call runs the legacy migration and creates the folder. The migration
// comes first, so on a first run it does not find an empty `norvik` folder made here. The error
// code is dropped and the path returned regardless.
fs::path settings_path() {
    fs::path base = roaming_base_dir().value_or(fs::path("."));
    migrate_legacy_data_dir(base);
    fs::path dir = base / "norvik";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir / "config.json";
}

// Hardware threads of one core share a core id, and ids can repeat between packages, so only the
// pair identifies a core. Two packages of 4 cores with 2 threads each list 16 CPUs but leave 8
// pairs in the set.
uint64_t physical_core_count() {
    std::set<std::pair<std::string, std::string>> cores;
    for (unsigned cpu = 0; cpu < 4096; ++cpu) {
        fs::path topo = fs::path("/sys/devices/system/cpu") / ("cpu" + std::to_string(cpu)) / "topology";
        std::ifstream core(topo / "core_id"), pkg(topo / "physical_package_id");
        // A missing entry for CPU 0 is tolerated; from CPU 1 on, the first missing one ends the
        // walk.
        if (!core) {
            if (cpu > 0) break;
            continue;
        }
        std::string c, p;
        core >> c;
        pkg >> p;
        cores.emplace(p, c);
    }
    // Nothing was readable, as on a system without this /sys tree.
    if (cores.empty()) return logical_cpu_count();
    return cores.size();
}

SettingsEnvironment system_settings_environment() {
    SettingsEnvironment env;
    env.path = settings_path();
    env.data_dir = [](std::string_view name) { return user_data_dir(name); };
    env.logical_cpus = logical_cpu_count();
    env.physical_cores = physical_core_count();
    return env;
}

LoadedSettings load_settings(const SettingsEnvironment& env) {
    LoadedSettings out;
    std::optional<Settings> parsed;
    // An unreadable file, invalid UTF-8 and a failed parse all leave `parsed` empty, and the
    // caller is not told which it was.
    if (auto text = read_file(env.path); text.ok() && json::valid_utf8(text.value()))
        if (auto s = parse_settings(text.value(), env.logical_cpus); s.ok()) parsed = std::move(s.value());
    Settings s = parsed ? std::move(*parsed) : default_settings(env.logical_cpus);
    // Fills only folders the file left empty, so a user's choice is kept. The results stay in
    // memory unless the migration below saves them. `preflop_ranges_folder` is not filled and may
    // remain empty.
    auto fill = [&](std::optional<fs::path>& f, std::string_view name) {
        if (!f && env.data_dir)
            if (auto p = env.data_dir(name)) f = *p;
    };
    fill(s.jobs_folder, "jobs");
    fill(s.ranges_folder, "ranges");
    fill(s.profiles_folder, "betsizes");
    fill(s.library_folder, "library");
    fill(s.spots_folder, "spots");
    fill(s.gameconfigs_folder, "gameconfigs");
    // A stored count equal to the physical cores is taken as the old default and raised to the
    // logical count; another number is kept as a choice. With 8 physical and 16 logical cores, 8
    // becomes 16 but 6 stays 6.
    if (!s.cores_migrated_to_logical) {
        uint64_t physical = env.physical_cores < 1 ? 1 : env.physical_cores;
        if (s.solver_cores == physical) s.solver_cores = env.logical_cpus < 1 ? 1 : env.logical_cpus;
        // Set before saving, and even when the count did not change, so the written file does not
        // ask for the migration again.
        s.cores_migrated_to_logical = true;
        (void)save_settings(s, env.path);
        out.migrated = true;
    }
    out.settings = std::move(s);
    return out;
}

Settings load_settings() { return load_settings(system_settings_environment()).settings; }

// The text is complete before the file is touched, so a failed serialisation leaves the existing
// file as it was.
Status save_settings(const Settings& settings, const fs::path& path) {
    auto text = serialize_settings(settings);
    if (!text.ok()) return err("{}", text.error());
    return write_file_atomic(path, text.value());
}

Status save_settings(const Settings& settings) { return save_settings(settings, settings_path()); }

}  // namespace norvik
