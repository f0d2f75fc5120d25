/*
 * Builds the betting tree of a poker hand from the flop to the river and stores it as flat arrays
 * of nodes, child links, actions, cards and labels. The betting rules are free functions: one
 * lists the actions open in a state, another turns an action into the next state. Builder walks
 * these depth first with its own stack, so a parent is appended before its children, and its child
 * slot is filled once the child's index is known. The first node fixes the pot before any action,
 * and each later node's pot is checked against it. Broken invariants panic, while bad input or too
 * many nodes comes back as an error result.
 */
#include "gto-engine/src/tree.h"

#include "common/alloc.h"
#include "gto-engine/src/iso.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace gto {

namespace {

// Round half away from zero in f32, saturating; NaN gives 0.
std::int32_t round_chips(float v) {
    if (std::isnan(v)) return 0;
    const float r = std::round(v);
    // As a float, 2147483647 becomes 2147483648, so this test catches exactly the values the cast
    // cannot hold. The next float below it is 2147483520, which fits.
    if (r >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(r);
}

// The threshold is a percentage that works only strictly between 0 and 100. 0, 100 and NaN all
// switch it off, since both comparisons must hold.
bool threshold_active(float t) { return t > 0.0f && t < 100.0f; }

bool seen_before(const std::int32_t* sizes, std::size_t n, std::int32_t x) {
    for (std::size_t i = 0; i < n; ++i)
        if (sizes[i] == x) return true;
    return false;
}

void check_node_room(const Tree& t) {
    if (t.nodes.size() >= kMaxTreeNodes) norvik::panic("tree node count beyond {}", kMaxTreeNodes);
}

// Returns the old size, which is where the new slice will begin, so it must be called before the
// pool grows. The check covers the slice's end, not just its start, so the indices inside the
// slice fit in 32 bits too.
std::uint32_t pool_offset(std::size_t size, std::size_t adding, const char* what) {
    if (size + adding > std::numeric_limits<std::uint32_t>::max())
        norvik::panic("tree {} pool beyond 32-bit offsets", what);
    return static_cast<std::uint32_t>(size);
}

}  // namespace

// Builds the text from the shown number, which for a raise differs from the chips moved. A player
// calling 50 and raising by 100 more puts in 150 but gets the label "raise 100".
std::string action_label(const ActionSpec& action) {
    switch (action.kind) {
        case ActionType::Check: return "check";
        case ActionType::Fold: return "fold";
        case ActionType::Call: return fmt::format("call {}", action.shown);
        case ActionType::Bet:
            return action.form == AllInForm::None ? fmt::format("bet {}", action.shown)
                                                : fmt::format("bet {} (all-in)", action.shown);
        case ActionType::Raise:
            switch (action.form) {
                case AllInForm::None: return fmt::format("raise {}", action.shown);
                case AllInForm::AllIn: return fmt::format("raise {} (all-in)", action.shown);
                case AllInForm::Forced: return fmt::format("raise {} (all-in, forced)", action.shown);
            }
    }
    // Also reached by a raise whose form is none of the three cases, because the inner switch then
    // falls out of the outer one.
    norvik::panic("action of unknown kind {}", static_cast<int>(action.kind));
}

// ---- Tree accessors and appending ----

ChildList Tree::children(std::uint64_t node) const {
    if (node >= nodes.size()) norvik::panic("node index {} out of range ({} nodes)", node, nodes.size());
    const Node& n = nodes[node];
    // A leaf's child_begin is no pool offset (a showdown keeps its card count there).
    if (n.child_count == 0) return ChildList(child_pool.data(), 0, node);
    // The parent's index goes along because the pool holds distances from the parent, as written
    // by set_child, not node indices.
    return ChildList(child_pool.data() + n.child_begin, n.child_count, node);
}

// A decision has one action per child, so entry j here leads to child j and child_count serves as
// the length of both slices. Other kinds of node give an empty span. The span points into
// action_pool and goes stale when that pool grows.
std::span<const PooledAction> Tree::actions(std::uint64_t node) const {
    if (node >= nodes.size()) norvik::panic("node index {} out of range ({} nodes)", node, nodes.size());
    const Node& n = nodes[node];
    if (n.kind != NodeKind::Decision) return {};
    return {action_pool.data() + n.extra, n.child_count};
}

// Goes through actions(), so a node that is no decision has an empty list and panics for whatever
// j is asked.
Action Tree::action(std::uint64_t node, std::size_t j) const {
    const auto list = actions(node);
    if (j >= list.size()) norvik::panic("action {} out of range at node {} ({} actions)", j, node, list.size());
    return Action{list[j].kind, labels[list[j].label_id], list[j].amount};
}

std::vector<Action> Tree::action_list(std::uint64_t node) const {
    std::vector<Action> out;
    for (const PooledAction& a : actions(node)) out.push_back(Action{a.kind, labels[a.label_id], a.amount});
    return out;
}

// The reference points into chance_sets, which several nodes may share, and it goes stale if a
// later add_chance_set grows that vector.
const ChanceClasses& Tree::chance(std::uint64_t node) const {
    if (node >= nodes.size()) norvik::panic("node index {} out of range ({} nodes)", node, nodes.size());
    const Node& n = nodes[node];
    if (n.kind != NodeKind::Chance) norvik::panic("node {} is not a chance node", node);
    return chance_sets[n.extra];
}

std::span<const Card> Tree::showdown_cards(std::uint64_t node) const {
    if (node >= nodes.size()) norvik::panic("node index {} out of range ({} nodes)", node, nodes.size());
    const Node& n = nodes[node];
    if (n.kind != NodeKind::Showdown) return {};
    const std::size_t count = n.child_begin;
    // Up to four cards sit in the bytes of extra itself, and a longer list lies in card_pool with
    // extra as its offset. For the short form the span points into the node, so appending nodes
    // can invalidate it.
    if (count <= 4) return {reinterpret_cast<const Card*>(&n.extra), count};
    return {card_pool.data() + n.extra, count};
}

// Counts capacity rather than size, since spare room is allocated memory as well.
std::size_t Tree::memory_bytes() const {
    std::size_t bytes = nodes.capacity() * sizeof(Node) + child_pool.capacity() * sizeof(std::uint32_t) +
                        action_pool.capacity() * sizeof(PooledAction) + card_pool.capacity();
    for (const ChanceClasses& c : chance_sets) {
        bytes += sizeof(ChanceClasses) + c.cards.capacity() + c.weights.capacity() * sizeof(std::uint32_t);
        for (const auto& cls : c.classes) bytes += sizeof(cls) + cls.capacity();
    }
    // A string of up to 15 characters is taken to live inside the string object, so only longer
    // ones add a heap block.
    for (const std::string& l : labels) bytes += sizeof(std::string) + (l.capacity() > 15 ? l.capacity() : 0);
    return bytes;
}

// The labels vector is the authority and the map is just an index into it. Labels are appended and
// never moved here, so an id already stored in action_pool stays valid.
std::uint32_t Tree::intern_label(const std::string& text) {
    auto it = label_ids_.find(text);
    if (it != label_ids_.end()) return it->second;
    // A tree copied or read elsewhere may hold labels the map has not seen yet.
    if (label_ids_.size() != labels.size()) {
        // Differing sizes show that the map lags behind the vector. Rebuilding before the append
        // keeps a label that is already present from getting a second id.
        label_ids_.clear();
        for (std::uint32_t i = 0; i < labels.size(); ++i) label_ids_.emplace(labels[i], i);
        it = label_ids_.find(text);
        if (it != label_ids_.end()) return it->second;
    }
    const auto id = static_cast<std::uint32_t>(labels.size());
    labels.push_back(text);
    label_ids_.emplace(text, id);
    return id;
}

std::int32_t Tree::pot(std::uint64_t node) const {
    if (node >= nodes.size()) norvik::panic("node index {} out of range ({} nodes)", node, nodes.size());
    return pot_of(nodes[node]);
}

// Must run before the node is appended, because an empty node list is how it recognises the root.
// The add functions store contributions but no pot, so the pot has to follow from them. With a
// root pot of 10 and nothing put in, the base is 10. After a bet of 5 the contributions are (5, 0)
// and the pot must be 15.
void Tree::check_pot(std::int32_t pot, std::array<std::int32_t, 2> contributions) {
    if (contributions[0] < 0 || contributions[1] < 0)
        norvik::panic("node {}: negative contributions ({}, {})", nodes.size(), contributions[0], contributions[1]);
    // Two 32-bit contributions can sum past 32 bits, so the sum is taken in 64.
    const std::int64_t put_in = std::int64_t(contributions[0]) + contributions[1];
    if (nodes.empty()) {
        const std::int64_t base = pot - put_in;
        // Only the lower bound needs a test: the contributions are not negative, so the base
        // cannot exceed the pot, which is already a 32-bit value.
        if (base < std::numeric_limits<std::int32_t>::min())
            norvik::panic("node 0: pot {} less its contributions ({}, {}) is no 32-bit chip count", pot,
                          contributions[0], contributions[1]);
        pot_base_ = static_cast<std::int32_t>(base);
        return;
    }
    if (pot_base_ + put_in != pot)
        norvik::panic("node {}: pot {} does not match its contributions ({}, {}) on a pot of {} before any action",
                      nodes.size(), pot, contributions[0], contributions[1], pot_base_);
}

// Interns the label texts first, then hands over to add_decision_pooled. Callers that already hold
// label ids can skip this step.
std::uint64_t Tree::add_decision(Player to_act, std::int32_t pot, std::array<std::int32_t, 2> contributions,
                                 std::span<const Action> list) {
    std::vector<PooledAction> pooled;
    pooled.reserve(list.size());
    for (const Action& a : list) pooled.push_back(PooledAction{a.kind, a.amount, intern_label(a.label)});
    return add_decision_pooled(to_act, pot, contributions, pooled);
}

std::uint64_t Tree::add_decision_pooled(Player to_act, std::int32_t pot, std::array<std::int32_t, 2> contributions,
                                        std::span<const PooledAction> list) {
    check_node_room(*this);
    check_pot(pot, contributions);
    Node n;
    n.kind = NodeKind::Decision;
    n.player = to_act;
    n.contributions = contributions;
    if (list.size() > kMaxChildren) norvik::panic("decision with {} actions (at most {})", list.size(), kMaxChildren);
    n.child_begin = pool_offset(child_pool.size(), list.size(), "child");
    n.child_count = static_cast<std::uint16_t>(list.size());
    n.extra = pool_offset(action_pool.size(), list.size(), "action");
    // The new child slots start at 0, which is no valid link because a child lies after its
    // parent. The caller fills them through set_child as the children are created.
    child_pool.resize(child_pool.size() + list.size(), 0);
    action_pool.insert(action_pool.end(), list.begin(), list.end());
    nodes.push_back(n);
    return nodes.size() - 1;
}

std::uint64_t Tree::add_showdown(std::int32_t pot, std::array<std::int32_t, 2> contributions,
                                 std::span<const Card> cards) {
    check_node_room(*this);
    check_pot(pot, contributions);
    // child_count stays unused for a showdown. The card count goes into child_begin, and
    // showdown_cards reads it back from there.
    if (cards.size() > 0xFFFF) norvik::panic("showdown with {} cards", cards.size());
    Node n;
    n.kind = NodeKind::Showdown;
    n.contributions = contributions;
    n.child_begin = static_cast<std::uint32_t>(cards.size());
    if (cards.size() <= 4) {
        // An empty span may carry a null pointer, which memcpy must never see.
        if (!cards.empty()) std::memcpy(&n.extra, cards.data(), cards.size());
    } else {
        n.extra = pool_offset(card_pool.size(), cards.size(), "card");
        card_pool.insert(card_pool.end(), cards.begin(), cards.end());
    }
    nodes.push_back(n);
    return nodes.size() - 1;
}

std::uint64_t Tree::add_fold(Player winner, std::int32_t pot, std::array<std::int32_t, 2> contributions) {
    check_node_room(*this);
    check_pot(pot, contributions);
    Node n;
    n.kind = NodeKind::Fold;
    // In a fold node the player field names the winner of the pot, not a player to act.
    n.player = winner;
    n.contributions = contributions;
    nodes.push_back(n);
    return nodes.size() - 1;
}

std::uint64_t Tree::add_chance(std::int32_t pot, std::array<std::int32_t, 2> contributions,
                               std::uint32_t chance_set) {
    check_node_room(*this);
    check_pot(pot, contributions);
    if (chance_set >= chance_sets.size()) norvik::panic("chance set {} out of range", chance_set);
    // The node gets one child slot per class, in the order of the set's cards, so child j is the
    // subtree for cards[j]. The set must therefore be added before the node.
    const std::size_t count = chance_sets[chance_set].cards.size();
    Node n;
    n.kind = NodeKind::Chance;
    n.contributions = contributions;
    if (count > kMaxChildren) norvik::panic("chance node with {} classes (at most {})", count, kMaxChildren);
    n.child_begin = pool_offset(child_pool.size(), count, "child");
    n.child_count = static_cast<std::uint16_t>(count);
    n.extra = chance_set;
    child_pool.resize(child_pool.size() + count, 0);
    nodes.push_back(n);
    return nodes.size() - 1;
}

// Returns the index of an equal set if there is one, so nodes with the same cards, weights and
// classes share storage. The search is linear, and Builder keeps its calls few by caching the
// indices it gets.
std::uint32_t Tree::add_chance_set(ChanceClasses classes) {
    for (std::uint32_t i = 0; i < chance_sets.size(); ++i)
        if (chance_sets[i] == classes) return i;
    chance_sets.push_back(std::move(classes));
    return static_cast<std::uint32_t>(chance_sets.size() - 1);
}

// Stores the distance from parent to child: child 9 of node 5 is kept as 4. The child must come
// after its parent and lie within 32 bits of it, even though node indices themselves are 64-bit.
void Tree::set_child(std::uint64_t node, std::size_t j, std::uint64_t child) {
    if (node >= nodes.size()) norvik::panic("node index {} out of range ({} nodes)", node, nodes.size());
    const Node& n = nodes[node];
    if (j >= n.child_count) norvik::panic("child {} out of range at node {} ({} children)", j, node, n.child_count);
    if (child <= node || child - node > std::numeric_limits<std::uint32_t>::max())
        norvik::panic("child {} of node {} breaks pre-order", child, node);
    child_pool[n.child_begin + j] = static_cast<std::uint32_t>(child - node);
}

// Compares what the trees mean, not how they are laid out. Pool offsets and label ids may differ,
// for instance when the same labels were interned in another order or river subtrees do not share
// their slices.
bool Tree::same_as(const Tree& o) const {
    if (nodes.size() != o.nodes.size() || starting_pot != o.starting_pot || rake_rate != o.rake_rate ||
        rake_cap != o.rake_cap || iso != o.iso)
        return false;
    for (std::uint64_t i = 0; i < nodes.size(); ++i) {
        const Node& a = nodes[i];
        const Node& b = o.nodes[i];
        if (a.kind != b.kind || a.player != b.player || pot_of(a) != o.pot_of(b) ||
            a.contributions != b.contributions || a.child_count != b.child_count)
            return false;
        // The child counts were found equal just above, so the second range needs no end of its
        // own.
        if (!std::equal(children(i).begin(), children(i).end(), o.children(i).begin())) return false;
        switch (a.kind) {
            case NodeKind::Decision: {
                const auto x = actions(i), y = o.actions(i);
                // Both nodes are decisions with equal child counts, so x and y have the same
                // length and y[j] is in range.
                for (std::size_t j = 0; j < x.size(); ++j)
                    if (x[j].kind != y[j].kind || x[j].amount != y[j].amount || label(x[j]) != o.label(y[j]))
                        return false;
                break;
            }
            case NodeKind::Showdown: {
                const auto x = showdown_cards(i), y = o.showdown_cards(i);
                if (!std::equal(x.begin(), x.end(), y.begin(), y.end())) return false;
                break;
            }
            case NodeKind::Chance:
                if (!(chance(i) == o.chance(i))) return false;
                break;
            case NodeKind::Fold: break;
        }
    }
    return true;
}

// ---- Betting rules ----

void DealtCards::push_back(Card c) {
    // Room is for the turn and the river, and a third card would mean that a street was opened
    // after the river.
    if (count >= cards.size()) norvik::panic("more than two cards dealt after the flop");
    cards[count++] = c;
}

// Both players begin with the same stack. The equal-stack check at the end of a street relies on
// this.
BettingState root_state(const TreeBuildConfig& config) {
    BettingState s;
    s.pot = config.starting_pot;
    s.stacks = {config.effective_stack, config.effective_stack};
    return s;
}

// Pot, stacks and contributions carry over, since contributions count the whole hand, while the
// state of the street is reset. The old aggressor must be saved before it is cleared, because it
// decides whether the first player to act gets the donk sizes.
BettingState next_street_state(const BettingState& end, Card card) {
    BettingState s = end;
    s.dealt.push_back(card);
    s.to_act = Player::Oop;
    s.to_call = 0;
    s.street_checked = false;
    s.previous_aggressor = end.aggressor;
    s.aggressor = Player::None;
    s.raises = 0;
    return s;
}

// Fills out with check and bets when there is nothing to call, otherwise with fold, call and
// raises. The order follows the configured sizes and becomes the order of the children in the
// tree. The old contents of out are dropped, so one vector can serve many calls.
void generate_action_specs(const BettingState& s, const StreetSizing& sizing, bool allow_all_in,
                           std::vector<ActionSpec>& out) {
    out.clear();
    const Player p = s.to_act;
    const Player o = other(p);
    const std::int32_t stack_p = s.stacks[index_of(p)];
    const std::int32_t stack_o = s.stacks[index_of(o)];
    const bool thr_on = threshold_active(sizing.all_in_threshold);
    // Sizes already produced at this node, for dropping duplicates.
    constexpr std::size_t kSeen = 64;
    // The first 64 sizes go into a fixed array, so ordinary size lists need no allocation. Further
    // ones spill into the vector.
    std::int32_t seen_small[kSeen];
    std::vector<std::int32_t> seen_big;
    std::size_t seen_n = 0;
    // Tests and records in one call: a new size is remembered as soon as it is asked about. seen_n
    // keeps counting past 64, hence the cap when the array is scanned.
    auto seen = [&](std::int32_t x) {
        if (seen_before(seen_small, std::min(seen_n, kSeen), x)) return true;
        for (std::int32_t v : seen_big)
            if (v == x) return true;
        if (seen_n < kSeen) seen_small[seen_n] = x; else seen_big.push_back(x);
        ++seen_n;
        return false;
    };

    if (s.to_call <= 0) {
        out.push_back(ActionSpec{ActionType::Check, AllInForm::None, 0, 0});
        const std::int32_t eff = std::min(stack_p, stack_o);
        // With no chips behind, checking is the sole action. A hand that is all-in therefore still
        // passes through check nodes on the later streets until the showdown.
        if (eff <= 0) return;
        // True before anyone has checked or bet on this street. The donk sizes apply when the
        // out-of-position player opens a street after the other player was the last aggressor on
        // the one before.
        const bool first_decision = !s.street_checked && s.aggressor == Player::None;
        const std::vector<float>& sizes =
            (p == Player::Oop && first_decision && s.previous_aggressor == Player::Ip) ? sizing.donks
            : p == Player::Oop                                                          ? sizing.oop_bets
                                                                                        : sizing.ip_bets;
        for (float f : sizes) {
            // A bet is a fraction of the pot, capped by the shorter stack and raised to at least 1
            // chip. With a pot of 60, stacks of 50 and a size of 0.75, x is 45.
            std::int32_t x = std::min(round_chips(static_cast<float>(s.pot) * f), eff);
            x = std::max(x, 1);
            // A bet that takes a large enough share of the shorter stack becomes all-in. With a
            // threshold of 80, betting 45 out of 50 is 90 percent, so x becomes 50.
            if (thr_on && 100.0f * (static_cast<float>(x) / static_cast<float>(eff)) >= sizing.all_in_threshold)
                x = eff;
            // Duplicates are dropped after the jump to all-in, so two sizes that both pass the
            // threshold give a single action.
            if (seen(x)) continue;
            if (x == eff) {
                if (!allow_all_in) continue;
                out.push_back(ActionSpec{ActionType::Bet, AllInForm::AllIn, x, x});
            } else {
                out.push_back(ActionSpec{ActionType::Bet, AllInForm::None, x, x});
            }
        }
        return;
    }

    out.push_back(ActionSpec{ActionType::Fold, AllInForm::None, 0, 0});
    const std::int32_t c = std::min(s.to_call, stack_p);
    out.push_back(ActionSpec{ActionType::Call, AllInForm::None, c, c});
    // R is the largest raise on top of the call: what the player has left after calling, but no
    // more than the opponent can still match. If the opponent is already all-in, R is 0 and no
    // raise is offered.
    const std::int32_t R = std::min(stack_p - c, stack_o);
    if (R <= 0 || !(sizing.unlimited_raises || s.raises < sizing.max_raises)) return;
    // The last raise the cap permits ignores the configured sizes and goes all-in. With max_raises
    // of 3, this happens once two raises have been made. If all-ins are not allowed, that spot has
    // just fold and call.
    if (!sizing.unlimited_raises && s.raises + 1 == sizing.max_raises && sizing.last_raise_is_all_in) {
        if (allow_all_in) out.push_back(ActionSpec{ActionType::Raise, AllInForm::Forced, c + R, R});
        return;
    }
    const std::vector<float>& sizes = p == Player::Oop ? sizing.oop_raises : sizing.ip_raises;
    // Raise sizes are fractions of the pot as it would stand after calling. With 150 in the pot
    // and 50 to call, the base is 200, so a size of 0.5 raises by 100 and costs 150 in total. The
    // sum is taken in 64 bits before the conversion.
    const float base = static_cast<float>(static_cast<std::int64_t>(s.pot) + c);
    for (float f : sizes) {
        std::int32_t x = std::min(round_chips(base * f), R);
        if (x <= 0) continue;
        if (thr_on && 100.0f * (static_cast<float>(x) / static_cast<float>(R)) >= sizing.all_in_threshold) x = R;
        // A raise must be at least as large as the amount to call, unless it is an allowed all-in.
        // With 50 to call and R of 200, a raise of 30 is lifted to 50. If R is 40, the 30 is
        // dropped, but a size that reached 40 stays as an all-in.
        if (x < s.to_call && !(x == R && allow_all_in)) {
            if (s.to_call <= R) x = s.to_call;
            else continue;
        }
        if (seen(x)) continue;
        if (x == R) {
            if (!allow_all_in) continue;
            out.push_back(ActionSpec{ActionType::Raise, AllInForm::AllIn, c + x, x});
        } else {
            out.push_back(ActionSpec{ActionType::Raise, AllInForm::None, c + x, x});
        }
    }
}

// A form of generate_action_specs that carries finished label texts instead of the parts from
// which they are made.
std::vector<Action> generate_actions(const BettingState& state, const StreetSizing& sizing, bool allow_all_in) {
    std::vector<ActionSpec> generated;
    generate_action_specs(state, sizing, allow_all_in, generated);
    std::vector<Action> out;
    out.reserve(generated.size());
    for (const ActionSpec& a : generated) out.push_back(Action{a.kind, action_label(a), a.amount});
    return out;
}

// Works on a copy, so the caller can apply each action of a node to the same state. The amount a
// is the chips the player puts in now, which for a raise includes the call.
TreeStep apply_tree_action(const BettingState& s, ActionType kind, std::int32_t a) {
    const Player p = s.to_act;
    const Player o = other(p);
    const std::size_t pi = index_of(p);
    TreeStep step;
    step.state = s;
    BettingState& n = step.state;
    switch (kind) {
        case ActionType::Check:
            // The second check in a row ends the street, while the first one passes the turn to
            // the other player.
            if (s.street_checked) {
                step.kind = StepKind::StreetEnd;
            } else {
                step.kind = StepKind::NextDecision;
                n.to_act = o;
                n.street_checked = true;
            }
            return step;
        case ActionType::Bet:
        case ActionType::Raise:
            n.pot += a;
            n.contributions[pi] += a;
            n.stacks[pi] -= a;
            // A raise leaves the opponent facing the part above the call: with 50 to call, putting
            // in 150 leaves 100.
            n.to_call = kind == ActionType::Bet ? a : a - s.to_call;
            n.to_act = o;
            n.street_checked = false;
            n.aggressor = p;
            if (kind == ActionType::Raise) n.raises = static_cast<std::uint8_t>(s.raises + 1);
            step.kind = StepKind::NextDecision;
            return step;
        // A call ends the street even when it puts a player all-in, and end_street then decides
        // between a chance node and a showdown.
        case ActionType::Call:
            n.pot += a;
            n.contributions[pi] += a;
            n.stacks[pi] -= a;
            n.to_call = 0;
            step.kind = StepKind::StreetEnd;
            return step;
        // Folding moves no chips, so the pot and the unequal contributions stay as they were.
        case ActionType::Fold:
            step.kind = StepKind::Fold;
            step.winner = o;
            return step;
    }
    norvik::panic("action of unknown kind {}", static_cast<int>(kind));
}

// ---- Builder ----

namespace {

constexpr int kFlop = 0, kTurn = 1, kRiver = 2;

// Holds the tree under construction and a stack of unfinished nodes. An instance serves for one
// run, because run() moves the tree out. The config is kept by reference and must outlive it.
class Builder {
public:
    Builder(const TreeBuildConfig& config, std::span<const Card> flop, bool iso)
        : cfg_(config), iso_(iso), limit_(std::min(config.max_nodes, kMaxTreeNodes)) {
        // Copies into an array of three, so the caller must have checked the length of the flop.
        // build_tree_impl does so.
        std::copy(flop.begin(), flop.end(), flop_.begin());
        const CanonicalSuits cs = canonicalize_suits(flop);
        flop_map_ = cs.suit_map;
        flop_count_ = cs.suit_count;
        river_set_.fill(-1);
    }

    // Opens the root as node 0, then calls step() until the stack is empty. Keeping the stack on
    // the heap frees the depth of the tree from the call stack. A failed step leaves a partial
    // tree, which is not returned.
    norvik::Result<Tree> run() {
        tree_.starting_pot = cfg_.starting_pot;
        tree_.rake_rate = cfg_.rake_rate;
        tree_.rake_cap = cfg_.rake_cap;
        tree_.iso = iso_;
        Context root_ctx{flop_map_, flop_count_, 0};
        if (!open_decision(root_state(cfg_), kFlop, root_ctx)) return limit_error();
        while (!stack_.empty()) {
            if (!step()) return limit_error();
        }
        shrink(tree_.nodes);
        shrink(tree_.child_pool);
        shrink(tree_.action_pool);
        shrink(tree_.card_pool);
        shrink(tree_.chance_sets);
        shrink(tree_.labels);
        return std::move(tree_);
    }

private:
    // What the cards dealt so far mean for later deals. It is copied into each frame, so one turn
    // branch can extend its suit map without touching its siblings.
    struct Context {
        SuitMap map;
        std::uint8_t suit_count;
        Card turn_card;  // the physical turn card (the class representative in an iso tree)
    };
    // A node whose children are not all made yet: next is the child to make now, and the frame is
    // popped when next reaches count. The state is the one at the node, to which each action or
    // card is applied afresh.
    struct Frame {
        std::uint64_t node;
        std::uint32_t next;
        std::uint32_t count;
        bool chance;
        int street;  // decision: its street; chance: the street that ended
        BettingState state;
        Context ctx;
        std::uint64_t template_root;  // river chance: the generated subtree copied for later cards
        std::uint64_t template_end;
    };

    // The built tree lives through the whole solve: it keeps no room to grow.
    template <typename V>
    static void shrink(V& v) {
        if (v.capacity() > v.size()) v.shrink_to_fit();
    }

    norvik::Error limit_error() const {
        return norvik::err("the game tree would exceed {} nodes; use fewer bet and raise sizes or a raise cap",
                           limit_);
    }

    // Grows the node list without ever reserving past the limit.
    bool room_for(std::uint64_t n) {
        auto& nodes = tree_.nodes;
        if (nodes.size() + n > limit_) return false;
        if (nodes.size() + n > nodes.capacity()) {
            // Growth is done here because push_back could double the capacity past the limit.
            // Capacity doubles from at least 1024 nodes and stops at the limit, which itself may
            // be reached exactly.
            std::uint64_t want = std::max<std::uint64_t>(nodes.capacity() * 2, nodes.size() + n);
            want = std::max<std::uint64_t>(want, 1024);
            nodes.reserve(std::min<std::uint64_t>(want, limit_));
        }
        return true;
    }

    const StreetSizing& sizing(int street) const {
        return street == kFlop ? cfg_.flop : street == kTurn ? cfg_.turn : cfg_.river;
    }

    std::uint32_t label_id(const ActionSpec& a) {
        // Packs kind, form and the shown number into one key, so a repeated action needs no string
        // formatting. The cast to unsigned keeps a negative number from spreading its sign into
        // the upper fields.
        const std::uint64_t key = (std::uint64_t(a.kind) << 40) | (std::uint64_t(a.form) << 32) |
                                  static_cast<std::uint32_t>(a.shown);
        auto it = label_cache_.find(key);
        if (it != label_cache_.end()) return it->second;
        const std::uint32_t id = tree_.intern_label(action_label(a));
        label_cache_.emplace(key, id);
        return id;
    }

    // The node lands at the index nodes.size() had before the call, and the callers use that to
    // link it. specs_ and pooled_ are scratch space overwritten by the next call, so step() reads
    // the actions back from action_pool. The push may move the frames, which makes references to
    // them stale.
    bool open_decision(const BettingState& s, int street, const Context& ctx) {
        if (!room_for(1)) return false;
        generate_action_specs(s, sizing(street), cfg_.allow_all_in, specs_);
        pooled_.clear();
        for (const ActionSpec& a : specs_) pooled_.push_back(PooledAction{a.kind, a.amount, label_id(a)});
        const std::uint64_t idx = tree_.add_decision_pooled(s.to_act, s.pot, s.contributions, pooled_);
        stack_.push_back(Frame{idx, 0, static_cast<std::uint32_t>(pooled_.size()), false, street, s, ctx, 0, 0});
        return true;
    }

    // Made on first use and then shared by all flop endings, since the 49 remaining cards do not
    // depend on the betting.
    std::uint32_t turn_set() {
        if (turn_set_ < 0) {
            std::vector<Card> cands;
            for (Card c = 0; c < 52; ++c)
                if (c != flop_[0] && c != flop_[1] && c != flop_[2]) cands.push_back(c);
            turn_set_ = tree_.add_chance_set(iso_ ? iso_chance_classes(cands, flop_map_, flop_count_)
                                                  : plain_chance_classes(cands));
        }
        return static_cast<std::uint32_t>(turn_set_);
    }

    std::uint32_t river_set(const Context& ctx) {
        // The turn card alone is enough as a key: the suit map in ctx is the flop's map extended
        // by that card, so it is the same on every betting line.
        std::int32_t& slot = river_set_[ctx.turn_card];
        if (slot < 0) {
            std::vector<Card> cands;
            for (Card c = 0; c < 52; ++c)
                if (c != flop_[0] && c != flop_[1] && c != flop_[2] && c != ctx.turn_card) cands.push_back(c);
            slot = static_cast<std::int32_t>(tree_.add_chance_set(
                iso_ ? iso_chance_classes(cands, ctx.map, ctx.suit_count) : plain_chance_classes(cands)));
        }
        return static_cast<std::uint32_t>(slot);
    }

    // The end of a street: a showdown after the river, else a chance node.
    bool end_street(const BettingState& s, int street, const Context& ctx, std::uint64_t parent, std::size_t j) {
        // The showdown gets exactly two dealt cards, turn and river, so they are stored inside the
        // node. copy_river_subtree depends on that.
        if (street == kRiver) {
            if (!room_for(1)) return false;
            tree_.set_child(parent, j, tree_.add_showdown(s.pot, s.contributions, {s.dealt.begin(), s.dealt.end()}));
            return true;
        }
        // Both players start level, and bets and raises are capped by what the other can match, so
        // a check-check or a call leaves equal stacks.
        if (s.stacks[0] != s.stacks[1]) {
            if (iso_)
                norvik::panic("flop action terminated with unequal stacks ({} vs {}); chance should only occur "
                              "after check-check or bet-call",
                              s.stacks[0], s.stacks[1]);
            norvik::panic("flop action terminated with unequal stacks ({} vs {}); this should be impossible "
                          "because a chance transition only happens after check-check or bet-call",
                          s.stacks[0], s.stacks[1]);
        }
        if (!room_for(1)) return false;
        const std::uint32_t set = street == kFlop ? turn_set() : river_set(ctx);
        const std::uint64_t idx = tree_.add_chance(s.pot, s.contributions, set);
        tree_.set_child(parent, j, idx);
        stack_.push_back(Frame{idx, 0, tree_.nodes[idx].child_count, true, street, s, ctx, 0, 0});
        return true;
    }

    // Appends a copy of the river subtree [root, end) whose showdowns carry `river` as
    // their second card. Decision and fold records copy verbatim: their child and action
    // slices are shared, child links being relative.
    bool copy_river_subtree(std::uint64_t root, std::uint64_t end, Card river) {
        const std::uint64_t n = end - root;
        if (!room_for(n)) return false;
        auto& nodes = tree_.nodes;
        const std::size_t base = nodes.size();
        nodes.resize(base + n);  // room_for reserved: no reallocation, the source stays put
        std::copy(nodes.begin() + static_cast<std::ptrdiff_t>(root), nodes.begin() + static_cast<std::ptrdiff_t>(end),
                  nodes.begin() + static_cast<std::ptrdiff_t>(base));
        for (std::size_t i = base; i < nodes.size(); ++i) {
            Node& node = nodes[i];
            // Entry 0 is the turn card and stays, and entry 1 is the river card. Each showdown
            // copy holds its own cards, so this write leaves the source untouched.
            if (node.kind == NodeKind::Showdown) reinterpret_cast<Card*>(&node.extra)[1] = river;
        }
        return true;
    }

    // Makes the next child of the top frame, or pops the frame when it has none left. A new child
    // with children of its own goes on top and is finished first, which gives the pre-order that
    // set_child demands. False means the node limit was hit.
    bool step() {
        Frame& f = stack_.back();
        if (f.next == f.count) {
            stack_.pop_back();
            return true;
        }
        // The position advances before the child is made, since f may no longer be valid
        // afterwards.
        const std::uint32_t j = f.next++;
        const std::uint64_t parent = f.node;
        if (!f.chance) {
            // Taken by value, because opening a child appends to action_pool and can move it.
            const PooledAction a = tree_.action_pool[tree_.nodes[parent].extra + j];
            const TreeStep st = apply_tree_action(f.state, a.kind, a.amount);
            const int street = f.street;
            const Context ctx = f.ctx;  // f may move once the stack grows
            switch (st.kind) {
                case StepKind::Fold:
                    if (!room_for(1)) return false;
                    tree_.set_child(parent, j, tree_.add_fold(st.winner, st.state.pot, st.state.contributions));
                    return true;
                case StepKind::NextDecision: {
                    const std::uint64_t idx = tree_.nodes.size();
                    if (!open_decision(st.state, street, ctx)) return false;
                    tree_.set_child(parent, j, idx);
                    return true;
                }
                case StepKind::StreetEnd: return end_street(st.state, street, ctx, parent, j);
            }
            return true;
        }

        const ChanceClasses& classes = tree_.chance_sets[tree_.nodes[parent].extra];
        const Card rep = classes.cards[j];
        if (f.street == kFlop) {
            // The extended suit map and the turn card belong to this branch alone, so they go into
            // a copy. ctx keeps the physical card, which river_set needs for exclusion, while the
            // state receives the canonical one in an iso tree.
            Context ctx = f.ctx;
            ctx.turn_card = rep;
            Card dealt = rep;
            if (iso_) {
                dealt = canonical_key(rep, ctx.map, ctx.suit_count);
                extend_suit_map(ctx.map, ctx.suit_count, rep);
            }
            const BettingState s = next_street_state(f.state, dealt);
            const std::uint64_t idx = tree_.nodes.size();
            if (!open_decision(s, kTurn, ctx)) return false;
            tree_.set_child(parent, j, idx);
            return true;
        }
        // The suit map is not extended here, as no card follows the river.
        const Card dealt = iso_ ? canonical_key(rep, f.ctx.map, f.ctx.suit_count) : rep;
        // The betting after the river depends on pot and stacks, not on the card, so one subtree
        // is generated for the first card and copied for the others.
        if (j == 0) {
            const BettingState s = next_street_state(f.state, dealt);
            const Context ctx = f.ctx;
            const std::uint64_t idx = tree_.nodes.size();
            // Must be stored before open_decision, whose push can move the frame that f refers to.
            f.template_root = idx;
            if (!open_decision(s, kRiver, ctx)) return false;
            tree_.set_child(parent, j, idx);
            return true;
        }
        // Set once, before the first copy is appended. If the template spans nodes 1000 to 1039,
        // template_end is 1040, the second card's copy starts there and the third card's at 1080,
        // and both are taken from 1000.
        if (j == 1) f.template_end = tree_.nodes.size();  // child 0's subtree is complete
        const std::uint64_t idx = tree_.nodes.size();
        const std::uint64_t root = f.template_root, end = f.template_end;
        if (!copy_river_subtree(root, end, dealt)) return false;
        tree_.set_child(parent, j, idx);
        return true;
    }

    const TreeBuildConfig& cfg_;
    bool iso_;
    std::uint64_t limit_;
    std::array<Card, 3> flop_{};
    SuitMap flop_map_{};
    std::uint8_t flop_count_ = 0;
    Tree tree_;
    std::vector<Frame> stack_;
    std::vector<ActionSpec> specs_;
    std::vector<PooledAction> pooled_;
    std::unordered_map<std::uint64_t, std::uint32_t> label_cache_;
    // -1 marks a set that has not been made yet, here and in river_set_.
    std::int32_t turn_set_ = -1;
    std::array<std::int32_t, 52> river_set_{};
};

}  // namespace

namespace detail {

// Checks the input before a Builder exists, because its constructor and the 52-entry river table
// take three distinct cards below 52 for granted.
norvik::Result<Tree> build_tree_impl(const TreeBuildConfig& config, std::span<const Card> flop, bool iso) {
    bool ok = flop.size() == 3;
    for (std::size_t i = 0; ok && i < flop.size(); ++i) {
        if (flop[i] >= 52) ok = false;
        for (std::size_t k = 0; k < i; ++k)
            if (flop[k] == flop[i]) ok = false;
    }
    if (!ok) return norvik::err_text("the flop must be three distinct cards");
    // No pot, contribution or raise total can pass the starting pot plus both stacks; a
    // config whose sum fits 32 bits keeps every chip sum of the build in range.
    const std::int64_t most = std::int64_t(config.starting_pot) + 2 * std::int64_t(config.effective_stack);
    // For example, a pot of 2000000000 with stacks of 100000000 sums to 2200000000 and is refused,
    // though each number fits on its own. The sum is formed in 64 bits so that it cannot overflow.
    if (config.starting_pot < 0 || config.effective_stack < 0 || most > std::numeric_limits<std::int32_t>::max())
        return norvik::err("a starting pot of {} and stacks of {} do not fit the tree's 32-bit chip counts",
                           config.starting_pot, config.effective_stack);
    // The node list doubles as it grows; the outgrown copies go back to the system as
    // they are dropped rather than staying with the process.
    norvik::PromptRelease prompt;
    // Declared after prompt, so the builder and what is left of its memory are destroyed while
    // prompt is still alive.
    Builder builder(config, flop, iso);
    return builder.run();
}

}  // namespace detail

// Passes false for iso, so chance nodes use the plain classes and the dealt cards are the physical
// ones, without suit relabelling.
norvik::Result<Tree> build_tree(const TreeBuildConfig& config, std::span<const Card> flop) {
    return detail::build_tree_impl(config, flop, false);
}

}  // namespace gto
