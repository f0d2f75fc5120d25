// The game tree of one spot and the betting rules that generate it.
//
// A tree is a flat node list in depth-first pre-order (a node precedes everything below
// it; child j's subtree precedes child j+1's). Big trees (millions of nodes) are daily
// work, so the layout is compact: `Node` is a fixed 20-byte record (kind, acting player
// or fold winner, both contributions, showdown cards inline) with offsets into pools
// owned by the `Tree`: child links (stored relative to the parent, which pre-order makes
// positive), actions, and a few interned chance descriptors. Action labels are interned
// strings; an action in the tree is a 12-byte `PooledAction`. Because child links are
// relative and actions carry no node index, identical betting subtrees (every river card
// after the same turn line) share one child/action slice: the builder generates a river
// subtree once per chance node and copies only its node records for the other cards.
// Read the variable-length parts through the tree: `tree.children(i)`, `tree.actions(i)`,
// `tree.label(a)`, `tree.chance(i)`, `tree.showdown_cards(i)`. A node's pot is not stored:
// it is the pot before any action plus both contributions, `tree.pot_of(node)`. Readers
// of stored trees rebuild one with the `add_*` calls.
#pragma once

#include "common/result.h"
#include "poker_eval/card.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace gto {

using poker_eval::Card;

// The two seats; `None` fills optional player fields (no aggressor, no player at a node).
enum class Player : std::uint8_t { Oop = 0, Ip = 1, None = 2 };

constexpr Player other(Player p) { return p == Player::Oop ? Player::Ip : Player::Oop; }
constexpr std::size_t index_of(Player p) { return static_cast<std::size_t>(p); }

// Variant order is the stored order.
enum class NodeKind : std::uint8_t { Decision = 0, Showdown = 1, Fold = 2, Chance = 3 };

// The engine's own action numbering (stored as this byte).
enum class ActionType : std::uint8_t { Check = 0, Bet = 1, Fold = 2, Call = 3, Raise = 4 };

// Which label text an action shows: plain, "(all-in)" or "(all-in, forced)".
enum class AllInForm : std::uint8_t { None = 0, AllIn = 1, Forced = 2 };

// Hard ceiling on node count: node offsets are 32-bit.
inline constexpr std::uint64_t kMaxTreeNodes = 0xFFFFFFFEull;

// One action as callers see it: kind, label text and the chips the actor puts in.
struct Action {
    ActionType kind = ActionType::Check;
    std::string label;
    std::int32_t amount = 0;
    bool operator==(const Action&) const = default;
};

// The label-free description the generator produces; `shown` is the number the label
// prints (call amount, bet size, or raise increment above the call).
struct ActionSpec {
    ActionType kind = ActionType::Check;
    AllInForm form = AllInForm::None;
    std::int32_t amount = 0;
    std::int32_t shown = 0;
    bool operator==(const ActionSpec&) const = default;
};

// An action stored in a tree: its label is `tree.labels[label_id]`.
struct PooledAction {
    ActionType kind = ActionType::Check;
    std::int32_t amount = 0;
    std::uint32_t label_id = 0;
    bool operator==(const PooledAction&) const = default;
};

// The label text of an ActionSpec: "check", "fold", "call 50", "bet 80 (all-in)",
// "raise 120 (all-in, forced)", ...
std::string action_label(const ActionSpec& action);

// A chance node's dealt classes, one entry per child in child order: the representative
// (smallest) card, the number of physical cards and the physical cards ascending.
struct ChanceClasses {
    std::vector<Card> cards;
    std::vector<std::uint32_t> weights;
    std::vector<std::vector<Card>> classes;
    bool operator==(const ChanceClasses&) const = default;
};

// One node. Variable-length parts live in the tree's pools (see the file comment).
struct Node {
    NodeKind kind = NodeKind::Decision;
    Player player = Player::None;  // Decision: the player to act; Fold: the winner
    std::uint16_t child_count = 0;  // at most kMaxChildren
    std::array<std::int32_t, 2> contributions{};  // indexed by Player, since the root; never negative
    // Decision and Chance: offset into child_pool. Showdown (no children): the number of
    // showdown cards. Fold: 0.
    std::uint32_t child_begin = 0;
    // Decision: offset into action_pool (child_count actions); Chance: index into
    // chance_sets; Showdown: up to four cards inline (bytes in order), longer lists at
    // this offset into card_pool.
    std::uint32_t extra = 0;

    std::size_t num_children() const { return child_count; }
};
// Node records are the bulk of a tree (hundreds of thousands per spot); the pot is derived
// (Tree::pot_of) to keep them at 20 bytes.
static_assert(sizeof(Node) == 20);

// Children of one node (actions of a decision, classes of a chance node); the add_* calls
// refuse more.
inline constexpr std::size_t kMaxChildren = 0xFFFF;

// A node's children as absolute node indices (a view into the tree's child pool).
class ChildList {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::uint64_t;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::uint64_t;
        iterator() = default;
        iterator(const std::uint32_t* p, std::uint64_t base) : p_(p), base_(base) {}
        std::uint64_t operator*() const { return base_ + *p_; }
        iterator& operator++() { ++p_; return *this; }
        iterator operator++(int) { iterator t = *this; ++p_; return t; }
        bool operator==(const iterator& o) const { return p_ == o.p_; }
    private:
        const std::uint32_t* p_ = nullptr;
        std::uint64_t base_ = 0;
    };
    ChildList() = default;
    ChildList(const std::uint32_t* rel, std::size_t n, std::uint64_t base) : rel_(rel), n_(n), base_(base) {}
    std::size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    std::uint64_t operator[](std::size_t j) const { return base_ + rel_[j]; }
    iterator begin() const { return {rel_, base_}; }
    iterator end() const { return {rel_ + n_, base_}; }
    std::vector<std::uint64_t> to_vector() const { return {begin(), end()}; }
private:
    const std::uint32_t* rel_ = nullptr;
    std::size_t n_ = 0;
    std::uint64_t base_ = 0;
};

struct Tree {
    std::vector<Node> nodes;
    std::int32_t starting_pot = 0;
    float rake_rate = 0.0f;
    float rake_cap = 0.0f;
    bool iso = false;

    // Pools addressed by Node offsets.
    std::vector<std::uint32_t> child_pool;  // child index minus parent index
    std::vector<PooledAction> action_pool;
    std::vector<Card> card_pool;
    std::vector<ChanceClasses> chance_sets;
    std::vector<std::string> labels;

    std::size_t size() const { return nodes.size(); }

    // Accessors; each panics on a node index out of range.
    ChildList children(std::uint64_t node) const;
    std::span<const PooledAction> actions(std::uint64_t node) const;  // empty unless Decision
    const std::string& label(const PooledAction& a) const { return labels[a.label_id]; }
    Action action(std::uint64_t node, std::size_t j) const;  // labelled copy
    std::vector<Action> action_list(std::uint64_t node) const;
    const ChanceClasses& chance(std::uint64_t node) const;  // panics unless Chance
    std::span<const Card> showdown_cards(std::uint64_t node) const;  // empty unless Showdown
    // A node's pot: the pot before any action (learnt from the first node added) plus both
    // contributions. A load and two adds, cheap enough for the walk's terminals.
    std::int32_t pot_of(const Node& n) const { return pot_base_ + n.contributions[0] + n.contributions[1]; }
    std::int32_t pot(std::uint64_t node) const;  // panics on a node index out of range
    std::int32_t pot_base() const { return pot_base_; }

    // Bytes held by nodes and pools (capacity), for memory reports.
    std::size_t memory_bytes() const;

    // Appending. Each add_* returns the new node's index and reserves its child slots
    // (filled with set_child once the children exist). Panics past kMaxTreeNodes, on a
    // negative contribution, and on a pot other than the first node's pot less its
    // contributions plus this node's (every pot of a tree derives from one base).
    std::uint64_t add_decision(Player to_act, std::int32_t pot, std::array<std::int32_t, 2> contributions,
                               std::span<const Action> actions);
    std::uint64_t add_decision_pooled(Player to_act, std::int32_t pot, std::array<std::int32_t, 2> contributions,
                                      std::span<const PooledAction> actions);
    std::uint64_t add_showdown(std::int32_t pot, std::array<std::int32_t, 2> contributions,
                               std::span<const Card> cards);
    std::uint64_t add_fold(Player winner, std::int32_t pot, std::array<std::int32_t, 2> contributions);
    // `chance_set` indexes chance_sets; its class count fixes the child count.
    std::uint64_t add_chance(std::int32_t pot, std::array<std::int32_t, 2> contributions,
                             std::uint32_t chance_set);
    // Adds a chance descriptor, reusing an equal one already present (linear; few exist).
    std::uint32_t add_chance_set(ChanceClasses classes);
    // Precondition: child > node (pre-order) and the node was added with add_*.
    void set_child(std::uint64_t node, std::size_t j, std::uint64_t child);
    std::uint32_t intern_label(const std::string& text);

    // Logical equality: same nodes, fields, children, actions (by label text), cards.
    bool same_as(const Tree& other) const;

private:
    // Checks `pot` against the base (learning it when the tree is empty).
    void check_pot(std::int32_t pot, std::array<std::int32_t, 2> contributions);

    std::unordered_map<std::string, std::uint32_t> label_ids_;
    std::int32_t pot_base_ = 0;  // pot less both contributions, the same at every node
};

// One street's sizing as the solve driver hands it over (fractions of the pot).
struct StreetSizing {
    std::vector<float> oop_bets;
    std::vector<float> ip_bets;
    std::vector<float> oop_raises;  // fractions of the pot after calling
    std::vector<float> ip_raises;
    std::vector<float> donks;       // OOP leads after IP was the last aggressor; empty on the flop
    float all_in_threshold = 0.0f;  // percent of the stack at risk; active strictly inside (0, 100)
    bool last_raise_is_all_in = false;
    bool unlimited_raises = false;  // the request's raise cap was 0: only stacks limit raising
    std::uint8_t max_raises = 0;    // raises allowed per street after the first bet
};

struct TreeBuildConfig {
    StreetSizing flop;
    StreetSizing turn;
    StreetSizing river;
    std::int32_t starting_pot = 0;
    std::int32_t effective_stack = 0;
    float rake_rate = 0.0f;
    float rake_cap = 0.0f;
    bool allow_all_in = true;
    // The build fails with an error instead of growing past this many nodes; the solve
    // driver sets it from free memory. Values above kMaxTreeNodes act as kMaxTreeNodes.
    std::uint64_t max_nodes = kMaxTreeNodes;
};

// Up to two cards dealt after the flop, held inline so states copy without allocating.
struct DealtCards {
    std::array<Card, 2> cards{};
    std::uint8_t count = 0;

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    Card operator[](std::size_t i) const { return cards[i]; }
    void push_back(Card c);  // panics when full
    const Card* begin() const { return cards.data(); }
    const Card* end() const { return cards.data() + count; }
    std::vector<Card> to_vector() const { return {begin(), end()}; }
    bool operator==(const DealtCards& o) const {
        return count == o.count && std::equal(begin(), end(), o.begin());
    }
};

// The builder's state at one point of a street; a value copied for each child.
struct BettingState {
    DealtCards dealt;
    std::int32_t pot = 0;
    std::array<std::int32_t, 2> contributions{};
    std::array<std::int32_t, 2> stacks{};
    std::int32_t to_call = 0;  // last bet, or last raise increment, faced by to_act
    Player to_act = Player::Oop;
    bool street_checked = false;
    Player aggressor = Player::None;
    Player previous_aggressor = Player::None;
    std::uint8_t raises = 0;
    bool operator==(const BettingState&) const = default;
};

// The state at the root of a spot: pot and stacks from the config, OOP to act.
BettingState root_state(const TreeBuildConfig& config);

// The state at the start of the next street after `end` (the final state of a street)
// with `card` dealt.
BettingState next_street_state(const BettingState& end, Card card);

// Appends the decision's actions for `state` into `out` (cleared first), in node order.
void generate_action_specs(const BettingState& state, const StreetSizing& sizing, bool allow_all_in,
                           std::vector<ActionSpec>& out);

// The actions of the decision node at `state`, labelled, in node order.
std::vector<Action> generate_actions(const BettingState& state, const StreetSizing& sizing, bool allow_all_in);

enum class StepKind : std::uint8_t { NextDecision, StreetEnd, Fold };

// What an action leads to. NextDecision: `state` is the next decision on the street.
// StreetEnd: `state` is the street's final state. Fold: `state` is the state before the
// fold (its pot and contributions go to the fold node) and `winner` takes the pot.
struct TreeStep {
    StepKind kind = StepKind::NextDecision;
    BettingState state;
    Player winner = Player::None;
};

TreeStep apply_tree_action(const BettingState& state, ActionType kind, std::int32_t amount);
inline TreeStep apply_tree_action(const BettingState& state, const Action& action) {
    return apply_tree_action(state, action.kind, action.amount);
}

// Builds the whole tree of a spot, one chance child per physical card; `iso` false.
// Errors: a flop that is not three distinct cards below 52, or a tree that would exceed
// config.max_nodes (the message names the limit). Never allocates past that limit.
norvik::Result<Tree> build_tree(const TreeBuildConfig& config, std::span<const Card> flop);

namespace detail {
// The one builder behind build_tree and build_tree_iso.
norvik::Result<Tree> build_tree_impl(const TreeBuildConfig& config, std::span<const Card> flop, bool iso);
}  // namespace detail

}  // namespace gto
