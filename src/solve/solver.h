// One solve from request to solved game. A caller builds a SolverInput and calls
// spawn_solve; the solve runs on a thread of its own inside its own oneTBB arena of the
// requested worker count, reports through an unbounded channel of SolverEvent records that
// the owner drains without blocking, and leaves the solved game in a lock-guarded outcome
// slot. The stages of run_solve are the tree build with the memory guard, the iteration loop
// with exploitability checks, and the finish (EVs unless batch, hand-back, Finished).
#pragma once

#include "common/channel.h"
#include "common/platform/system.h"
#include "common/result.h"
#include "gto-engine/src/cfr/solver.h"
#include "gto-engine/src/tree.h"
#include "poker_eval/card.h"
#include "src/spot/range.h"
#include "src/shell/settings_enums.h"
#include "src/spot/tree_config.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace norvik {

// The request of one solve; moved into the solve thread.
struct SolverInput {
    TreeConfig config;
    std::optional<uint32_t> br_interval;
    Range oop_range;
    Range ip_range;
    size_t cores = 1;
    Algorithm algorithm = Algorithm::Dcfr;
    bool allow_compress_fallback = false;
    bool allow_bucket_fallback = false;
    bool batch = false;
    SolverDevice device = SolverDevice::Cpu;
    std::array<poker_eval::Card, 3> flop{};
};

// The engine that did the work; the fallback reason is shared, cheap to copy.
struct SolveBackend {
    enum class Kind : uint8_t { Unset, Cpu, Gpu, CpuFallback };
    Kind kind = Kind::Unset;
    std::shared_ptr<const std::string> reason;

    static SolveBackend cpu() { return {Kind::Cpu, nullptr}; }
    bool operator==(const SolveBackend& o) const {
        return kind == o.kind && (reason ? *reason : "") == (o.reason ? *o.reason : "");
    }
};

struct SolverEvent {
    struct Idle {};
    struct Status { std::string text; };
    struct Progress {
        SolveBackend backend;
        uint32_t iteration = 0;
        uint32_t max_iter = 0;
        float exploit = 0;
        uint32_t checked_at = 0;  // the iteration whose check gave `exploit`; 0 before the first
    };
    struct Finished {
        SolveBackend backend;
        size_t river_buckets = 0;
        float exploit = 0;
        uint32_t iterations = 0;
        float seconds = 0;
        bool compressed = false;
    };
    struct Error { std::string text; };

    std::variant<Idle, Status, Progress, Finished, Error> v{Idle{}};

    template <typename T> bool is() const { return std::holds_alternative<T>(v); }
    template <typename T> const T* get() const { return std::get_if<T>(&v); }
};

// The solved game's slot, shared by the solve and its owner.
struct OutcomeSlot {
    std::mutex mu;
    std::optional<gto::Solver> game;
};

struct SolveHandle {
    Channel<SolverEvent>::Receiver events;
    SolverEvent latest;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<OutcomeSlot> outcome;
};

// One street's sizes for the tree builder from the five texts (OOP bets, IP bets, OOP
// raises, IP raises, donks).
gto::StreetSizing build_street_sizing(const SolverInput& input, const std::string& oop_bets,
                                      const std::string& ip_bets, const std::string& oop_raises,
                                      const std::string& ip_raises, const std::string& donks);
// The whole build config of a request.
gto::TreeBuildConfig build_tree_config(const SolverInput& input);
// Comma-separated percentages ("33, 75%") as fractions of the pot, read by parse_bet_sizes:
// unreadable pieces (0 included) are skipped.
std::vector<float> parse_size_fractions(const std::string& text);
// The positive-weight combinations of a range, by ascending Combo index.
std::vector<gto::WeightedCombo> collect_weighted_combos(const Range& range);
// "—" for a value that is not a positive finite number; else "{}s", "{}:{:02}" or
// "{}:{:02}:{:02}" of the rounded whole seconds.
std::string format_duration(float seconds);
// Worker name of the solve pool.
std::string name_solver_thread(size_t index);

struct SolveEnvironment;
// Starts the solve on its own thread; an error when the thread cannot be started.
Result<SolveHandle> spawn_solve(SolverInput input);
Result<SolveHandle> spawn_solve(SolverInput input, const SolveEnvironment& env);
// Takes every pending event (each replacing `latest`) and returns a copy of the newest. A
// solve whose thread ended without a final event is reported as an Error, never waited on.
SolverEvent drain_solver_events(SolveHandle& handle);
// Takes every pending event in arrival order, each also replacing `latest`; a solve whose
// thread ended without a final event gets the same Error as above, once. Never blocks.
std::vector<SolverEvent> drain_all_solver_events(SolveHandle& handle);
// Moves the solved game out of the slot; nothing when empty.
std::optional<gto::Solver> take_solve_outcome(OutcomeSlot& slot);

// What run_solve depends on outside the engine; tests replace it.
struct SolveEnvironment {
    const MemoryInfo* memory = &system_memory();
    // Test seam: runs before every iteration with the iteration count so far.
    std::function<void(uint32_t)> before_iteration;
    // Test seam: Auto keeps a tree of fewer nodes on the processor ("small tree"). Every flop
    // spot has thousands of nodes, so only a raised threshold reaches that rule in a test.
    uint64_t small_tree_nodes = 2000;
};

// Whether an exploitability check follows the given completed iteration.
bool is_check_iteration(uint32_t iteration, uint32_t interval, uint32_t max_iter);

// The driver body; runs inside the caller's task arena, sends events, stores the game.
void run_solve(SolverInput input, Channel<SolverEvent>::Sender tx, const std::atomic<bool>& cancel,
               OutcomeSlot& outcome, const SolveEnvironment& env = {});

// ---- memory guard, as plain arithmetic (tested row by row) ----

// The most nodes a tree may have before its build is refused: 64 bytes per node within 85 %
// of the free memory (nothing: the status call failed, 12 GiB assumed).
uint64_t tree_node_limit(std::optional<uint64_t> free_bytes);

struct MemoryFigures {
    uint64_t nodes = 0;
    uint64_t decision_entries = 0;
    uint64_t chance_entries = 0;
    std::array<uint64_t, 3> street_decision_nodes{};
    std::array<uint64_t, 3> street_entries{};
    std::array<uint64_t, 3> street_actions{};
    uint64_t oop_live = 0;
    uint64_t ip_live = 0;
};
MemoryFigures measure_memory(const gto::Tree& tree, uint64_t oop_live, uint64_t ip_live);

uint64_t estimate_bytes(const MemoryFigures& f, bool compress);
uint64_t estimate_bucketed_bytes(const MemoryFigures& f, uint64_t buckets);

struct GuardDecision {
    enum class Kind { Fits, Compress, Buckets, Refuse };
    Kind kind = Kind::Fits;
    uint64_t buckets = 0;
    std::string refusal;            // the Error text when refused
    std::vector<std::string> status;  // Status texts to send
    std::vector<std::string> stderr_lines;
    std::vector<std::string> log_lines;
};
// The fallback decision for a request given the free memory (nothing: the status call
// failed, 12 GiB assumed).
GuardDecision memory_guard(const MemoryFigures& f, bool compress, bool allow_compress_fallback,
                           bool allow_bucket_fallback, std::optional<uint64_t> free_bytes);

// True unless USE_ISO is "", "0" or lower-cases to "false".
bool iso_enabled(const char* use_iso);

}  // namespace norvik
