/*
 * Walks a decoded solution in a fixed order and returns the first fault it meets as an error
 * Status, without changing the solution. validate_loaded_solution drives it: the board and both
 * hand lists come first, then one pass over the nodes, then chip values and board clashes, then
 * suit symmetry, and the row lengths last. The order matters because later steps use what earlier
 * ones have bounded, for instance hand cards as shift counts and combo indexes. expected_row_len
 * ties a node to its row size and is also available to callers outside.
 */
#include "src/solution_io/validate.h"

#include "gto-engine/src/cfr/chance.h"

#include "poker_eval/card.h"
#include "src/spot/spot_limits.h"

#include <cmath>

namespace norvik {

namespace {

// A list longer than the number of distinct two-card hands must repeat one, so this limit refuses
// it before any entry is read.
constexpr size_t kMaxHands = poker_eval::kNumCombos;

// Bounds the bytes but does not look for repeats; the flop's three cards are compared separately
// by the caller. An empty span passes.
Status check_cards(std::span<const uint8_t> cards, std::string_view what) {
    for (size_t i = 0; i < cards.size(); ++i) {
        if (cards[i] >= poker_eval::kNumCards) return err("{} card {} is byte {}, not a card", what, i, cards[i]);
    }
    return {};
}

// Tests each entry on its own and accepts an empty list. Repeated hands and clashes with the board
// are left to check_spot_values, which needs the two valid, different cards established here.
Status check_hands(const std::vector<gto::WeightedCombo>& hands, std::string_view who) {
    if (hands.size() > kMaxHands) return err("{} hands: {} entries, at most {} exist", who, hands.size(), kMaxHands);
    for (size_t i = 0; i < hands.size(); ++i) {
        const auto& h = hands[i];
        if (h.c1 >= poker_eval::kNumCards || h.c2 >= poker_eval::kNumCards || h.c1 == h.c2) {
            return err("{} hand {}: cards {} and {} are not two different cards", who, i, h.c1, h.c2);
        }
        // The finite test is needed beside the sign test because NaN < 0 is false. A weight of
        // exactly 0 passes, and there is no upper bound other than being finite.
        if (!std::isfinite(h.weight) || h.weight < 0.0f) return err("{} hand {}: weight {} is not usable", who, i, h.weight);
    }
    return {};
}

// Values no solve could have produced: a pot or bet outside the spot setup's chip range (the
// grading's pot sums would overflow), a rake that is not a rate, a hand holding a board card
// or listed twice, a dealt card already on the board.
Status check_spot_values(const LoadedSolution& s) {
    // The largest pot is a full starting pot plus a full commitment from both players, hence three
    // times the limit: with 10,000,000 chips that is 30,000,000.
    const int64_t max_pot = int64_t(kMaxSpotChips) * 3;
    const auto& t = s.tree;
    if (t.starting_pot < kMinSpotChips || t.starting_pot > kMaxSpotChips)
        return err("starting pot {} is outside 1 to 10,000,000 chips", t.starting_pot);
    // The rake is stored twice, in the tree and in the meta's config, and both copies must pass.
    // They are not compared with each other.
    for (float rate : {t.rake_rate, s.meta.config.rake_rate})
        if (!std::isfinite(rate) || rate < 0.0f || rate > 1.0f) return err("rake rate {} is not a fraction of the pot", rate);
    for (float cap : {t.rake_cap, s.meta.config.rake_cap})
        if (!std::isfinite(cap) || cap < 0.0f) return err("rake cap {} is not a chip count", cap);
    // Bit c stands for card c. The board has already been through check_cards, so the shifts stay
    // inside the 64-bit mask.
    uint64_t board = 0;
    for (uint8_t c : s.board) board |= uint64_t(1) << c;
    auto on_board = [&](uint8_t c) { return (board >> c) & 1; };
    for (const auto* hands : {&s.oop_combos, &s.ip_combos}) {
        const char* who = hands == &s.oop_combos ? "OOP" : "IP";
        // The flags start afresh for each player, so OOP and IP may hold the same hand; a repeat
        // counts as a fault within one list.
        std::vector<bool> seen(poker_eval::kNumCombos, false);
        for (size_t i = 0; i < hands->size(); ++i) {
            const auto& h = (*hands)[i];
            if (on_board(h.c1) || on_board(h.c2)) return err("{} hand {} holds a board card", who, i);
            size_t k = poker_eval::combo_index(h.c1, h.c2);
            if (seen[k]) return err("{} hand {} is listed twice", who, i);
            seen[k] = true;
        }
    }
    for (size_t i = 0; i < t.nodes.size(); ++i) {
        const StoredNode& n = t.nodes[i];
        // The commitments are tested next and then added up in 64 bits. With a starting pot of 100
        // and 50 committed by each player, the stored pot has to be exactly 200.
        if (n.pot < t.starting_pot || n.pot > max_pot) return err("node {}: pot {} is out of range", i, n.pot);
        for (int32_t c : n.committed)
            if (c < 0 || c > kMaxSpotChips) return err("node {}: {} chips committed is out of range", i, c);
        // The engine keeps no pot per node: it derives it from the contributions.
        if (int64_t(n.pot) != int64_t(t.starting_pot) + n.committed[0] + n.committed[1])
            return err("node {}: pot {} does not match its contributions ({} and {} on a starting pot of {})", i,
                       n.pot, n.committed[0], n.committed[1], t.starting_pot);
        for (const auto& a : n.actions)
            if (a.amount < 0 || a.amount > kMaxSpotChips) return err("node {}: bet amount {} is out of range", i, a.amount);
        // An isomorphic tree stores canonical representatives; its classes hold the real cards.
        for (uint8_t c : n.cards)
            if (!t.isomorphic && on_board(c)) return err("node {}: dealt card {} is on the board", i, c);
        // Unlike the representatives above, class cards are compared with the board whether or not
        // the tree is isomorphic.
        for (const auto& cls : n.classes)
            for (uint8_t c : cls)
                if (on_board(c)) return err("node {}: dealt card {} is on the board", i, c);
    }
    return {};
}

// Player 0 is OOP; any other value is counted as IP.
size_t hand_count(const LoadedSolution& s, uint8_t player) {
    return player == 0 ? s.oop_combos.size() : s.ip_combos.size();
}

}  // namespace

// The caller must pass a node index inside the tree, as nothing here checks it. A decision with 3
// actions for a player holding 200 hands gives 600, and the other node kinds give 0.
uint64_t expected_row_len(const LoadedSolution& s, size_t node) {
    const StoredNode& n = s.tree.nodes[node];
    if (n.kind != StoredNodeKind::Decision) return 0;
    return uint64_t(n.actions.size()) * hand_count(s, n.player);
}

// Callers get one message at most, so a file with several faults reports the earliest in this
// order. The version chooses which row lists are examined: 3 and above read byte_rows, lower ones
// read float_rows and ev_lists.
Status validate_loaded_solution(const LoadedSolution& s, uint32_t version) {
    const auto& nodes = s.tree.nodes;
    const size_t count = nodes.size();
    if (count == 0) return err_text("the tree has no nodes");

    if (s.board.size() != 3) return err("board: {} cards, a flop of 3 expected", s.board.size());
    if (auto st = check_cards(s.board, "board"); !st) return st;
    if (s.board[0] == s.board[1] || s.board[0] == s.board[2] || s.board[1] == s.board[2]) {
        return err_text("board: a card repeats");
    }
    if (auto st = check_hands(s.oop_combos, "OOP"); !st) return st;
    if (auto st = check_hands(s.ip_combos, "IP"); !st) return st;

    // Counts how often a node is named as a child. The test below reads the old count before
    // adding, so a second mention ends the check and a counter does not pass 2.
    std::vector<uint8_t> parents(count, 0);
    for (size_t i = 0; i < count; ++i) {
        const StoredNode& n = nodes[i];
        for (uint64_t c : n.children) {
            if (c >= count) return err("node {}: child {} is past the last node {}", i, c, count - 1);
            // Children must have higher indexes than their parent, which rules out cycles and
            // keeps node 0 from being a child. Node 4 naming child 4 or child 2 is refused.
            if (c <= i) return err("node {}: child {} does not come after it", i, c);
            if (parents[c]++) return err("node {}: child {} already has a parent", i, c);
        }
        auto where = [&](std::string_view what) { return fmt::format("node {} {}", i, what); };
        switch (n.kind) {
            case StoredNodeKind::Decision:
                if (n.actions.empty()) return err("node {}: decision without actions", i);
                if (n.actions.size() != n.children.size()) {
                    return err("node {}: {} actions but {} children", i, n.actions.size(), n.children.size());
                }
                break;
            case StoredNodeKind::Showdown:
                if (!n.children.empty()) return err("node {}: showdown with children", i);
                if (n.cards.size() + s.board.size() != 5) {
                    return err("node {}: showdown line of {} cards, 2 expected", i, n.cards.size());
                }
                // The string made by where lives until check_cards has returned, so passing it on
                // as a view is valid.
                if (auto st = check_cards(n.cards, where("showdown")); !st) return st;
                break;
            case StoredNodeKind::Fold:
                if (!n.children.empty()) return err("node {}: fold with children", i);
                break;
            case StoredNodeKind::Chance:
                if (n.children.empty()) return err("node {}: chance without children", i);
                // Dealt cards and children are parallel lists, one card for one child, so the
                // lengths must agree before anything pairs them up.
                if (n.cards.size() != n.children.size()) {
                    return err("node {}: {} dealt cards but {} children", i, n.cards.size(), n.children.size());
                }
                // Older trees may lack weights and classes; present lists must match.
                if (!n.weights.empty() && n.weights.size() != n.children.size()) {
                    return err("node {}: {} class weights but {} children", i, n.weights.size(), n.children.size());
                }
                if (!n.classes.empty() && n.classes.size() != n.children.size()) {
                    return err("node {}: {} card classes but {} children", i, n.classes.size(), n.children.size());
                }
                if (auto st = check_cards(n.cards, where("chance")); !st) return st;
                for (const auto& cls : n.classes) {
                    if (auto st = check_cards(cls, where("class")); !st) return st;
                }
                break;
        }
    }
    // Node 0 is the root and is skipped. As parents come before their children, one parent per
    // remaining node also proves that following parents from any node ends at the root.
    for (size_t i = 1; i < count; ++i) {
        if (parents[i] == 0) return err("node {}: no node leads to it", i);
    }
    // Runs after the checks above because it shifts by the board's cards and turns hands into
    // combo indexes.
    if (auto st = check_spot_values(s); !st) return st;
    // The iso tree's chance combine reads suit-swapped hands: over ranges that swaps do not
    // map onto themselves it would price another game.
    if (s.tree.isomorphic && !gto::ranges_suit_symmetric(s.board, s.oop_combos, s.ip_combos)) {
        return err_text("iso tree over ranges that are not suit-symmetric");
    }

    if (version >= 3) {
        if (s.byte_rows.size() != count) {
            return err("strategy rows: {} rows for {} nodes", s.byte_rows.size(), count);
        }
        // The match is exact here: a node that is not a decision expects 0 bytes, so its row must
        // be present and empty.
        for (size_t i = 0; i < count; ++i) {
            uint64_t want = expected_row_len(s, i);
            if (s.byte_rows[i].size() != want) {
                return err("node {}: strategy row of {} bytes, {} expected", i, s.byte_rows[i].size(), want);
            }
        }
    } else {
        if (s.float_rows.size() > count) {
            return err("strategy rows: {} rows for {} nodes", s.float_rows.size(), count);
        }
        // The list may be shorter than the tree, so the loop follows the rows that exist. The size
        // test above keeps i a valid node index for expected_row_len.
        for (size_t i = 0; i < s.float_rows.size(); ++i) {
            uint64_t want = expected_row_len(s, i);
            // An empty row is accepted at a decision node too; a row that holds values must have
            // the full length.
            if (!s.float_rows[i].empty() && s.float_rows[i].size() != want) {
                return err("node {}: strategy row of {} values, {} expected", i, s.float_rows[i].size(), want);
            }
        }
        // List 0 holds one value per hand of the acting player and list 1 one value per action and
        // hand. With 2 actions and 150 hands, the lengths are 150 and 300.
        for (int e = 0; e < 2; ++e) {
            const auto& rows = s.ev_lists[e];
            const char* name = e == 0 ? "node EV" : "action EV";
            if (rows.empty()) continue;
            if (rows.size() != count) return err("{} rows: {} rows for {} nodes", name, rows.size(), count);
            for (size_t i = 0; i < count; ++i) {
                const StoredNode& n = nodes[i];
                uint64_t want = n.kind != StoredNodeKind::Decision ? 0
                                : e == 0                          ? hand_count(s, n.player)
                                                                  : expected_row_len(s, i);
                if (!rows[i].empty() && rows[i].size() != want) {
                    return err("node {}: {} row of {} values, {} expected", i, name, rows[i].size(), want);
                }
            }
        }
    }
    return {};
}

}  // namespace norvik
