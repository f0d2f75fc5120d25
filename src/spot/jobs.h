// Job files: one unit of unattended work (a spot solved on a list of flops) and how far it
// has come, one JSON file per job in the jobs folder. The file's layout is exact: keys in
// the order of the fields below, two-blank indent, shortest f32 forms. The reader follows
// the record rules of common/json.h and names the line and column of a failure.
//
// Saving replaces the file atomically and refuses what could not be loaded again (a
// non-finite number, text that is not UTF-8), so a job file is never left half-written
// or unreadable. The reader accepts hand-edited flops as they are; `validate_flop` is the
// one check callers run before a flop's cards are used.
#pragma once

#include "common/result.h"
#include "src/spot/tree_config.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

// The state of one flop of a job.
struct SpotStatus {
    enum Kind : uint8_t { Pending = 0, Done = 1, Failed = 2 };

    Kind kind = Pending;
    std::string output_path;  // Done: the saved solution file
    std::string error;        // Failed: the solve's or the save's message

    static SpotStatus pending() { return {}; }
    static SpotStatus done(std::string path) { return {Done, std::move(path), {}}; }
    static SpotStatus failed(std::string message) { return {Failed, {}, std::move(message)}; }

    // Only the variant's own data takes part.
    bool operator==(const SpotStatus& o) const {
        return kind == o.kind && (kind != Done || output_path == o.output_path) && (kind != Failed || error == o.error);
    }
};

// Three card numbers as the file holds them; validate_flop before using them as cards.
using JobFlop = std::array<uint8_t, 3>;

inline constexpr uint32_t kQueueOrderUnplaced = 4294967295u;

struct Job {
    std::string name;
    uint64_t created_at = 0;  // whole seconds since 1970-01-01 00:00 UTC
    uint32_t queue_order = kQueueOrderUnplaced;
    std::string oop_range;  // range text
    std::string ip_range;
    // The nineteen TreeConfig fields, same names and meanings.
    int32_t starting_pot = 0;
    int32_t effective_stack = 0;
    SizePair flop_bets;
    SizePair turn_bets;
    SizePair river_bets;
    SizePair flop_raises;
    SizePair turn_raises;
    SizePair river_raises;
    std::string turn_donks;
    std::string river_donks;
    uint32_t max_raises_per_street = 0;
    bool last_raise_is_all_in = false;
    float auto_all_in_threshold = 0.0f;
    float rake_rate = 0.0f;
    float rake_cap = 0.0f;
    uint32_t max_iterations = 0;
    float target_exploit_pct = 0.0f;
    bool use_compression = false;
    bool bucket_fallback = true;
    // The work.
    std::vector<JobFlop> flops;
    std::string output_folder;
    std::optional<std::string> error_folder;  // kept as loaded; the builder writes none
    std::string naming_pattern;               // "<board>" stands for the board text
    std::vector<SpotStatus> spot_status;      // one per flop, in the order of `flops`
    float solve_secs = 0.0f;                  // seconds spent so far, summed over flops

    bool operator==(const Job&) const = default;
};

// Reads a job file. Errors: the read error ("open {path}: {why}"), or the reader's message
// with " at line {} column {}" ("missing field `name`", "duplicate field `flops`",
// "invalid length 1, expected an array of length 2", "unknown variant `pending`, ...").
Result<Job> load_job(const std::filesystem::path& path);
// Writes the job, creating missing parent folders; the file is replaced atomically, so a
// failure (including a refused value: "field `solve_secs` is not a finite number (NaN)",
// "path contains invalid UTF-8 characters") leaves any previous file as it was.
Status save_job(const Job& job, const std::filesystem::path& path);

// The text forms behind load_job and save_job.
Result<Job> parse_job(std::string_view text);
Result<std::string> format_job(const Job& job);

// The nineteen shared fields, copied one to one (texts unparsed).
TreeConfig tree_config_from_job(const Job& job);

// A flop's cards must be below 52 and pairwise distinct. The error names the flop as its
// numbers: "bad flop [1, 1, 60]: card 60 is not a card (0..51)" / "...: card 1 twice".
Status validate_flop(const JobFlop& flop);

}  // namespace norvik
