// The engine state of one spot and its construction.
//
// `Solver` is a plain record: the tree, both players' hands, the tables every terminal
// reads (strength-sorted showdown lists per runout, card and same-hand indexes), the
// optional river abstraction, the row stores of regrets and strategy sums, the EV cache
// and the per-iteration discount state (inherited from `DiscountState`, so the schedule
// writes `solver.pos_discount` and friends directly). It is built once by `from_live` and
// then stepped in place by the iteration; after construction the tree, hands and tables
// are read-only, which is what lets parallel tasks of one iteration share them freely.
#pragma once

#include "common/bits.h"
#include "gto-engine/src/cfr/chance.h"
#include "gto-engine/src/cfr/discount.h"
#include "gto-engine/src/cfr/engine_options.h"
#include "gto-engine/src/cfr/hands.h"
#include "gto-engine/src/cfr/runout.h"
#include "gto-engine/src/cfr/showdown.h"
#include "gto-engine/src/cfr/terminal.h"
#include "gto-engine/src/concurrent_regrets.h"
#include "gto-engine/src/tree.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace poker_eval {
class HandEvaluator;
using HandEvaluatorHandle = std::shared_ptr<const HandEvaluator>;  // as in poker_eval/eval/seven.h
}

namespace gto {

inline constexpr std::uint32_t kNoBoard = 0xFFFFFFFFu;

// Compact read access to nodes for the hot walks (no bounds checks: node and child
// indices are invariants of a built tree).
namespace tree_view {
inline bool is_decision(const Node& n) { return n.kind == NodeKind::Decision; }
inline bool is_showdown(const Node& n) { return n.kind == NodeKind::Showdown; }
inline bool is_fold(const Node& n) { return n.kind == NodeKind::Fold; }
inline bool is_chance(const Node& n) { return n.kind == NodeKind::Chance; }
inline Player decision_player(const Node& n) { return n.player; }
inline Player fold_winner(const Node& n) { return n.player; }
inline std::size_t decision_action_count(const Node& n) { return n.child_count; }
// Child links are stored relative to the parent.
inline std::size_t child_of(const Tree& t, std::size_t node, const Node& n, std::size_t j) {
    return node + std::size_t(t.child_pool[std::size_t(n.child_begin) + j]);
}
inline const ChanceClasses& chance_view(const Tree& t, const Node& n) { return t.chance_sets[n.extra]; }
// A decision with one action (the check-only streets after an all-in) plays it with
// probability 1: it holds no rows in the live stores and takes no update.
inline bool fixed_strategy(const Node& n) { return n.kind == NodeKind::Decision && n.child_count == 1; }
// One past the last node below `node`: pre-order keeps a subtree's nodes, and so its rows,
// in one run.
inline std::size_t subtree_end(const Tree& t, std::size_t node) {
    for (;;) {
        const Node& n = t.nodes[node];
        if (n.child_count == 0) return node + 1;
        node = child_of(t, node, n, n.child_count - 1);
    }
}
// The same for child `k` (node `child`) of `node`: child k + 1 starts there, so only the last
// child walks its chain of last children (a miss per level, at every class of a chance node).
// Children out of order (a damaged tree) take the walk too, so the end never precedes the child.
inline std::size_t child_subtree_end(const Tree& t, std::size_t node, const Node& n, std::size_t k,
                                     std::size_t child) {
    if (k + 1 < n.child_count)
        if (const std::size_t next = child_of(t, node, n, k + 1); next > child) return next;
    return subtree_end(t, child);
}
}  // namespace tree_view

// Per node, the showdown table of a Showdown node (kNoBoard at any other node). One of the
// few per-node lists the solve keeps for its whole length, so it is sparse: a bit per node
// and a 16-bit table index per showdown (a tree meets at most a few thousand runouts).
class ShowdownIndex {
public:
    // Table indexes from 0 up to, not including, this.
    static constexpr std::uint32_t kLimit = 0xFFFF;

    // n nodes, none a showdown.
    void assign(std::size_t n);
    // Gives the node a table. Nodes are given in ascending order; panics on a node beyond
    // the list or not above the last one given, or on a table index of kLimit or more.
    void set(std::size_t node, std::uint32_t table);
    std::uint32_t operator[](std::size_t node) const {
        const std::size_t w = node >> 6;
        const std::uint64_t bit = std::uint64_t(1) << (node & 63);
        if (w >= words_ || !(bits_[w] & bit)) return kNoBoard;
        return tables_[base_[w] + std::size_t(norvik::count_bits(bits_[w] & (bit - 1)))];
    }
    // Panics on a node beyond the list.
    std::uint32_t at(std::size_t node) const;
    std::size_t size() const { return size_; }

private:
    std::vector<std::uint64_t> bits_;    // bit n: node n is a showdown
    std::vector<std::uint32_t> base_;    // per word of bits_: showdowns before it
    std::vector<std::uint16_t> tables_;  // per showdown, in node order
    std::size_t size_ = 0;
    std::size_t words_ = 0;  // words of bits_ whose base_ is set
    std::size_t last_ = 0;   // 1 + the last node given (0: none yet)
};

// Where a row of RowChunks lives, in 8 bytes (a cache of a few hundred thousand rows pays
// this per node): chunk number, position in the chunk and length. The default is the empty
// row.
class RowRef {
public:
    RowRef() = default;
    RowRef(std::uint64_t chunk, std::uint64_t at, std::uint64_t len)
        : packed_(chunk << (kAtBits + kLenBits) | at << kLenBits | len) {}
    std::size_t chunk() const { return std::size_t(packed_ >> (kAtBits + kLenBits)); }
    std::size_t at() const { return std::size_t(packed_ >> kLenBits & ((std::uint64_t(1) << kAtBits) - 1)); }
    std::size_t size() const { return std::size_t(packed_ & ((std::uint64_t(1) << kLenBits) - 1)); }
    bool empty() const { return size() == 0; }

    static constexpr unsigned kAtBits = 20, kLenBits = 24;
    static constexpr std::uint64_t kMaxChunks = std::uint64_t(1) << (64 - kAtBits - kLenBits);
    static constexpr std::uint64_t kMaxLen = (std::uint64_t(1) << kLenBits) - 1;

private:
    std::uint64_t packed_ = 0;
};

// Storage for rows placed one after another in large chunks, so a cache of a few hundred
// thousand rows costs its values and a RowRef per row, not an allocation per row. Chunks
// never move; a replaced row's old place is not reused. Move-only.
template <typename T>
class RowChunks {
public:
    static constexpr std::size_t kChunk = std::size_t(1) << RowRef::kAtBits;

    RowChunks() = default;
    RowChunks(RowChunks&&) noexcept = default;
    RowChunks& operator=(RowChunks&&) noexcept = default;
    // A place of n values: a row longer than a chunk gets a chunk of its own. Panics on a row
    // beyond RowRef's length (16.7 M values).
    RowRef place(std::size_t n) {
        if (n == 0) return {};
        if (n > RowRef::kMaxLen) norvik::panic("row of {} values exceeds the {} a cache row holds", n, RowRef::kMaxLen);
        if (chunks_.empty() || used_ + n > cap_) {
            if (chunks_.size() + 1 >= RowRef::kMaxChunks) norvik::panic("row cache beyond {} chunks", RowRef::kMaxChunks);
            cap_ = std::max(kChunk, n);
            chunks_.push_back(std::make_unique_for_overwrite<T[]>(cap_));
            used_ = 0;
        }
        const RowRef ref(chunks_.size() - 1, used_, n);
        used_ += n;
        return ref;
    }
    // The row's values; callers that place rows while others read must serialize the two.
    std::span<T> view(RowRef ref) {
        return ref.empty() ? std::span<T>() : std::span<T>(chunks_[ref.chunk()].get() + ref.at(), ref.size());
    }
    std::span<const T> view(RowRef ref) const {
        return ref.empty() ? std::span<const T>()
                           : std::span<const T>(chunks_[ref.chunk()].get() + ref.at(), ref.size());
    }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
    std::size_t used_ = 0, cap_ = 0;
};

// The EV cache's row store: one row per node, 32-bit, or 16-bit halves with one f32 scale
// per row (value = scale × half). A store laid out after a row store's offsets (the
// strategy sums', whose rows have the very lengths of the action-value rows) keeps those
// rows in one arena whose pages are committed only where a row is written, and costs no
// per-node record beyond its share of the offsets; any other row (a single-action node's,
// or every row of a store made without offsets) lives in the store's own chunks.
template <typename T>
struct EvRows {
    RowOffsets offsets;          // laid-out rows; a lone {0} without layout
    ZeroedArena<T> laid;         // offsets.back() values
    std::vector<bool> laid_set;  // per node: its row is the laid-out one
    std::unordered_map<std::uint32_t, RowRef> other;  // rows placed in `chunks`
    RowChunks<T> chunks;
    std::size_t nodes = 0;
};
struct EvF32Rows : EvRows<float> {};
struct EvF16Rows : EvRows<std::uint16_t> {
    std::vector<float> scales;  // per laid-out row (offsets.rows(), by row rank)
    std::unordered_map<std::uint32_t, float> other_scales;  // rows in `chunks`
};

class EvStore {
public:
    template <typename T>
    using Rows = EvRows<T>;
    using F32Rows = EvF32Rows;
    using F16Rows = EvF16Rows;
    // A node's reserved place, for fill_row.
    struct Place {
        std::size_t node = 0;
        void* data = nullptr;
        std::size_t size = 0;
        float* scale = nullptr;  // 16-bit form: the row's scale
    };

    // 32-bit form without any row (what a fresh solver holds).
    EvStore() = default;
    // One empty row per node; `half` selects the 16-bit form (scales 0).
    static EvStore make(std::size_t node_count, bool half);
    // The same with rows of exactly the offsets' lengths laid out after them (shared, not
    // copied); `offsets` has node_count + 1 entries.
    static EvStore make(const RowOffsets& offsets, bool half);

    bool is_half() const { return std::holds_alternative<F16Rows>(v); }
    std::size_t row_count() const;
    // Whether any node has a non-empty row.
    bool has_rows() const;
    // Replaces the node's row. F16: scale = largest |v| (NaN never wins); zeros with scale 0
    // when that is 0 or subnormal. Panics on a node index beyond the rows.
    void set_row(std::size_t node, const std::vector<float>& values);
    // set_row in two halves for writers on several threads: `reserve_row` gives the node a
    // place of n values and returns it (callers serialize it), `fill_row` then writes the
    // node's values there and touches nothing of any other node, so it needs no lock.
    Place reserve_row(std::size_t node, std::size_t n);
    void fill_row(const Place& place, std::span<const float> values);

    std::variant<F32Rows, F16Rows> v;
};

// The node's row as f32; a node at or beyond the store's rows gives an empty list.
std::vector<float> read_ev_row(const EvStore& store, std::size_t node);

struct Solver : DiscountState {
    Tree tree;
    std::vector<Card> board;  // the flop
    std::vector<WeightedCombo> oop;
    std::vector<WeightedCombo> ip;
    std::vector<ShowdownTable> showdowns;  // per board index (unique showdown path)
    ShowdownIndex sd_index;                // per node; kNoBoard unless Showdown
    std::vector<ShowdownSweeps> sd_sweeps;  // per board index: sweep plans of `showdowns`
    Runouts runouts;                        // all-in subtrees valued in one step (empty: walked)
    std::array<ConcurrentRegrets, 2> baselines;  // chance-sampling baselines, [0] OOP, [1] IP
    // (cfr_algo lives in DiscountState)
    std::vector<HandCards> oop_cards;
    std::vector<HandCards> ip_cards;
    std::vector<std::uint16_t> oop_same;  // per OOP hand: IP hand with the same cards, or kNoSameHand
    std::vector<std::uint16_t> ip_same;   // per IP hand: OOP hand with the same cards, or kNoSameHand
    std::vector<std::uint16_t> oop_sum_order;  // card_sum_order of oop_cards (empty: list order)
    std::vector<std::uint16_t> ip_sum_order;   // card_sum_order of ip_cards
    std::array<CardSumGather, 2> sum_gathers;  // card_sum_gather of oop_cards / ip_cards
    std::array<CardHolders, 2> holders;        // card_holders of oop_cards / ip_cards (may be unbuilt)
    // Iso trees only: the hand permutations of the chance combine, [0] OOP, [1] IP.
    std::array<SuitSwaps, 2> suit_swaps;
    // Σ w_oop × w_ip over the hand pairs that can meet: what values per deal divide by.
    double compatible_weight = 0.0;
    std::vector<bool> chance_free;        // per node: no Chance node at or below it
    std::vector<std::vector<std::uint32_t>> sd_batches;    // level-batched mode only
    std::vector<std::vector<std::uint32_t>> fold_batches;  // level-batched mode only
    std::array<ConcurrentRegrets, 2> sd_values;
    std::array<ConcurrentRegrets, 2> fold_values;
    std::vector<std::int32_t> river_board;  // per node under river abstraction; −1 = none
    std::vector<std::vector<std::uint16_t>> oop_buckets;  // per board: bucket per OOP hand
    std::vector<std::vector<std::uint16_t>> ip_buckets;   // per board: bucket per IP hand
    std::vector<std::uint16_t> oop_nbuckets;  // per board
    std::vector<std::uint16_t> ip_nbuckets;   // per board
    EvStore action_values;  // the EV cache (node values are formed from it, evs.h)
    RegretStore regrets;
    RegretStore strategy_sum;
    // (iteration lives in DiscountState)
    std::uint64_t prune_interval = 32;
    // (budget lives in DiscountState)
    std::uint64_t bucket_target = 0;
    float baseline_lr = 0.05f;
    // (pos_discount, neg_discount, strategy_weight live in DiscountState)
    float prune_threshold = 0.0f;
    // (warmup, cfr_plus, dcfr_plus, traverser live in DiscountState)
    // The environment's switches as this solve read them when it was built.
    EngineOptions options;

    Solver() = default;
    Solver(Solver&&) noexcept = default;
    Solver& operator=(Solver&&) noexcept = default;

    std::size_t hand_count(Player p) const { return p == Player::Oop ? oop.size() : ip.size(); }
    // Views of the hand data every terminal kernel reads.
    const SuitSwaps* swaps(Player p) const { return tree.iso ? &suit_swaps[index_of(p)] : nullptr; }
    TerminalHands terminal_hands() const {
        return {oop_cards, ip_cards, oop_same, ip_same, sum_order(Player::Oop), sum_order(Player::Ip)};
    }
    // How the per-card reach sums over player `p`'s list walk it.
    CardSumOrder sum_order(Player p) const {
        return p == Player::Oop ? CardSumOrder(oop_sum_order, &sum_gathers[0]) : CardSumOrder(ip_sum_order, &sum_gathers[1]);
    }
};

// Builds the solver of a spot (see the construction steps in solver.cpp); each step is
// reported with its duration on standard error ("[from_live] …", "[mem] …"). Runs the
// showdown precompute and the prefaults in parallel on the caller's task arena. With
// `saved_rows` the strategy sums become a byte store made from them; rows that do not fit
// the tree (wrong count or length) are refused with the store's message, so a solution
// reader never continues from a file whose rows do not match its tree.
norvik::Result<Solver> from_live(Tree tree, std::vector<Card> board, std::vector<WeightedCombo> oop,
                                 std::vector<WeightedCombo> ip, const poker_eval::HandEvaluator& evaluator,
                                 bool use_f16, std::uint64_t bucket_target, bool allocate_regrets,
                                 std::optional<std::vector<std::vector<std::uint8_t>>> saved_rows = std::nullopt);
// The same, letting go of the caller's `evaluator` handle once the showdown precompute no
// longer needs it (the tables are freed there when it was the last handle).
norvik::Result<Solver> from_live(Tree tree, std::vector<Card> board, std::vector<WeightedCombo> oop,
                                 std::vector<WeightedCombo> ip, poker_eval::HandEvaluatorHandle& evaluator,
                                 bool use_f16, std::uint64_t bucket_target, bool allocate_regrets);

// The solver's discount state for its next iteration, from the schedule variables the solve
// read when it was built.
inline void update_discounts(Solver& solver) { update_discounts(solver, solver.options.schedule); }

// The sweep plans of board `sd`, or null when the solver holds none for its tables (a
// solver assembled by hand); terminals then take the plain sweeps.
inline const ShowdownSweeps* showdown_sweeps(const Solver& solver, std::uint32_t sd) {
    return solver.sd_sweeps.size() == solver.showdowns.size() && sd < solver.sd_sweeps.size()
               ? &solver.sd_sweeps[sd]
               : nullptr;
}

// A river-bucketed node's bucket of each of the player's hands, and the bucket count.
struct RiverBuckets {
    std::span<const std::uint16_t> map;
    std::uint16_t count = 0;
};

// Nothing unless river abstraction is on and the node is a river decision node; otherwise
// the player's buckets on the node's board (views into the solver).
std::optional<RiverBuckets> lookup_river_buckets(const Solver& solver, std::size_t node, Player player);

// The row width of a Decision node: the acting player's bucket count at a river-bucketed
// node, else that player's hand count.
std::size_t decision_row_width(const Solver& solver, std::size_t node);

// Parses BASELINE_LR's rule on a raw value (null = unset): the whole text as an f32, 0.05
// when absent or not a number (a leading blank is not a number).
float parse_baseline_lr(const char* value);

// 64-bit FNV-1a hash of the strategy sums' stored bytes, row by row in node order (values,
// then scales for 16-bit rows), the deterministic signature of a solve.
std::uint64_t strategy_signature(const Solver& solver);

// Row starts that keep each player's strategy-sum rows together (grouped_row_starts by the
// acting player) for a store with `offsets` over the nodes of `tree`. A traversal updates
// its traverser's sums alone, so that way the rows it updates lie side by side.
std::vector<std::uint32_t> strategy_row_starts(const Tree& tree, const RowOffsets& offsets);

}  // namespace gto
