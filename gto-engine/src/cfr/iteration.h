// One iteration of discounted CFR on the processor's cores.
//
// `cfr_traverse` walks the tree depth-first, values every hand of both players at every
// node and, post-order, applies the discounted regret and strategy-sum updates at the
// updating player's decision nodes. Work fans out at chance nodes above the river (the
// classes run as oneTBB tasks on the caller's task arena) and at the decisions above the
// river (their children side by side); results are combined in class and action order on
// the parent's thread, so they never depend on the worker count. In the iteration's walk, a
// chance node whose classes are river subtrees runs them in order on its own thread (FanOut).
//
// The hot path allocates nothing once warm: every reach copy, strategy and value vector
// comes from a `Workspace`, a chunked bump allocator rewound in stack order as the walk
// returns. Each thread has one workspace per pool, and a lease is a stretch of it: a chance
// class leases from the thread it runs on, above whatever that thread's outer leases hold,
// and the lease's end rewinds to where it began. A thread runs the tasks it helps with
// inside a nested wait to their end before the waiting task resumes, so leases on one
// thread end in the reverse order of their start and a thread's scratch is the deepest
// stack of its leases, not one workspace per task it ever had open.
#pragma once

#include "gto-engine/src/cfr/solver.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace gto {

// The OOP value vector and the IP value vector of a node (one f32 per hand).
struct ValuePair {
    std::vector<float> oop;
    std::vector<float> ip;
};

// Bump allocator of f32 scratch in chunks that never move, rewound to a mark in stack
// order. Used by one thread; its leases nest (WorkspacePool).
class Workspace {
public:
    struct Mark {
        std::size_t chunk = 0;
        std::size_t used = 0;
    };
    Workspace() = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // n floats, uninitialised, 64-byte aligned; valid until rewound past. Inline: the
    // river passes lease several short rows per node.
    std::span<float> floats(std::size_t n) {
        const std::size_t need = (n + kAlignFloats - 1) / kAlignFloats * kAlignFloats;
        if (chunk_ < chunks_.size() && used_ + need <= chunks_[chunk_].cap) {
            float* p = chunks_[chunk_].data.get() + used_;
            used_ += need;
            return {p, n};
        }
        return next_chunk(n, need);
    }
    // n floats set to 0.
    std::span<float> zeros(std::size_t n);
    Mark mark() const { return {chunk_, used_}; }
    void rewind(Mark m) { chunk_ = m.chunk, used_ = m.used; }

    // Working rows of the showdown kernel, for this workspace's thread only (a kernel call
    // never waits on other tasks, so nested leases never meet it half used).
    ShowdownScratch showdown;
    // Leases open on it (WorkspacePool::Lease).
    std::size_t leases() const { return leases_; }

private:
    friend class WorkspacePool;
    static constexpr std::size_t kAlignFloats = 16;  // 64 bytes
    // Moves on to a chunk with room for `need` floats and hands out n of them.
    std::span<float> next_chunk(std::size_t n, std::size_t need);
    std::size_t leases_ = 0;
    // Chunks come from the 64-byte aligned operator new[], so they go back through the
    // aligned operator delete[] (plain delete[] would be a mismatched deallocation).
    struct AlignedDelete {
        void operator()(float* p) const noexcept;
    };
    struct Chunk {
        std::unique_ptr<float[], AlignedDelete> data;
        std::size_t cap = 0;
    };
    std::vector<Chunk> chunks_;
    std::size_t chunk_ = 0;
    std::size_t used_ = 0;
};

// Rewinds a workspace when the scope ends.
class WorkspaceScope {
public:
    explicit WorkspaceScope(Workspace& ws) : ws_(ws), mark_(ws.mark()) {}
    ~WorkspaceScope() { ws_.rewind(mark_); }
    WorkspaceScope(const WorkspaceScope&) = delete;
    WorkspaceScope& operator=(const WorkspaceScope&) = delete;

private:
    Workspace& ws_;
    Workspace::Mark mark_;
};

// One workspace per thread and pool, made on the thread's first lease. A lease starts at
// the workspace's current top and rewinds to it when it ends; leases on one thread must
// end in the reverse order of their start (they are scoped locals; an ending lease that is
// not the innermost one aborts). A task body never changes threads, so each workspace is
// only touched by its own thread. The lists are plain heap vectors held by the pool, so a
// leak checker can follow every workspace; a thread that ends frees its own list.
class WorkspacePool {
public:
    class Lease {
    public:
        explicit Lease(Workspace& ws);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Workspace& operator*() { return *ws_; }
        Workspace* operator->() { return ws_; }

    private:
        Workspace* ws_;
        Workspace::Mark mark_;
        std::size_t depth_;
    };
    WorkspacePool();
    Lease acquire();
    // Frees every workspace without an open lease; call only while no solve runs.
    void clear();
    // Threads that hold a free list (ended threads are dropped when the next one joins).
    std::size_t thread_lists() const;

    using FreeList = std::vector<std::unique_ptr<Workspace>>;

private:
    FreeList& local();
    const std::uint64_t id_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<FreeList>> lists_;
};
// The process-wide pool every engine walk leases from.
WorkspacePool& workspace_pool();

// How a fan-out runs its tasks.
//  - `isolated`: a thread waiting for its tasks takes only tasks from below them, so an
//    unrelated subtree never stacks its scratch on top of this one's in the thread's
//    workspace (unbounded stealing roughly doubled each worker's scratch high-water in the
//    exploitability check's walk).
//  - `open`: a waiting thread takes any task.
//  - `serial`: the calling thread runs the tasks one after another, in order. That is the
//    caller's own loop (a chance node then folds each class into its sums as it ends); the
//    fan-out helpers below take only the other two.
enum class FanOut : std::uint8_t { isolated, open, serial };

template <typename Fn>
void run_fan_out(FanOut how, const Fn& fn) {
    if (how == FanOut::isolated)
        tbb::this_task_arena::isolate(fn);
    else
        fn();
}

// Runs body(k, workspace) for every class k < count as a parallel map on the current task
// arena, splitting down to one class per task; each task leases its own workspace.
template <typename Body>
void for_each_class_parallel(std::size_t count, const Body& body, FanOut how = FanOut::isolated) {
    run_fan_out(how, [&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& r) {
            auto ws = workspace_pool().acquire();
            for (std::size_t k = r.begin(); k != r.end(); ++k) {
                WorkspaceScope scope(*ws);
                body(k, *ws);
            }
        });
    });
}

// Runs body(a, workspace) for every action a < count that `take` accepts, side by side on
// the current task arena, each with its own workspace lease: what a decision node above the
// river does with its children's walks.
template <typename Take, typename Body>
void for_each_action_parallel(std::size_t count, const Take& take, const Body& body,
                              FanOut how = FanOut::isolated) {
    run_fan_out(how, [&] {
        tbb::parallel_for(std::size_t(0), count, [&](std::size_t a) {
            if (!take(a)) return;
            auto ws = workspace_pool().acquire();
            WorkspaceScope scope(*ws);
            body(a, *ws);
        });
    });
}

// What one walk of the iteration does. It is passed down the walk by value and never kept
// on the solver, so a walk that ends in a panic leaves nothing set for the next one.
struct WalkMode {
    std::uint8_t traverser = 2;          // player whose rows are updated: 0 OOP, 1 IP, 2 both
    bool writes = true;                  // false: values only, no row changes
    bool traverser_values_only = false;  // form only the updating player's values (the rest stay 0)
    bool batched_terminals = false;      // terminals read the values the level-batched passes wrote
    bool batch_river = false;            // chance-free class children take the batched river step

    bool updates(Player p) const { return writes && (traverser == 2 || traverser == std::uint8_t(p)); }
    // Whether the walk forms player p's values.
    bool forms(Player p) const { return !traverser_values_only || traverser == std::uint8_t(p); }
};
// The walk of an iteration for the solver's current traverser: rows written, both players'
// values formed, the batched river step as the solver's options say.
WalkMode update_walk(const Solver& solver);
// A walk of the current strategies that writes nothing (tree values).
WalkMode evaluation_walk(const Solver& solver);

// The chance node's class data, checked against its children.
const ChanceClasses& checked_chance(const Solver& solver, std::size_t node);

// Bit set of a class's physical cards.
std::uint64_t class_mask(std::span<const std::uint8_t> cards);

// A chance node's values from its classes' child values (chance.h): `results` holds, per
// class k, the OOP then IP values of its child (k × (oop + ip) entries in); each player's
// row is Σ_k Σ_{c in k, c not held} child_k[σ_c(h)] / D, summed in f64 and rounded once (so
// suit twins keep equal values), formed only where asked for.
void combine_class_values(const Solver& solver, const ChanceClasses& ch, std::span<const float> results,
                          std::span<float> oo, std::span<float> io, bool need_oop = true, bool need_ip = true);
// One player's row of the same combine, from results laid out `stride` floats per class
// with the player's values `offset` floats into each.
void combine_player_values(const Solver& solver, Player p, const ChanceClasses& ch, std::span<const float> results,
                           std::size_t stride, std::size_t offset, std::span<float> out);
// Both players' reach into class k's child: the holders of its representative removed.
void class_child_reaches(const Solver& solver, const ChanceClasses& ch, std::size_t k,
                         std::span<const float> oop_reach, std::span<const float> ip_reach, std::span<float> oop_out,
                         std::span<float> ip_out);

// The Chance-node step every walk shares: each class's child as its own task, with the
// class's reaches, writing `per_class` floats of `results` (class k at k × per_class):
// child_walk(k, child node, oop reach, ip reach, class results, workspace).
// `before(child, end)` runs before the class's reaches are formed (`end`: one past the
// child's subtree): a walk that will read the child's rows can ask for them there, so their
// misses overlap that work.
struct NothingBefore {
    void operator()(std::size_t, std::size_t) const {}
};
template <typename ChildWalk, typename Before = NothingBefore>
void walk_chance_classes(const Solver& s, std::size_t node, const ChanceClasses& ch, std::span<const float> oop_reach,
                         std::span<const float> ip_reach, std::span<float> results, std::size_t per_class,
                         const ChildWalk& child_walk, const Before& before = {},
                         FanOut how = FanOut::isolated) {
    const Node& nd = s.tree.nodes[node];
    const std::size_t no = s.oop.size(), ni = s.ip.size();
    for_each_class_parallel(
        ch.cards.size(),
        [&](std::size_t k, Workspace& cws) {
            const std::size_t child = tree_view::child_of(s.tree, node, nd, k);
            if constexpr (!std::is_same_v<Before, NothingBefore>)
                before(child, tree_view::child_subtree_end(s.tree, node, nd, k, child));
            std::span<float> ro = cws.floats(no), ri = cws.floats(ni);
            class_child_reaches(s, ch, k, oop_reach, ip_reach, ro, ri);
            child_walk(k, child, std::span<const float>(ro), std::span<const float>(ri),
                       results.subspan(k * per_class, per_class), cws);
        },
        how);
}

// The actions of a decision node where its player folds and where it calls into a
// showdown, when it has both: the folding player's values at that fold come from sums over
// the showdown's lists (ShowdownFold, terminal.h) on every walk; the other player's are the
// plain fold kernel's, which the showdown's sweep can also give.
struct FoldBesideShowdown {
    std::size_t fold = 0, showdown = 0;  // action indexes
    std::size_t fold_node = 0;
    std::uint32_t board = 0;  // the showdown's board index
};
std::optional<FoldBesideShowdown> fold_beside_showdown(const Solver& solver, std::size_t node);
// Player `who`'s payoff at fold node `fold_node`, as the fold kernel takes it: pot less rake
// less its contribution when it wins, minus its contribution when it folded.
float fold_payoff(const Solver& solver, std::size_t fold_node, Player who);
// The folding player's values at a fold beside a showdown on `board`, against the other
// player's reach there.
void folder_values_beside_showdown(const Solver& solver, std::uint32_t board, std::size_t fold_node,
                                   std::span<const float> opp_reach, std::span<float> out);

// Player `who`'s values at terminal `node` against the opponent's reach (a line never
// played takes the kernels' constant at once), as a walk that forms only `who`'s values
// takes them.
void player_terminal_values(const Solver& solver, std::size_t node, Player who, std::span<const float> opp_reach,
                            std::span<float> out, Workspace& ws);
// Player `who`'s values at showdown node `node` against the opponent's reach, through the
// runout's sweep plans when it has them; with `fold`, also the values of the fold beside it.
void showdown_values_for(const Solver& solver, std::size_t node, Player who, std::span<const float> opp_reach,
                         std::span<float> out, Workspace& ws, const ShowdownFold* fold = nullptr);

// Asks for what valuing the showdowns of board `board` reads first: its table's lists and
// the sweep plan of `who` (of both players when empty). Nothing for a board without plans.
void prefetch_showdown_board(const Solver& solver, std::uint32_t board, std::optional<Player> who);

// Sorts a subtree's showdown list by board, keeping visiting order within a board. The list
// is short and mostly on one board (so already in order): insertion sort does without the
// buffer std::stable_sort allocates at every subtree.
template <typename It, typename Less>
void stable_sort_showdowns(It first, It last, Less less) {
    if (last - first > 64) return std::stable_sort(first, last, less);
    for (It i = first; i != last; ++i)
        for (It j = i; j != first && less(*j, *(j - 1)); --j) std::iter_swap(j, j - 1);
}

// Player `who`'s values at up to kPlanLanes showdowns of board `board`, one per opponent
// reach row, in one pass over the runout's sweep plans `plans`: `out` takes one row per
// showdown and `folds`, when given, the values of the folds at its lanes' reaches
// (showdown_lanes_planned).
void showdown_lanes_for(const Solver& solver, const ShowdownSweeps& plans, std::uint32_t board, Player who,
                        std::span<const float* const> opp_reach, std::span<const ShowdownCoefficients> k,
                        std::span<float> out, Workspace& ws, const CheckedHandRows* checked = nullptr,
                        const LaneFoldRows* folds = nullptr);

// One traversal from `node`: the value pair of the node for the given reaches, updating the
// rows of the nodes below it as `mode` says (by default `update_walk`). Reach vectors must
// have the players' hand counts. Panics when stepping a byte store. At the root of a writing
// walk with CFR_BATCH_GLOBAL on, the level-batched passes (batch_global.h) first prepare
// every terminal's values; chance-free class children take the batched river step
// (batch_river.h, river_batch_applies). Results are the same either way.
ValuePair cfr_traverse(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                       std::span<const float> ip_reach);
ValuePair cfr_traverse(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                       std::span<const float> ip_reach, const WalkMode& mode);
// The same into caller-owned outputs, with the caller's workspace (allocation-free).
void cfr_traverse_into(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                       std::span<const float> ip_reach, std::span<float> oop_out, std::span<float> ip_out,
                       Workspace& ws, const WalkMode& mode);

// The Chance node's value pair: every class in parallel, combined in class order by
// combine_class_values.
ValuePair chance_step(Solver& solver, std::size_t node, std::span<const float> oop_reach,
                      std::span<const float> ip_reach);
// Class `cls` of a Chance node: the child's value pair for the reaches without the holders
// of the class's representative.
ValuePair chance_class_step(Solver& solver, std::size_t node, std::size_t cls, std::span<const float> oop_reach,
                            std::span<const float> ip_reach);

// A whole regular iteration: update_discounts, reaches from the range weights, one
// traversal of the root, iteration + 1.
void run_iteration(Solver& solver);
// One iteration of the given kind, as a loop step of the solve driver runs it: discounted
// CFR (run_iteration), CFR+ (fixed discounts, strategy weight (t/(t+1))³ with t = iteration
// / 2, warm-up while iteration < the step's CFR_PLUS_WARMUP; prints its parameter line at
// iteration 0) or chance sampling (mccfr.h).
void run_loop_step(Solver& solver, const LoopStep& step);
// The traversal half of an iteration, for callers that set the discount fields themselves
// (the CFR+ mode): reaches from the weights, one walk of the root forming only the updating
// player's values, iteration + 1.
void run_update_traversal(Solver& solver);

}  // namespace gto
