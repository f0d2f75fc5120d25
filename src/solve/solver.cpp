/*
 * Runs one solve on a detached thread and reports through a channel. spawn_solve starts
 * run_solver_thread, which opens a TBB arena and calls run_solve in it: check the input, build the
 * tree under a node limit, let memory_guard choose precision, buckets or refusal, then iterate on
 * the card or the processor until the target, the iteration cap or a cancel. The owner keeps a
 * SolveHandle with the event receiver, the shared cancel flag and the OutcomeSlot, whose mutex
 * guards the finished solver. The slot is filled before Finished is sent, so an owner that has
 * seen that event can take the result.
 */
#include "src/solve/solver.h"

#include "src/spot/bet_size_text.h"

#include "common/alloc.h"
#include "common/log.h"
#include "common/text.h"
#include "gto-engine/src/cfr/best_response.h"
#include "gto-engine/src/cfr/iteration.h"
#include "gto-engine/src/cfr/mccfr.h"
#include "gto-engine/src/cfr/evs.h"
#include "gto-engine/src/gpu/gpu_solver.h"
#include "gto-engine/src/gpu/probe.h"
#include "gto-engine/src/iso.h"
#include "poker_eval/eval/seven.h"
#include "src/spot/spot_limits.h"

#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <fmt/format.h>


#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>

namespace norvik {

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGiB = 1073741824.0;

// Saturates because a wrapped sum would come out small, and an enormous tree would then seem to
// fit in memory.
uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
// Truncating, saturating conversion of a non-negative double.
uint64_t sat_u64(double v) {
    // Written as a negation so that NaN also ends up as 0.
    if (!(v > 0)) return 0;
    // As a double this literal rounds to 2^64. Converting a value that large or larger to uint64_t
    // is undefined, so it is capped first.
    if (v >= 18446744073709551615.0) return UINT64_MAX;
    return uint64_t(v);
}

void eprint(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

// Accepts digits with an optional leading plus, such as "12" or "+12". A null pointer, an empty
// text, a lone "+", spaces, a minus sign and a number too large for 64 bits all give no value.
std::optional<uint64_t> parse_plus_u64(const char* v) {
    if (!v) return std::nullopt;
    std::string_view s(v);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t out = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return out;
}

void send(const Channel<SolverEvent>::Sender& tx, SolverEvent::Status s) { tx.send(SolverEvent{std::move(s)}); }

// Names each worker of a solve's arena "solver-{i}" once it joins.
class SolverWorkerNames : public tbb::task_scheduler_observer {
public:
    // Callbacks start with this call. The destructor has to switch them off again before the
    // object goes away, since TBB could otherwise call into a destroyed observer.
    explicit SolverWorkerNames(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
    ~SolverWorkerNames() override { observe(false); }
    void on_scheduler_entry(bool is_worker) override {
        // The thread that entered the arena through execute is not a TBB worker and keeps its
        // name.
        if (!is_worker) return;
        int i = tbb::this_task_arena::current_thread_index();
        if (i >= 0) name_current_thread(name_solver_thread(size_t(i)).c_str());
    }
};

double pct(uint64_t part, uint64_t whole) { return whole > 0 ? double(part) * 100.0 / double(whole) : 0.0; }

}  // namespace

// ---------------------------------------------------------------- request records

std::vector<float> parse_size_fractions(const std::string& text) {
    // The spot setup's reader: a 0 % size is ignored here as its hover says, never a 1-chip bet.
    std::vector<float> out;
    // Percentages become fractions, so 75 is stored as 0.75.
    for (uint32_t v : readable_bet_sizes(text)) out.push_back(float(v) / 100.0f);
    return out;
}

// Turns one street's size texts into numbers and adds the raise and all-in settings, which come
// from the shared config and are therefore the same on all three streets.
gto::StreetSizing build_street_sizing(const SolverInput& input, const std::string& oop_bets,
                                      const std::string& ip_bets, const std::string& oop_raises,
                                      const std::string& ip_raises, const std::string& donks) {
    const auto& c = input.config;
    gto::StreetSizing s;
    s.oop_bets = parse_size_fractions(oop_bets);
    s.ip_bets = parse_size_fractions(ip_bets);
    s.oop_raises = parse_size_fractions(oop_raises);
    s.ip_raises = parse_size_fractions(ip_raises);
    s.donks = parse_size_fractions(donks);
    s.all_in_threshold = c.auto_all_in_threshold;
    s.last_raise_is_all_in = c.last_raise_is_all_in;
    // A cap of 0 means no cap: only the stacks limit raising.
    s.unlimited_raises = c.max_raises_per_street == 0;
    // The clamp comes before the narrowing cast, since 256 cast straight to uint8_t would turn
    // into 0. A configured 0 stays 0 here, and unlimited_raises is what gives it its meaning.
    s.max_raises = uint8_t(std::min<uint32_t>(c.max_raises_per_street, 255));
    return s;
}

// In the bet and raise pairs, index 0 goes to OOP and index 1 to IP. Donk sizes are configured for
// the turn and river.
gto::TreeBuildConfig build_tree_config(const SolverInput& input) {
    const auto& c = input.config;
    gto::TreeBuildConfig t;
    t.flop = build_street_sizing(input, c.flop_bets[0], c.flop_bets[1], c.flop_raises[0], c.flop_raises[1], "");
    t.turn = build_street_sizing(input, c.turn_bets[0], c.turn_bets[1], c.turn_raises[0], c.turn_raises[1], c.turn_donks);
    t.river = build_street_sizing(input, c.river_bets[0], c.river_bets[1], c.river_raises[0], c.river_raises[1], c.river_donks);
    t.starting_pot = c.starting_pot;
    t.effective_stack = c.effective_stack;
    t.rake_rate = c.rake_rate;
    t.rake_cap = c.rake_cap;
    t.allow_all_in = true;
    return t;
}

// The position in the range is the combo number, so the output follows combo order. Hands that
// hold a board card are still included; run_solve filters them out afterwards.
std::vector<gto::WeightedCombo> collect_weighted_combos(const Range& range) {
    std::vector<gto::WeightedCombo> out;
    out.reserve(64);
    for (size_t j = 0; j < Range::size(); ++j) {
        float w = range[j];
        // The negated test drops NaN along with zero and negative weights.
        if (!(w > 0.0f)) continue;
        auto [c1, c2] = poker_eval::combo_cards(poker_eval::Combo(j));
        out.push_back({w, c1, c2});
    }
    return out;
}

// Rounds to whole seconds before choosing the form: 59.6 becomes 60 and prints as "1:00", 3725
// prints as "1:02:05", and 0.4 prints as "0s". Zero, negative and non-finite input give a dash.
std::string format_duration(float seconds) {
    if (!std::isfinite(seconds) || seconds <= 0.0f) return "—";
    double r = std::round(double(seconds));
    // A float can exceed the 64-bit range, and such a value must be capped before the cast.
    uint64_t total = r >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(r);
    uint64_t h = total / 3600, m = (total % 3600) / 60, s = total % 60;
    if (total >= 3600) return fmt::format("{}:{:02}:{:02}", h, m, s);
    if (total >= 60) return fmt::format("{}:{:02}", m, s);
    return fmt::format("{}s", s);
}

std::string name_solver_thread(size_t index) { return fmt::format("solver-{}", index); }

// With an interval of 50 and a cap of 120, the checks fall on iterations 1, 50, 100 and 120. An
// interval of 0 leaves the first and the last, and the test before the modulo avoids dividing by
// it.
bool is_check_iteration(uint32_t iteration, uint32_t interval, uint32_t max_iter) {
    return iteration == 1 || (interval > 0 && iteration % interval == 0) || iteration == max_iter;
}

// Unset means on. An empty value, "0" and "false" in any letter case turn it off, and other text,
// even "no", leaves it on.
bool iso_enabled(const char* v) {
    if (!v) return true;
    std::string s(v);
    return !(s.empty() || s == "0" || to_lower_ascii(s) == "false");
}

// ---------------------------------------------------------------- memory guard

uint64_t tree_node_limit(std::optional<uint64_t> free_bytes) {
    // An unknown amount of free memory is treated as 12 GiB, as in memory_guard. With 8 GiB free,
    // 85% divided by 64 bytes allows 114,085,068 nodes. The result is at least 1.
    double free_gib = free_bytes ? double(*free_bytes) / kGiB : 12.0;
    return std::max<uint64_t>(sat_u64(free_gib * kGiB * 0.85) / 64, 1);
}

// Makes two passes: a flat one for the totals, and a walk from the root for the split by street,
// since a node's street is derived from the chance nodes above it. An entry is one action for one
// hand of the acting player, so a decision with 3 actions and 200 live hands adds 600.
MemoryFigures measure_memory(const gto::Tree& tree, uint64_t oop_live, uint64_t ip_live) {
    MemoryFigures f;
    f.oop_live = oop_live;
    f.ip_live = ip_live;
    f.nodes = tree.nodes.size();
    uint64_t chance_nodes = 0;
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        const auto& n = tree.nodes[i];
        if (n.kind == gto::NodeKind::Decision) {
            uint64_t live = n.player == gto::Player::Oop ? oop_live : ip_live;
            f.decision_entries = sat_add(f.decision_entries, sat_mul(tree.actions(i).size(), live));
        } else if (n.kind == gto::NodeKind::Chance) {
            ++chance_nodes;
        }
    }
    // Chance nodes are priced with one value per hand of both players.
    f.chance_entries = sat_mul(chance_nodes, sat_add(oop_live, ip_live));
    // Street of each node from a depth-first walk: chance nodes move to the next street.
    if (!tree.nodes.empty()) {
        // The root starts as street 0, the flop. An explicit stack replaces recursion, so a deep
        // tree cannot exhaust the thread's stack.
        std::vector<std::pair<uint32_t, int>> stack{{0u, 0}};
        while (!stack.empty()) {
            auto [i, street] = stack.back();
            stack.pop_back();
            const auto& n = tree.nodes[i];
            // Clamped so that the per-street arrays are not indexed past 2, while the unclamped
            // street is what gets passed on to the children.
            int st = std::min(street, 2);
            int next = street;
            if (n.kind == gto::NodeKind::Decision) {
                uint64_t live = n.player == gto::Player::Oop ? oop_live : ip_live;
                f.street_decision_nodes[st] += 1;
                f.street_entries[st] = sat_add(f.street_entries[st], sat_mul(tree.actions(i).size(), live));
                f.street_actions[st] += tree.actions(i).size();
            } else if (n.kind == gto::NodeKind::Chance) {
                next = street + 1;
            }
            // Children of a chance node inherit the next street, those of other nodes the same
            // one.
            for (auto c : tree.children(i)) stack.push_back({uint32_t(c), next});
        }
    }
    return f;
}

// Prices two row stores, regrets and strategy sums, at 2 or 4 bytes per value, and chance entries
// at 4 bytes either way. A quarter is added on top, then 64 bytes per node. One million decision
// entries, 1,000 nodes and no chance entries give 10,064,000 bytes in full precision and 5,064,000
// in 16-bit.
uint64_t estimate_bytes(const MemoryFigures& f, bool compress) {
    uint64_t bpv = compress ? 2 : 4;
    uint64_t rows = sat_add(sat_mul(sat_mul(f.decision_entries, 2), bpv), sat_mul(f.chance_entries, 4));
    return sat_add(sat_u64(double(rows) * 1.25), sat_mul(64, f.nodes));
}

uint64_t estimate_bucketed_bytes(const MemoryFigures& f, uint64_t b) {
    // River rows are priced by bucket instead of by hand, with one extra slot per action: 1,000
    // river actions at 100 buckets make 101,000 entries. Flop and turn keep their full entry
    // counts.
    uint64_t entries = sat_add(sat_add(f.street_entries[0], f.street_entries[1]), sat_mul(sat_add(b, 1), f.street_actions[2]));
    // The factor 4 is two stores at 2 bytes, because a bucketed solve runs in 16-bit.
    uint64_t rows = sat_add(sat_mul(entries, 4), sat_mul(f.chance_entries, 4));
    return sat_add(sat_u64(double(rows) * 1.25), sat_mul(64, f.nodes));
}

// Tries the settings as given, then 16-bit, then river buckets, and refuses when no permitted step
// fits. It prints and sends nothing itself: messages are collected in the decision, and run_solve
// passes them on. That keeps the choice dependent on the arguments alone.
GuardDecision memory_guard(const MemoryFigures& f, bool compress, bool allow_compress, bool allow_bucket,
                           std::optional<uint64_t> free_bytes_opt) {
    GuardDecision d;
    double free_gib = free_bytes_opt ? double(*free_bytes_opt) / kGiB : 12.0;
    uint64_t free_bytes = sat_u64(free_gib * kGiB);
    uint64_t budget = sat_u64(double(free_bytes) * 0.85);
    double budget_gib = free_gib * 0.85;
    uint64_t est = estimate_bytes(f, compress);
    uint64_t est16 = estimate_bytes(f, true);
    auto gib = [](uint64_t b) { return double(b) / kGiB; };
    auto fits = [&](uint64_t b) { return b <= budget; };

    d.stderr_lines.push_back(fmt::format(
        "[mem-guard] est.peak {:.1f} GiB{} vs {:.1f} GiB free (budget {:.1f} GiB @ {:.0f}%); tree {} nodes, oop_live {}, ip_live {}\n",
        gib(est), compress ? " (16-bit)" : "", free_gib, budget_gib, 85.0, f.nodes, f.oop_live, f.ip_live));

    uint64_t bpv = compress ? 2 : 4;
    auto street_gib = [&](int s) { return double(sat_mul(sat_mul(f.street_entries[s], 2), bpv)) / kGiB; };
    double river_share = pct(f.street_entries[2], f.decision_entries);
    d.log_lines.push_back(fmt::format(
        "[mem-street] flop {} nodes {:.2f} GiB | turn {} nodes {:.2f} GiB | river {} nodes {:.2f} GiB ({:.0f}% of decision RAM)",
        f.street_decision_nodes[0], street_gib(0), f.street_decision_nodes[1], street_gib(1), f.street_decision_nodes[2],
        street_gib(2), river_share));
    double all_gib = double(sat_mul(sat_mul(f.decision_entries, 2), bpv)) / kGiB;
    // These three lines are for the log and have no part in the decision, which goes by
    // estimate_bucketed_bytes and the list below.
    for (uint64_t b : {100, 200, 400}) {
        uint64_t e = sat_add(sat_add(f.street_entries[0], f.street_entries[1]), sat_mul(b, f.street_actions[2]));
        d.log_lines.push_back(fmt::format("[mem-street]   river-bucketed @ {:>3}: decision RAM {:.2f} GiB (vs {:.2f} GiB now)", b,
                                          double(sat_mul(sat_mul(e, 2), bpv)) / kGiB, all_gib));
    }

    // Sorted from fine to coarse, so the first count that fits is also the one that keeps the most
    // river detail.
    static constexpr uint64_t kBuckets[] = {400, 300, 250, 200, 150, 125, 100, 75, 50};
    // Lets a refusal recommend the bucket fallback only when at least one count would fit the
    // budget.
    auto some_bucket_fits = [&] {
        for (uint64_t b : kBuckets)
            if (fits(estimate_bucketed_bytes(f, b))) return true;
        return false;
    };
    // The quoted need is the estimate for the precision that was asked for, not for the 16-bit
    // alternative. A tip, when there is one, goes ahead of the general advice.
    auto refuse = [&](std::string tip) {
        d.kind = GuardDecision::Kind::Refuse;
        d.refusal = fmt::format(
            "Not enough memory to solve this spot.\n\nIt would need about {:.0f} GB of RAM{}, but only ~{:.0f} GB is free right now "
            "(the rest of the system needs some too). Solving anyway would spill onto swap or trigger the out-of-memory killer, so "
            "it was stopped before it started — no solve was run.\n\n{}To make it fit: lower the effective stack, use fewer "
            "bet/raise sizes, or reduce the max raises per street (a deep stack with many raises is what blows up the tree). "
            "Closing other apps frees more RAM as well.",
            gib(est), compress ? " (with 16-bit compression)" : "", free_gib, tip);
    };
    const std::string bucket_tip =
        "Tip: turning on \"Low-memory fallback\" (under \"16-bit compress\") lets spots this size solve anyway — river hands of "
        "similar strength share a strategy; flop/turn keep full detail and showdowns stay exact.\n\n";
    auto bucket_search = [&] {
        for (uint64_t b : kBuckets) {
            uint64_t eb = estimate_bucketed_bytes(f, b);
            if (!fits(eb)) continue;
            d.kind = GuardDecision::Kind::Buckets;
            d.buckets = b;
            d.stderr_lines.push_back(fmt::format(
                "[mem-guard] doesn't fit even 16-bit ({:.1f} GiB > budget {:.1f} GiB) — falling back to river bucketing @ {} (~{:.1f} "
                "GiB) for this board\n",
                gib(est16), budget_gib, b, gib(eb)));
            d.log_lines.push_back(fmt::format("[mem-guard] river-bucket fallback: B={} (~{:.1f} GiB est. peak, 16-bit)", b, gib(eb)));
            d.status.push_back(fmt::format("Very low memory — solving with river bucketing @ {} (16-bit, ~{:.0f} GB; river hands of "
                                           "similar strength share a strategy)…",
                                           b, gib(eb)));
            return;
        }
        // No bucket tip here: the fallback is already switched on, and even its smallest count did
        // not fit.
        refuse("");
    };

    // Returns with the decision's default kind, which run_solve must treat as nothing to change.
    if (fits(est)) return d;
    // Suppose full precision needs 20 GiB and 16-bit needs 10. With 16 GiB free the budget is
    // 13.6, so 16-bit is chosen. With 10 GiB free it is 8.5, so the choice passes to buckets or a
    // refusal.
    if (!compress && allow_compress) {
        if (fits(est16)) {
            d.kind = GuardDecision::Kind::Compress;
            d.stderr_lines.push_back(fmt::format(
                "[mem-guard] full precision needs {:.1f} GiB (> budget {:.1f} GiB) — falling back to 16-bit (~{:.1f} GiB) for this board\n",
                gib(est), budget_gib, gib(est16)));
            d.status.push_back(fmt::format("Low memory — using 16-bit compression for this board (~{:.0f} GB)…", gib(est16)));
        } else if (allow_bucket) {
            bucket_search();
        } else {
            refuse(some_bucket_fits() ? bucket_tip : "");
        }
        return d;
    }
    // When 16-bit would fit but is not allowed, the solve is refused with that tip, even if
    // buckets are allowed. The user is pointed to the option that keeps river hands separate.
    if (!compress && !allow_compress && fits(est16)) {
        refuse(fmt::format("Tip: turning on \"16-bit compress\" (in Bet Sizing) would roughly halve this to ~{:.0f} GB, which fits — "
                           "try that first (a little slower, same solution).\n\n",
                           gib(est16)));
        return d;
    }
    // Reached when the solve already runs in 16-bit, or when 16-bit is not allowed and would not
    // fit either.
    if (allow_bucket) {
        bucket_search();
        return d;
    }
    refuse(some_bucket_fits() ? bucket_tip : "");
    return d;
}

// ---------------------------------------------------------------- thread and handle

std::optional<gto::Solver> take_solve_outcome(OutcomeSlot& slot) {
    // The solver thread fills the slot under the same mutex, so the owner sees either no solver or
    // a complete one.
    std::lock_guard lk(slot.mu);
    std::optional<gto::Solver> out = std::move(slot.game);
    // Moving out of an optional leaves it engaged with a moved-from value. The reset is what makes
    // a second call return nothing.
    slot.game.reset();
    return out;
}

// Does not block: it empties the channel and keeps the newest event alone, so a slow reader skips
// intermediate progress. The returned event is the previous one when nothing new has arrived.
SolverEvent drain_solver_events(SolveHandle& h) {
    SolverEvent ev;
    for (;;) {
        auto st = h.events.try_recv(ev);
        if (st == RecvStatus::Value) {
            h.latest = std::move(ev);
            continue;
        }
        // Every sender is gone: a solve that ended without a final event is reported, so
        // no owner waits forever on a thread that died.
        if (st == RecvStatus::Closed && !h.latest.is<SolverEvent::Finished>() && !h.latest.is<SolverEvent::Error>())
            h.latest = SolverEvent{SolverEvent::Error{"The solver stopped unexpectedly without producing a result."}};
        break;
    }
    return h.latest;
}

// Works like drain_solver_events but hands back every event in order of arrival, for callers that
// must not miss a status line.
std::vector<SolverEvent> drain_all_solver_events(SolveHandle& h) {
    std::vector<SolverEvent> out;
    SolverEvent ev;
    for (;;) {
        auto st = h.events.try_recv(ev);
        if (st == RecvStatus::Value) {
            h.latest = ev;
            out.push_back(std::move(ev));
            continue;
        }
        // Storing the error in latest also makes this condition false from then on, so the made-up
        // error is reported once and not on each later call.
        if (st == RecvStatus::Closed && !h.latest.is<SolverEvent::Finished>() && !h.latest.is<SolverEvent::Error>()) {
            h.latest = SolverEvent{SolverEvent::Error{"The solver stopped unexpectedly without producing a result."}};
            out.push_back(h.latest);
        }
        return out;
    }
}

namespace {

// Takes its arguments by value because the thread is detached and outlives the caller's frame. The
// shared pointers keep the cancel flag and the outcome slot alive even if the owner drops its
// handle first.
void run_solver_thread(SolverInput input, Channel<SolverEvent>::Sender tx, std::shared_ptr<std::atomic<bool>> cancel,
                       std::shared_ptr<OutcomeSlot> outcome, SolveEnvironment env) {
    size_t workers = input.cores == 0 ? 1 : input.cores;
    // A pool that cannot start is its own error, told apart from a failure of the solve.
    std::optional<tbb::task_arena> arena;
    try {
        // One slot is reserved for this thread, so the total of threads at work, this one
        // included, matches the requested cores. The size is clamped because the arena takes an
        // int.
        arena.emplace(int(std::min<size_t>(workers, size_t(std::numeric_limits<int>::max()))), 1);
        arena->initialize();
    } catch (const std::exception& e) {
        tx.send(SolverEvent{SolverEvent::Error{fmt::format("could not build solver thread pool ({} cores): {}", workers, e.what())}});
        return;
    }
    try {
        // Declared inside the try block, so the observer is gone before the arena it watches is
        // destroyed.
        SolverWorkerNames names(*arena);
        // An exception thrown inside the arena comes back out of execute on this thread, where the
        // handlers below turn it into an Error event.
        arena->execute([&] { run_solve(std::move(input), tx, *cancel, *outcome, env); });
    } catch (const Panic& p) {
        log_panic(p.what());
        tx.send(SolverEvent{SolverEvent::Error{fmt::format("The solver failed: {}", p.what())}});
    } catch (const std::exception& e) {
        tx.send(SolverEvent{SolverEvent::Error{fmt::format("The solver failed: {}", e.what())}});
    } catch (...) {
        tx.send(SolverEvent{SolverEvent::Error{"The solver failed with an unknown error."}});
    }
}

}  // namespace

Result<SolveHandle> spawn_solve(SolverInput input) { return spawn_solve(std::move(input), SolveEnvironment{}); }

// Returns as soon as the thread exists, so faults in the input arrive later as events. The error
// returned here covers only a thread that could not be started.
Result<SolveHandle> spawn_solve(SolverInput input, const SolveEnvironment& env) {
    auto [tx, rx] = Channel<SolverEvent>::make();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<OutcomeSlot>();
    try {
        // std::thread copies its arguments, so env may be a temporary of the caller, as it is in
        // the overload above.
        std::thread t(run_solver_thread, std::move(input), std::move(tx), cancel, outcome, env);
        t.detach();
    } catch (const std::system_error& e) {
        return err("could not start the solver thread: {}", e.what());
    }
    SolveHandle h{std::move(rx), SolverEvent{}, Clock::now(), cancel, outcome};
    return h;
}

// ---------------------------------------------------------------- the driver

namespace {

struct CheckResult {
    // NaN marks a result without a measured value; the loop's isfinite test keeps it from counting
    // as converged.
    float exploit = std::numeric_limits<float>::quiet_NaN();
    float br_oop = 0, br_ip = 0, sig_oop = 0, sig_ip = 0;
};

CheckResult best_response_check(gto::Solver& s) {
    auto e = gto::compute_exploitability(s);
    return {e.percent, e.br_oop, e.br_ip, e.value_oop, e.value_ip};
}

// One card solve at a time: the flag is held from set-up to the end of the card's work and
// released on every way out (the destructor covers early returns).
std::atomic<bool> g_gpu_busy{false};
struct GpuBusyHold {
    bool held = false;
    // exchange hands back the old value, so of several solves asking at once exactly one sees
    // false and gets the card. A failed attempt leaves held false, and its destructor then does
    // not clear another solve's flag.
    bool take() { return held = !g_gpu_busy.exchange(true); }
    void release() {
        // Can be called repeatedly: once held is false, later calls, including the one from the
        // destructor, do nothing.
        if (held) g_gpu_busy.store(false);
        held = false;
    }
    ~GpuBusyHold() { release(); }
};

// A restart on the processor: the card's progress is dropped, both stores are rebuilt zeroed
// (16-bit when the strategy sums are), and the schedule starts over.
void restart_rows(gto::Solver& s) {
    const std::vector<uint64_t> lens = gto::gpu::compute_row_lengths(s);
    // The kind is read before both stores are replaced below, since it decides which type they are
    // rebuilt as.
    const bool half = s.strategy_sum.kind() == gto::StoreKind::F16;
    // One offset list for both, the sums player by player as from_live lays them out.
    const gto::RowOffsets offsets(gto::row_offsets(lens, half ? "HalfRegrets" : "ConcurrentRegrets", half ? "f16" : "f32"));
    std::vector<uint32_t> starts = gto::strategy_row_starts(s.tree, offsets);
    if (half) {
        s.regrets = gto::HalfRegrets(offsets);
        s.strategy_sum = gto::HalfRegrets(offsets, std::move(starts));
    } else {
        s.regrets = gto::ConcurrentRegrets(offsets);
        s.strategy_sum = gto::ConcurrentRegrets(offsets, std::move(starts));
    }
    // Budget and algorithm are choices of this solve and are carried over. The assignment goes
    // through a reference to the base part, so the tree, hands and board in the solver are left as
    // they are.
    gto::DiscountState fresh;
    fresh.budget = s.budget;
    fresh.cfr_algo = s.cfr_algo;
    static_cast<gto::DiscountState&>(s) = fresh;
}

// Collects a whole report in one string and prints it in one go. The result comes from the caller,
// so a card's values and the processor's are shown in the same form.
void write_check_lines(gto::Solver& s, const CheckResult& r, uint32_t iteration, float target, double check_secs,
                       Clock::time_point solve_start, bool processor_lines = true) {
    std::string out;
    out += fmt::format("[solver] iter {} BR check: exploit={:.4f}% (target={:.4f}%) — took {}\n", iteration, r.exploit, target,
                       format_elapsed(check_secs));
    double wall = std::chrono::duration<double>(Clock::now() - solve_start).count();
    // The iteration count is raised to at least 1 so that the average has no division by zero.
    out += fmt::format("[solver]   wall-clock so far: {}m {:04.1f}s  (avg {:.2f}s/iter over {} iters)\n", uint64_t(wall / 60.0),
                       std::fmod(wall, 60.0), wall / double(std::max<uint32_t>(iteration, 1)), iteration);
    out += fmt::format("[solver]   σ:  oop={:8.1f} ip={:8.1f} sum={:8.1f}   (starting_pot={})\n", r.sig_oop, r.sig_ip,
                       r.sig_oop + r.sig_ip, s.tree.starting_pot);
    out += fmt::format("[solver]   BR: oop={:8.1f} ip={:8.1f} sum={:8.1f}   gap=(BR-σ): oop={:+.1f} ip={:+.1f}\n", r.br_oop, r.br_ip,
                       r.br_oop + r.br_ip, r.br_oop - r.sig_oop, r.br_ip - r.sig_ip);
    // The tree-wide samples read the solver's rows, which stay on the card during a card solve.
    if (!processor_lines) {
        eprint(out);
        return;
    }

    // Tree-wide convergence sample: about 200 decision nodes whatever the tree's size.
    size_t n = s.tree.nodes.size();
    // Strides over nodes of all kinds and skips those that are not decisions. With 50,000 nodes
    // the step is 250 and 200 nodes are visited; below 400 nodes the step is 1 and the whole tree
    // is read.
    size_t step = std::max<size_t>(n / 200, 1);
    size_t sampled = 0, rows = 0, converged = 0, uniformish = 0;
    double div_sum = 0;
    float min_abs = std::numeric_limits<float>::infinity(), max_abs = 0;
    for (size_t i = 0; i < n; i += step) {
        const auto& node = s.tree.nodes[i];
        if (node.kind != gto::NodeKind::Decision) continue;
        ++sampled;
        size_t a = s.tree.actions(i).size();
        size_t width = gto::decision_row_width(s, i);
        auto sums = gto::read_node(s.strategy_sum, i);
        if (sums.size() < a * width) continue;  // a row-less single-action node
        for (size_t h = 0; h < width && a > 0; ++h) {
            ++rows;
            double tot = 0;
            // A node's row is laid out action by action, with the hands side by side, so hand h of
            // action k sits at k * width + h.
            for (size_t k = 0; k < a; ++k) tot += sums[k * width + h];
            // A hand without any accumulated strategy counts as uniform. It adds nothing to the
            // divergence sum but is still in the row count.
            if (!(tot > 0)) {
                ++uniformish;
                continue;
            }
            double dmax = 0;
            // Measures the largest distance of an action's share from an even split. With two
            // actions, shares of 0.95 and 0.05 give 0.45, counted as converged; 0.52 and 0.48 give
            // 0.02, counted as uniformish. Values from 0.05 to 0.4 fall in neither group.
            for (size_t k = 0; k < a; ++k) dmax = std::max(dmax, std::fabs(sums[k * width + h] / tot - 1.0 / double(a)));
            div_sum += dmax;
            if (dmax > 0.4) ++converged;
            if (dmax < 0.05) ++uniformish;
        }
        auto reg = gto::read_node(s.regrets, i);
        float m = 0;
        for (float v : reg) m = std::max(m, std::fabs(v));
        min_abs = std::min(min_abs, m);
        max_abs = std::max(max_abs, m);
    }
    // Keeps the averages defined when the sample held no usable row.
    size_t rdiv = std::max<size_t>(rows, 1);
    out += fmt::format(
        "[solver]   tree-wide: sampled {} decision nodes ({} combo-rows) — avg_max_div={:.3f}  converged_rows={:.1f}%  "
        "uniformish_rows={:.1f}%\n",
        sampled, rows, div_sum / double(rdiv), double(converged) * 100.0 / double(rdiv), double(uniformish) * 100.0 / double(rdiv));
    out += fmt::format("[solver]   tree-wide: regret magnitudes — node_max_abs in [{:.0f}, {:.0f}]\n", min_abs, max_abs);
    // Reports the first decision node that has a full row and then stops at the break.
    for (size_t i = 0; i < n; ++i) {
        if (s.tree.nodes[i].kind != gto::NodeKind::Decision) continue;
        size_t a = s.tree.actions(i).size();
        size_t width = gto::decision_row_width(s, i);
        auto sums = gto::read_node(s.strategy_sum, i);
        if (sums.size() < a * width) continue;  // a row-less single-action node
        double mx = 0, sum = 0;
        size_t count = 0;
        for (size_t h = 0; h < width; ++h) {
            double tot = 0;
            for (size_t k = 0; k < a; ++k) tot += sums[k * width + h];
            for (size_t k = 0; k < a; ++k) {
                // A hand without strategy weight is given equal shares, which makes its divergence
                // 0.
                double share = tot > 0 ? sums[k * width + h] / tot : 1.0 / double(a);
                double dv = std::fabs(share - 1.0 / double(a));
                mx = std::max(mx, dv);
                sum += dv;
                ++count;
            }
        }
        out += fmt::format("[solver]   root only (node {}): max_div={:.4f}  avg_div={:.4f}  (uniform={:.4f})\n", i, mx,
                           count == 0 ? 0.0 : sum / double(count), 1.0 / double(a));
        break;
    }
    eprint(out);
}

}  // namespace

// A refusal sends one Error event and returns. A cancel is not an error: the loop ends, and the
// solver as it stands is finished, stored and reported like a completed one. The flag is read
// between steps, so a running iteration or card batch is completed first.
void run_solve(SolverInput input, Channel<SolverEvent>::Sender tx, const std::atomic<bool>& cancel, OutcomeSlot& outcome,
               const SolveEnvironment& env) {
    const auto solve_start = Clock::now();
    const auto& cfg = input.config;
    eprint(fmt::format("[solver-input] flop bytes: [{}, {}, {}]\n", input.flop[0], input.flop[1], input.flop[2]));
    eprint(fmt::format("[solver-input] starting_pot={} effective_stack={} max_iter={} target_exploit_pct={}\n", cfg.starting_pot,
                       cfg.effective_stack, cfg.max_iterations, shortest_f32_plain(cfg.target_exploit_pct)));

    // A flop from a file or a caller may hold anything: refuse it before the engine sees it.
    {
        bool bad = false;
        for (int i = 0; i < 3; ++i) {
            if (input.flop[i] >= 52) bad = true;
            for (int j = 0; j < i; ++j)
                if (input.flop[i] == input.flop[j]) bad = true;
        }
        if (bad) {
            tx.send(SolverEvent{SolverEvent::Error{fmt::format("invalid flop [{}, {}, {}]: cards must be distinct and below 52",
                                                               input.flop[0], input.flop[1], input.flop[2])}});
            return;
        }
    }

    if (auto st = validate_spot_chips(cfg); !st.ok()) return tx.send(SolverEvent{SolverEvent::Error{st.error()}});
    // A starting value: the memory guard or the test variable below can still switch 16-bit on.
    bool compress = cfg.use_compression;
    uint64_t river_buckets = 0;

    // Ranges. A range left without a hand once the flop's cards are removed is as empty as
    // an unpainted one: solving it would "converge" at 0 % on nothing. Likewise a spot in
    // which every hand pair shares a card has no deal to solve.
    auto oop_all = collect_weighted_combos(input.oop_range);
    auto ip_all = collect_weighted_combos(input.ip_range);
    std::vector<poker_eval::Card> board(input.flop.begin(), input.flop.end());
    auto oop = gto::filter_combos_by_board(oop_all, board);
    auto ip = gto::filter_combos_by_board(ip_all, board);
    if (oop.empty()) {
        tx.send(SolverEvent{SolverEvent::Error{"OOP range is empty — paint some combos first."}});
        return;
    }
    if (ip.empty()) {
        tx.send(SolverEvent{SolverEvent::Error{"IP range is empty — paint some combos first."}});
        return;
    }
    // The negated comparison also refuses a NaN weight.
    if (!(gto::compatible_pair_weight(oop, ip) > 0.0)) {
        tx.send(SolverEvent{SolverEvent::Error{
            "No OOP hand can meet an IP hand: every pair shares a card — widen one of the ranges."}});
        return;
    }

    // Tree build. The node limit keeps an oversized tree from exhausting memory before the
    // guard below can refuse it: 64 bytes per node must fit the budget. Suit isomorphism
    // needs ranges that suit swaps map onto themselves; otherwise the plain tree is exact.
    auto build_cfg = build_tree_config(input);
    bool iso = iso_enabled(std::getenv("USE_ISO"));
    // Judged on the hands left after the board's cards are removed, because those are the hands
    // the tree will be solved for.
    if (iso && !gto::ranges_suit_symmetric(board, oop, ip)) {
        eprint("[tree-build] iso off: ranges are not suit-symmetric\n");
        write_log_line("[tree-build] iso off: ranges are not suit-symmetric");
        iso = false;
    }
    send(tx, {iso ? "Building game tree (iso)…" : "Building game tree…"});
    // Read once and used for both the node limit and the guard, so the two do not judge by
    // different amounts of free memory.
    auto avail = env.memory->available_bytes();
    build_cfg.max_nodes = tree_node_limit(avail);
    auto t0 = Clock::now();
    auto tree_r = iso ? gto::build_tree_iso(build_cfg, input.flop) : gto::build_tree(build_cfg, input.flop);
    if (!tree_r.ok()) {
        tx.send(SolverEvent{SolverEvent::Error{tree_r.error()}});
        return;
    }
    gto::Tree tree = std::move(tree_r).value();
    eprint(fmt::format("[tree-build] iso={} -> {} nodes in {:.2f}s\n", iso, tree.nodes.size(),
                       std::chrono::duration<double>(Clock::now() - t0).count()));

    // Taken now because the tree and both hand lists are moved into the solver further down.
    auto figures = measure_memory(tree, oop.size(), ip.size());
    auto guard = memory_guard(figures, compress, input.allow_compress_fallback, input.allow_bucket_fallback, avail);
    // Printed before the decision is acted on, so the figures are on record for a refused solve as
    // well.
    for (const auto& l : guard.stderr_lines) eprint(l);
    for (const auto& l : guard.log_lines) write_log_line(l);
    for (const auto& st : guard.status) send(tx, {st});
    switch (guard.kind) {
        case GuardDecision::Kind::Fits: break;
        case GuardDecision::Kind::Compress: compress = true; break;
        case GuardDecision::Kind::Buckets:
            // The bucket estimate assumes 2-byte values, so 16-bit storage has to go along with
            // it.
            compress = true;
            river_buckets = guard.buckets;
            break;
        case GuardDecision::Kind::Refuse: tx.send(SolverEvent{SolverEvent::Error{guard.refusal}}); return;
    }

    send(tx, {"Precomputing showdowns (parallel)…"});
    poker_eval::HandEvaluatorHandle evaluator = poker_eval::build_seven_eval_tables();
    // Applied after the memory guard and not checked against it again. The value replaces the
    // guard's bucket count, and 16-bit is switched on even when it is 0.
    if (auto tb = parse_plus_u64(std::getenv("NORVIK_TEST_RIVER_BUCKETS"))) {
        river_buckets = *tb;
        compress = true;
    }
    // The tree and the hand lists are moved away here; later code reads them through the solver.
    auto solver_r = gto::from_live(std::move(tree), board, std::move(oop), std::move(ip), evaluator, compress, river_buckets, true);
    // The tables serve the showdown precompute only: from_live lets go of them before it
    // faults in the row stores.
    if (!solver_r.ok()) {
        tx.send(SolverEvent{SolverEvent::Error{solver_r.error()}});
        return;
    }
    gto::Solver solver = std::move(solver_r).value();
    solver.cfr_algo = input.algorithm == Algorithm::HsDcfr15 ? "hstuned" : "";
    solver.budget = cfg.max_iterations;
    eprint(fmt::format("[solver-input] algorithm={} (engine=\"{}\", budget={})\n",
                       input.algorithm == Algorithm::HsDcfr15 ? "HS-DCFR (tuned — fewer iterations)" : "DCFR (legacy, fixed α/β/γ)",
                       solver.cfr_algo, solver.budget));

    // Device choice: Cpu solves here; Gpu, and Auto on a big tree with a dedicated card,
    // try the card and fall back to the processor with the reason.
    SolveBackend backend = SolveBackend::cpu();
    std::optional<gto::gpu::GpuSolver> gpu;
    GpuBusyHold busy;
    // The card is considered only when the loop step is of the Dcfr kind; chance sampling stays on
    // the processor whatever device was chosen.
    if (gto::read_loop_step().kind == gto::IterationKind::Dcfr && input.device != SolverDevice::Cpu) {
        send(tx, {"Setting up the GPU…"});
        std::optional<std::string> reason;
        if (input.device == SolverDevice::Auto) {
            // Auto asks whether a card is worth trying at all before anything else.
            if (solver.tree.size() < env.small_tree_nodes) {
                reason = "small tree";
            } else {
                const auto probe = gto::gpu::run_guarded([] { return gto::gpu::probe_gpu(); });
                if (!probe.ok())
                    reason = probe.error().display();
                else if (!probe->discrete)
                    reason = fmt::format("{} is not a dedicated graphics card", probe->name);
            }
        }
        // The flag is taken only when nothing has ruled the card out yet, and before any set-up
        // work begins.
        if (!reason && !busy.take()) reason = "the GPU is busy with another solve";
        if (!reason) {
            // A failure to set up the card, thrown or returned, becomes a reason for the fallback
            // instead of ending the solve.
            try {
                auto made = gto::gpu::GpuSolver::create(solver);
                if (made.ok())
                    gpu.emplace(std::move(made).value());
                else
                    reason = made.error().display();
            } catch (...) {
                reason = gto::gpu::kSetupPanicReason;
            }
            // Given back at once when set-up failed; otherwise other solves would be kept off the
            // card for the whole length of this processor solve.
            if (!gpu) busy.release();
        }
        if (gpu) {
            write_log_line(fmt::format("[gpu] solving on {} ({}) — {:.1f} GB video memory, {} chunk(s){}", gpu->probe().name,
                                       gpu->probe().backend, double(gpu->planned_bytes()) / 1e9, gpu->chunk_count(),
                                       gpu->streams_from_host() ? ", streaming the tree from system RAM" : ""));
            // From here on the current strategy lives on the card, and the solver's own rows are
            // not up to date until read_back_strategy has run.
            gpu->take_host_buffers(solver);
            release_free_memory();
            backend = {SolveBackend::Kind::Gpu, nullptr};
        } else {
            write_log_line(fmt::format("[gpu] not used for this solve ({}) — solving on the CPU", *reason));
            // The reason is set on every path that leaves gpu empty, so reading it here is valid.
            backend = {SolveBackend::Kind::CpuFallback, std::make_shared<const std::string>(*reason)};
        }
    }

    // Iteration loop.
    const uint32_t max_iter = cfg.max_iterations;
    const float target = cfg.target_exploit_pct;
    // Raised to at least 1 because the batch arithmetic below divides by it. Without a setting it
    // is 250 for chance sampling and 50 otherwise.
    uint32_t interval = input.br_interval ? std::max<uint32_t>(*input.br_interval, 1)
                        : (gto::read_loop_step().kind == gto::IterationKind::ChanceSampling ? 250 : 50);
    uint32_t iteration = 0;
    float exploit = std::numeric_limits<float>::quiet_NaN();
    uint32_t checked_at = 0;
    // Starts at 1 so that the first batches are short until a step has been timed.
    uint32_t batch_cap = 1;
    uint32_t synced_iteration = 0;  // when the card's strategy sums were last brought back
    std::optional<CheckResult> card_check;
    double card_check_secs = 0.0;
    const std::optional<uint64_t> fail_at = parse_plus_u64(std::getenv("NORVIK_GPU_TEST_FAIL_AT"));
    // Sent before the first iteration, so the owner learns the chosen backend and the cap at once;
    // the exploitability is still NaN.
    tx.send(SolverEvent{SolverEvent::Progress{backend, 0, max_iter, exploit, checked_at}});
    // Relaxed order is enough because the flag only asks for a stop and publishes no other data.
    while (iteration < max_iter && !cancel.load(std::memory_order_relaxed)) {
        if (env.before_iteration) env.before_iteration(iteration);
        const gto::LoopStep step = gto::read_loop_step();
        if (step.kind == gto::IterationKind::ChanceSampling) {
            if (river_buckets > 0 || solver.bucket_target > 0) {
                tx.send(SolverEvent{SolverEvent::Error{"river-bucketed solver does not support the MCCFR path"}});
                return;
            }
            // This path advances the solver's own counter by hand, and the loop's counter is
            // advanced separately below.
            gto::mccfr_traverse(solver);
            solver.iteration += 1;
        } else if (gpu) {
            // Batches end at the next check; their size follows the measured step time.
            uint32_t n = iteration == 0 ? 1 : std::min((iteration / interval + 1) * interval, max_iter) - iteration;
            // From iteration 50 with an interval of 50, the next check is 50 steps away; a cap of
            // 16 cuts the batch to 16. The first batch is 1 because iteration 1 is itself a check.
            n = std::max<uint32_t>(std::min(n, batch_cap), 1);
            const auto t0 = Clock::now();
            gto::gpu::GpuStatus st = gto::gpu::run_guarded([&]() -> gto::gpu::GpuStatus { return gpu->run_iterations(solver, n); });
            // Test hook: once the batch reaches the given iteration, its success is replaced by an
            // error, which leads into the restart below.
            if (st.ok() && fail_at && iteration + n >= *fail_at) st = gto::gpu::GpuError::other("simulated failure (test hook)");
            // Checks are valued on the card; the last one also brings the strategy sums home.
            if (st.ok() && is_check_iteration(iteration + n, interval, max_iter)) {
                st = gto::gpu::run_guarded([&]() -> gto::gpu::GpuStatus {
                    const auto c0 = Clock::now();
                    auto v = gpu->exploitability_values();
                    card_check_secs = std::chrono::duration<double>(Clock::now() - c0).count();
                    if (!v) return std::move(v).take_error();
                    // At least 1 so that the division below is defined.
                    const float pot = float(std::max<int32_t>(solver.tree.starting_pot, 1));
                    CheckResult c;
                    c.br_oop = v->br_oop, c.br_ip = v->br_ip, c.sig_oop = v->value_oop, c.sig_ip = v->value_ip;
                    // The gap between best responses and current values, in percent of the pot.
                    // Best responses of 60 and 50 against values of 55 and 45 in a pot of 100 give
                    // 10%.
                    c.exploit = ((c.br_oop + c.br_ip) - (c.sig_oop + c.sig_ip)) / pot * 100.0f;
                    card_check = c;
                    // The loop counter has not been advanced yet, so iteration + n is the number
                    // just reached. A solve that stops before the cap reads its strategy back
                    // after the loop instead.
                    if (iteration + n == max_iter) {
                        gpu->release_host_regrets();
                        if (auto r = gpu->read_back_strategy(solver); !r) return r;
                        synced_iteration = iteration + n;
                    }
                    return {};
                });
            }
            if (!st.ok()) {
                const std::string text = st.error().display();
                write_log_line(fmt::format("[gpu] {} at iter {} — restarting this solve on the CPU", text, iteration));
                send(tx, {"GPU error — restarting this solve on the CPU…"});
                // The card solver is destroyed before the flag is given up, so another solve
                // cannot claim the card while this one still occupies it.
                gpu.reset();
                busy.release();
                // Composed before the counter is set back, since it names the iteration at which
                // the card failed.
                const std::string reason = fmt::format("GPU error at iteration {}: {}", iteration, text);
                backend = {SolveBackend::Kind::CpuFallback, std::make_shared<const std::string>(reason)};
                restart_rows(solver);
                synced_iteration = 0;
                card_check.reset();
                // The processor cannot continue from the card's state, so the counter, the
                // exploitability and the last check all return to their starting values. The
                // continue skips the increment below, and the first processor step is iteration 1
                // again.
                iteration = 0;
                exploit = std::numeric_limits<float>::quiet_NaN();
                checked_at = 0;
                tx.send(SolverEvent{SolverEvent::Progress{backend, 0, max_iter, exploit, checked_at}});
                continue;
            }
            const double t = std::chrono::duration<double>(Clock::now() - t0).count();
            // Aims at about a quarter of a second per batch, so that cancel and progress stay
            // responsive. At 0.01 s per step the cap is 25; very fast steps stop at 64 and slow
            // ones at 1. The time of a check made in the batch counts too, which shortens the
            // following one.
            batch_cap = std::clamp<uint32_t>(uint32_t(0.25 / std::max(t / n, 0.0001)), 1, 64);
            // The shared increment below adds the last step of the batch.
            iteration += n - 1;
        } else {
            gto::run_loop_step(solver, step);
        }
        iteration += 1;
        if (is_check_iteration(iteration, interval, max_iter)) {
            auto c0 = Clock::now();
            const bool on_card = card_check.has_value();
            auto r = on_card ? *card_check : best_response_check(solver);
            // Cleared after use so that a later check cannot pick up an old result.
            card_check.reset();
            double secs = on_card ? card_check_secs : std::chrono::duration<double>(Clock::now() - c0).count();
            exploit = r.exploit;
            checked_at = iteration;
            // After a card check the tree-wide samples are left out, because the solver's own rows
            // are not current.
            write_check_lines(solver, r, iteration, target, secs, solve_start, !on_card);
        }
        tx.send(SolverEvent{SolverEvent::Progress{backend, iteration, max_iter, exploit, checked_at}});
        // A target of 0 switches early stopping off. The value must be strictly below the target,
        // and NaN, as before the first check, does not count.
        if (target > 0 && std::isfinite(exploit) && exploit < target) {
            eprint(fmt::format("[solver] converged at iter {} — exploitability {:.4f}% < target {:.4f}%\n", iteration, exploit, target));
            break;
        }
    }

    if (gpu) {
        // The card's rows are the solution; the busy flag goes with the card solver. A solve
        // that ran no iteration still reads back, so the paged plans hand back one row per node.
        gto::gpu::GpuStatus st;
        if (synced_iteration != iteration || solver.strategy_sum.node_count() == 0)
            st = gto::gpu::run_guarded([&]() -> gto::gpu::GpuStatus {
                gpu->release_host_regrets();
                return gpu->read_back_strategy(solver);
            });
        // Destroyed after the read-back, which still needs it, and before the busy flag is given
        // up.
        gpu.reset();
        busy.release();
        if (!st.ok()) {
            write_log_line(fmt::format("[gpu] final strategy download failed: {}", st.error().display()));
            tx.send(SolverEvent{SolverEvent::Error{fmt::format(
                "The graphics card reported an error while returning the result ({}). No solution was produced. Run "
                "the solve again, or set Settings -> Solver -> Solve on to CPU.",
                st.error().display())}});
            return;
        }
    }
    // Finish: regrets are not needed once solved; the strategy sums stay.
    solver.regrets = gto::RegretStore();
    release_free_memory();
    if (input.batch) {
        eprint("[solver] EV cache skipped (batch mode) — rebuilt on load if ever browsed\n");
    } else {
        gto::compute_evs(solver);
    }
    {
        // The lock ends with this block, before Finished is sent. The solver is moved away here,
        // so the lines below use locals alone.
        std::lock_guard lk(outcome.mu);
        outcome.game = std::move(solver);
    }
    double secs = std::chrono::duration<double>(Clock::now() - solve_start).count();
    eprint(fmt::format("[solver] DONE: {} iters in {}m {:.1f}s  (final exploit={}%)\n", iteration, uint64_t(secs / 60.0),
                       std::fmod(float(secs), 60.0f), std::isfinite(exploit) ? fmt::format("{:.4f}", exploit) : "NaN"));
    // Carries the settings that were really used, including buckets or 16-bit storage brought in
    // by the memory guard and the backend after any fallback.
    tx.send(SolverEvent{SolverEvent::Finished{backend, size_t(river_buckets), exploit, iteration, float(secs), compress}});
}

}  // namespace norvik
