// Batch export: every .nrx of a folder exported by a child copy of this program in its
// --reexport-norvik mode, so a crash costs one spot and a solved game's memory goes back
// to the system when its child ends. A run thread lists and sorts the spots, skips those
// already exported, and drives 1 to 8 workers (one per 8 GiB free); each worker admits a
// child only when free memory covers the spot's estimated need, waits (5 s polls) while it
// does not, and defers the spot to a second pass when the wait runs out. The starter
// polls events without blocking and may cancel.
//
// Memory, processors, the clock, sleeping and the child's executable come in through
// `BatchExportEnv`, so tests run the gate in virtual time with a fake child.
#pragma once

#include "common/channel.h"
#include "common/platform/system.h"
#include "common/result.h"
#include "src/shell/settings_enums.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace norvik {

struct BatchIdle {
    bool operator==(const BatchIdle&) const = default;
};
struct BatchStarting {
    bool operator==(const BatchStarting&) const = default;
};
struct BatchProgress {
    std::string current;
    uint64_t processed = 0, total = 0, river_trees = 0;
    uint32_t done = 0, failed = 0;
    float elapsed_secs = 0.0f;
};
struct BatchFinished {
    uint64_t river_trees = 0;
    uint32_t done = 0, failed = 0, skipped = 0;
    float elapsed_secs = 0.0f;
};
struct BatchFailed {
    std::string message;
};
using BatchExportEvent = std::variant<BatchIdle, BatchStarting, BatchProgress, BatchFinished, BatchFailed>;

using BatchClock = std::chrono::steady_clock;

// The machine as a batch export sees it; every member has the real default.
struct BatchExportEnv {
    std::shared_ptr<const MemoryInfo> memory;                      // null: the real machine
    std::function<unsigned()> processors;                          // null: logical_cpu_count
    std::function<BatchClock::time_point()> now;                   // null: steady_clock
    std::function<void(std::chrono::milliseconds)> sleep;          // null: this thread sleeps
    std::optional<std::filesystem::path> executable;               // null: this program
    // The headless mode: a failed spot's line also goes to the standard error stream, where
    // the user who typed the command sees it.
    bool terminal = false;
    const MemoryInfo& mem() const;
    BatchClock::time_point time() const { return now ? now() : BatchClock::now(); }
    void pause(std::chrono::milliseconds d) const;
};

// What the workers of one run share.
struct BatchRunState {
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::atomic<uint32_t> done{0}, failed{0};
    std::optional<Channel<BatchExportEvent>::Sender> events;
    uint64_t total = 0;
    std::atomic<uint64_t> river_trees{0};
    BatchClock::time_point started_at{};
    std::atomic<bool> memory_short{false};
    std::mutex deferred_mu;
    std::vector<std::filesystem::path> deferred;
    std::filesystem::path out_dir;
    ExportFormat format = ExportFormat::Norvik;
    int32_t zstd_level = 3;
    uint64_t threads_per_child = 4;
    // Memory admitted to running children (GiB): a worker admits a child only when free
    // memory less what other children were admitted with covers its need.
    std::mutex reserve_mu;
    double reserved_gib = 0.0;
    BatchExportEnv env;

    void progress(std::string current);
};

// The wait limit from NORVIK_EXPORT_RAM_TIMEOUT_SECS (trimmed, optional "+"), else 600.
uint64_t ram_wait_timeout_secs();

// The payload's size in bytes: the stored size (flag 0) or the decoded size of the zstd
// stream (flag 1). Errors: "open {}: {}", "stat {}: {}", "read header: {}", "not an NRX
// solution file", "zstd stream init: {}", "zstd count: {}", "unknown compression flag {}".
Result<uint64_t> probe_payload_size(const std::filesystem::path& spot);

// GiB a child needs to export `spot`: max(3, payload GiB × (1.5 for version 3 and later,
// else 5) + 1.5); 10 when the probe fails (its message in `probe_error`).
double spot_memory_need_gib(const std::filesystem::path& spot, std::string* probe_error = nullptr);

// One worker per 8 GiB free, 1 to 8; each child at least 4 threads.
unsigned batch_worker_count(double free_gib);
uint64_t batch_threads_per_child(unsigned processors, unsigned workers);

// The count of the first "REEXPORT_OK river_trees=" line, or nothing without one.
std::optional<uint64_t> parse_reexport_ok(std::string_view child_out);

// One spot, on the calling worker: the memory gate, then the child. Its effects are the
// counters, `deferred`, log lines and Progress events.
void export_one_spot(BatchRunState& state, const std::filesystem::path& spot, bool retry);

struct BatchExportHandle {
    std::optional<Channel<std::monostate>::Sender> cancel_tx;
    std::optional<Channel<BatchExportEvent>::Receiver> events;
    BatchExportEvent latest = BatchStarting{};
    BatchClock::time_point started{};
    std::shared_ptr<std::atomic<bool>> cancel_flag;
    // Sets the flag and tells the run's cancel watcher.
    void cancel();
};

// Starts the run on a thread of its own and returns at once.
BatchExportHandle start_batch_export(const std::filesystem::path& in_dir, const std::filesystem::path& out_dir,
                                     ExportFormat format, int32_t zstd_level, bool skip_existing,
                                     BatchExportEnv env = {});

// Takes every waiting event without blocking; the latest one replaces the handle's and a
// copy is returned. A run whose events end without Finished or Failed reads as Failed.
BatchExportEvent drain_batch_events(BatchExportHandle& handle);

// The --batch-export mode: the companion format, skip-existing on, a poll every 0.5 s;
// 0 when every spot was exported, 1 on failures.
int run_batch_export_mode(const std::vector<std::string>& args, BatchExportEnv env = {});

}  // namespace norvik
