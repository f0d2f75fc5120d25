/*
 * Moves a `Walker` through a solved tree, scaling hand reaches on the way, and turns a betting
 * line plus board cards into a node position. Every move goes through play, which takes a child
 * position: deal finds it by looking a board card up in the chance classes, play_edge by matching
 * a line edge against list_node_actions with pick_child. The navigations alternate the two,
 * dealing before an edge and again after the last one unless the walk ends sooner. The suit map
 * carries state between deals: a swap on the turn changes how the river card is looked up.
 */
#include "gto-engine/src/walker.h"

#include "common/log.h"
#include "gto-engine/src/cfr/evs.h"
#include "gto-engine/src/cfr/iteration.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace gto {

using namespace tree_view;

namespace {

std::vector<float> weights_of(const std::vector<WeightedCombo>& hands) {
    std::vector<float> w(hands.size());
    for (std::size_t h = 0; h < hands.size(); ++h) w[h] = hands[h].weight;
    return w;
}

bool holds(const HandCards& h, Card c) { return h[0] == c || h[1] == c; }

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && std::string_view(s).substr(s.size() - tail.size()) == tail;
}

// "(all-in)" at the end, or the forced form "(all-in, …)" anywhere.
bool is_all_in_label(const std::string& label) {
    // Both markers searched for are eight characters long, so a shorter label can hold neither.
    if (label.size() < 8) return false;
    return ends_with(label, "(all-in)") || label.find("(all-in,") != std::string::npos;
}

void report(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    norvik::write_log_line(text);
}

std::string describe(std::span<const NodeAction> actions) {
    // Indexed by NodeAction::Tag, so the order must follow that enum's values.
    static constexpr const char* kNames[] = {"Fold", "Check", "Call", "Bet", "Raise", "AllIn", "Card"};
    std::string out;
    for (const NodeAction& a : actions) {
        if (!out.empty()) out += ", ";
        out += a.is_sized() || a.tag == NodeAction::Call ? fmt::format("{}({})", kNames[a.tag], a.value)
                                                         : std::string(kNames[a.tag]);
    }
    return out;
}

// Keeps the rank and relabels the suit. With map {0, 3, 2, 1}, a real card of suit 3 becomes the
// tree card of the same rank in suit 1; Walker::real_card goes the other way.
Card map_card(Card c, const NavSuitMap& m) {
    return Card(4 * poker_eval::card_rank(c) + m[poker_eval::card_suit(c)]);
}

norvik::Result<std::uint8_t> deal(Walker& w, const NavBoard& board, std::uint8_t dealt, NavSuitMap& map,
                                  CardSwaps& swaps, bool stop_at_empty) {
    const Solver& s = w.game();
    // A loop, so that two Chance nodes in a row are both dealt before the next line edge is
    // applied. With both cards already dealt it returns success even if the walker still stands on
    // a Chance node.
    while (is_chance(s.tree.nodes.at(w.node))) {
        if (dealt >= 2) return dealt;
        const std::size_t slot = dealt == 0 ? 3 : 4;
        if (!board[slot]) {
            if (stop_at_empty) return dealt;
            return norvik::err_text("missing turn/river card");
        }
        const Card b = *board[slot];
        if (b >= 52) return norvik::err_text("card not available at chance node");
        // The lookup is in tree suits, so a relabelling made by the turn card already applies to
        // the river card here.
        const Card g = map_card(b, map);
        const ChanceClasses& ch = s.tree.chance(w.node);
        std::optional<std::size_t> found;
        // Searches all physical cards of each class, not just the representatives; the class
        // position is also the child position that play needs.
        for (std::size_t i = 0; i < ch.classes.size() && i < ch.cards.size() && !found; ++i)
            for (Card c : ch.classes[i])
                if (c == g) {
                    found = i;
                    break;
                }
        if (!found) return norvik::err_text("card not available at chance node");
        const Card rep = ch.cards[*found];
        // Exchanges two entries so the map stays a permutation. From the identity, a board card of
        // suit 3 whose representative has suit 1 gives old = 3: the entry holding 1 takes 3, then
        // map[3] becomes 1, leaving {0, 3, 2, 1}. The old value must be read before the overwrite,
        // or suit 3 would be lost from the map. The swap records the real board card b, not its
        // mapped form g.
        if (g != rep) {
            swaps.push_back({b, rep});
            const std::uint8_t sb = poker_eval::card_suit(b), sr = poker_eval::card_suit(rep);
            const std::uint8_t old = map[sb];
            for (std::uint8_t& x : map)
                if (x == sr) x = old;
            map[sb] = sr;
        }
        if (!play(w, *found)) return norvik::err_text("walker.play failed at chance");
        ++dealt;
    }
    return dealt;
}

}  // namespace

Walker::Walker(const Solver& s)
    : oop_reach(weights_of(s.oop)),
      ip_reach(weights_of(s.ip)),
      solver(&s),
      node(0) {}

// Inverts suit_map by search: under {0, 3, 2, 1}, tree suit 1 is found at real suit 3. A
// permutation has exactly one match, so the final return only serves a map that lacks the suit.
Card Walker::real_card(Card tree_card) const {
    const std::uint8_t ts = poker_eval::card_suit(tree_card);
    for (std::uint8_t real = 0; real < 4; ++real)
        if (suit_map[real] == ts) return Card(4 * poker_eval::card_rank(tree_card) + real);
    return tree_card;
}

// Checks the index before touching anything, which is what keeps the walker unchanged on an error.
// Node, reaches and history then move together.
norvik::Status play(Walker& w, std::uint64_t i) {
    const Solver& s = w.game();
    const Node& nd = s.tree.nodes.at(w.node);
    if (is_decision(nd)) {
        const std::size_t a_count = decision_action_count(nd);
        if (i >= a_count) return norvik::err_text("play: action index out of range");
        const std::vector<float> sigma = average_strategy(s, w.node);
        const bool p_oop = decision_player(nd) == Player::Oop;
        std::vector<float>& reach = p_oop ? w.oop_reach : w.ip_reach;
        // The strategy is laid out hand by hand, a_count entries each: with 3 actions, action 1 of
        // hand 2 is at 2 * 3 + 1 = 7. The opponent's reach stays as it was.
        for (std::size_t h = 0; h < reach.size(); ++h) reach[h] *= sigma[h * a_count + i];
    } else if (is_chance(nd)) {
        const ChanceClasses& ch = chance_view(s.tree, nd);
        if (i >= ch.cards.size()) return norvik::err_text("play: chance card index out of range");
        // The index passed the card check, so a miss here means the class lists and the node's
        // child count disagree: a broken tree rather than bad input, hence a panic.
        if (i >= ch.classes.size() || i >= ch.weights.size() || i >= nd.child_count)
            norvik::panic("chance node {} lacks class {}", w.node, i);
        // Blocking uses the representative, so reaches stay in tree suits even when the real board
        // card has another suit.
        const Card c = ch.cards[i];
        for (std::size_t h = 0; h < w.oop_reach.size(); ++h)
            if (holds(s.oop_cards[h], c)) w.oop_reach[h] = 0.0f;
        for (std::size_t h = 0; h < w.ip_reach.size(); ++h)
            if (holds(s.ip_cards[h], c)) w.ip_reach[h] = 0.0f;
    } else {
        return norvik::err_text("play: cannot play at terminal node");
    }
    w.node = child_of(s.tree, std::size_t(w.node), nd, std::size_t(i));
    w.history.push_back(i);
    return {};
}

// An entry's position is its child index, so callers can pass a position found here straight to
// play; no entry may be skipped or reordered.
std::vector<NodeAction> list_node_actions(const Solver& s, std::uint64_t node) {
    const Node& nd = s.tree.nodes.at(node);
    std::vector<NodeAction> out;
    if (is_chance(nd)) {
        for (Card c : chance_view(s.tree, nd).cards) out.push_back(NodeAction::card_of(c));
        return out;
    }
    if (!is_decision(nd)) return out;
    for (const PooledAction& a : s.tree.actions(node)) {
        // A stored action has no all-in flag; only its label tells. A call that is all-in stays a
        // Call, so that a Call edge still finds it.
        const bool all_in = is_all_in_label(s.tree.label(a));
        switch (a.kind) {
            case ActionType::Check: out.push_back(NodeAction::check()); break;
            case ActionType::Fold: out.push_back(NodeAction::fold()); break;
            case ActionType::Call: out.push_back(NodeAction::call(a.amount)); break;
            case ActionType::Bet: out.push_back(all_in ? NodeAction::all_in(a.amount) : NodeAction::bet(a.amount)); break;
            case ActionType::Raise:
                out.push_back(all_in ? NodeAction::all_in(a.amount) : NodeAction::raise(a.amount));
                break;
        }
    }
    return out;
}

norvik::Result<std::uint8_t> play_board_cards(Walker& w, const NavBoard& board, std::uint8_t dealt,
                                              NavSuitMap& suit_map, CardSwaps& swaps) {
    return deal(w, board, dealt, suit_map, swaps, false);
}

norvik::Result<std::uint8_t> play_runout_cards(Walker& w, const NavBoard& board, std::uint8_t dealt,
                                               NavSuitMap& suit_map, CardSwaps& swaps) {
    return deal(w, board, dealt, suit_map, swaps, true);
}

// Sized edges get two passes: a tolerant match on kind and amount, then the nearest size of
// whatever sized kind. Other edges need an action of their own kind.
std::optional<std::size_t> pick_child(std::span<const NodeAction> actions, const ActionEdge& e, std::uint64_t node) {
    auto first_of = [&](NodeAction::Tag tag) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < actions.size(); ++i)
            if (actions[i].tag == tag) return i;
        return std::nullopt;
    };
    std::optional<std::size_t> found;
    switch (e.kind.tag) {
        case ActionKind::Check: found = first_of(NodeAction::Check); break;
        case ActionKind::Fold: found = first_of(NodeAction::Fold); break;
        case ActionKind::Call: found = first_of(NodeAction::Call); break;
        case ActionKind::Bet:
        case ActionKind::Raise: {
            const NodeAction::Tag want = e.kind.tag == ActionKind::Bet ? NodeAction::Bet : NodeAction::Raise;
            for (std::size_t i = 0; i < actions.size() && !found; ++i)
                if ((actions[i].tag == want || actions[i].tag == NodeAction::AllIn) &&
                    std::llabs(std::int64_t(actions[i].value) - e.amount) <= 1)
                    found = i;
            if (found) return found;
            std::int64_t best = 0;
            for (std::size_t i = 0; i < actions.size(); ++i) {
                if (!actions[i].is_sized()) continue;
                const std::int64_t d = std::llabs(std::int64_t(actions[i].value) - e.amount);
                // The first sized action seeds best, and the strict comparison keeps the earlier
                // one on a tie. For an edge of 50 and sizes 33 and 75, the distances 17 and 25
                // pick 33.
                if (!found || d < best) found = i, best = d;
            }
            if (found)
                report(fmt::format("[walker] node {}: no action within 1 chip of {} {}; took the nearest size {}", node,
                                   e.label, e.amount, actions[*found].value));
            break;
        }
    }
    if (!found)
        report(fmt::format("[walker] action mismatch at node {}: line edge {} ({}) not among [{}]", node, e.label,
                           e.amount, describe(actions)));
    return found;
}

namespace {

// The decision step shared by both navigations.
norvik::Status play_edge(Walker& w, const ActionEdge& e) {
    const std::vector<NodeAction> actions = list_node_actions(w.game(), w.node);
    const std::optional<std::size_t> i = pick_child(actions, e, w.node);
    if (!i) return norvik::err_text("action mismatch");
    if (!play(w, *i)) return norvik::err_text("walker.play failed at decision");
    return {};
}

bool at_terminal(const Walker& w) {
    const Node& nd = w.game().tree.nodes.at(w.node);
    return is_showdown(nd) || is_fold(nd);
}

}  // namespace

norvik::Result<Walker> navigate(const Solver& s, std::span<const ActionEdge> line, const NavBoard& board,
                                CardSwaps& swaps) {
    Walker w(s);
    std::uint8_t dealt = 0;
    // The caller's list may already hold swaps; the walker keeps only those appended from this
    // position on.
    const std::size_t swaps_before = swaps.size();
    for (const ActionEdge& e : line) {
        // The walker's own suit_map is passed by reference, so each deal updates it in place; play
        // never touches it.
        auto d = play_board_cards(w, board, dealt, w.suit_map, swaps);
        if (!d) return norvik::err_text(d.error());
        dealt = *d;
        // Tested before the edge, so a line running past a fold or showdown reports "terminal"
        // rather than a mismatch.
        if (at_terminal(w)) return norvik::err_text("terminal");
        if (auto st = play_edge(w, e); !st) return norvik::err_text(st.error());
    }
    // Deals what follows the last edge: a line that closes a street therefore needs the next board
    // card, or the navigation fails.
    auto d = play_board_cards(w, board, dealt, w.suit_map, swaps);
    if (!d) return norvik::err_text(d.error());
    if (at_terminal(w)) return norvik::err_text("terminal");
    w.card_swaps.assign(swaps.begin() + std::ptrdiff_t(swaps_before), swaps.end());
    return w;
}

std::vector<Card> navigate_runout(const Solver& s, std::span<const ActionEdge> line, const NavBoard& board,
                                  std::size_t slot) {
    NavBoard b = board;
    // Emptying the slot makes the dealing stop at its Chance node, even when the caller's board
    // already has a card there.
    if (slot == 3 || slot == 4) b[slot].reset();
    Walker w(s);
    std::uint8_t dealt = 0;
    CardSwaps swaps;
    bool stopped = false;
    for (const ActionEdge& e : line) {
        auto d = play_runout_cards(w, b, dealt, w.suit_map, swaps);
        if (!d) return {};
        dealt = *d;
        // Later edges belong to streets after the wanted card, so they are ignored.
        if (is_chance(s.tree.nodes.at(w.node))) {
            stopped = true;
            break;
        }
        if (at_terminal(w)) return {};
        if (!play_edge(w, e)) return {};
    }
    if (!stopped) {
        auto d = play_runout_cards(w, b, dealt, w.suit_map, swaps);
        if (!d) return {};
    }
    std::vector<Card> out;
    if (!is_chance(s.tree.nodes.at(w.node))) return out;
    // A turn swap made on the way is already in the walker's map, so river representatives come
    // back in real suits too.
    for (const NodeAction& a : list_node_actions(s, w.node)) out.push_back(w.real_card(a.card()));
    return out;
}

}  // namespace gto
