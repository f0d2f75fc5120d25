// A slow, obvious tree builder for tests: plain recursion over generate_actions and
// apply_tree_action, every node a self-contained record, suit classes found by brute
// force. The fast builder (pooled storage, copied river subtrees) must match it exactly.
#pragma once

#include "gto-engine/src/iso.h"
#include "gto-engine/src/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tree_ref {

using gto::Card;

// One node of the reference tree, with its links and lists held directly rather than as offsets
// into shared pools. For a fold, player is the winner, not the one who folded; showdown and chance
// nodes leave it at None. In a chance node cards, weights, classes and children run in parallel:
// entry k of each describes the same class, and weights[k] equals classes[k].size().
struct RefNode {
    gto::NodeKind kind = gto::NodeKind::Decision;
    gto::Player player = gto::Player::None;
    std::int32_t pot = 0;
    std::array<std::int32_t, 2> contributions{};
    std::vector<std::uint64_t> children;
    std::vector<gto::Action> actions;
    std::vector<Card> cards;  // showdown cards, or chance representatives
    std::vector<std::uint32_t> weights;
    std::vector<std::vector<Card>> classes;
};

// Key of a card: 4 × rank + canonical suit, every suit absent from `seen` sharing the
// number of distinct suits in `seen`.
inline Card ref_key(Card c, const std::vector<Card>& seen) {
    // Suits in order of first appearance, so the position in this list is the canonical suit. With
    // Ks 7d 2c seen the order is spades, diamonds, clubs, giving 0, 1 and 2, and any heart gets 3.
    std::vector<int> order;
    for (Card s : seen)
        if (std::find(order.begin(), order.end(), s % 4) == order.end()) order.push_back(s % 4);
    auto it = std::find(order.begin(), order.end(), c % 4);
    // A suit not yet seen takes order.size(). That stays within 0 to 3, because once all four
    // suits are seen every lookup succeeds. After a flop of three spades, the 2c, 2d and 2h all
    // get key 1 and the 2s gets key 0.
    const int k = it == order.end() ? int(order.size()) : int(it - order.begin());
    return Card(4 * (c / 4) + k);
}

// Builds the node list depth first: decision() walks a betting round and hands its end to
// street_end(), which deals a card and calls decision() for the next street. Both append their own
// node before descending, so indices come out in preorder. The config is held by reference and
// must outlive the builder.
class RefBuilder {
public:
    RefBuilder(const gto::TreeBuildConfig& cfg, std::vector<Card> flop, bool iso)
        : cfg_(cfg), flop_(std::move(flop)), iso_(iso) {}

    // Moves the node list out, so a builder serves for one build; the tests call this on a
    // temporary.
    std::vector<RefNode> build() {
        decision(gto::root_state(cfg_), 0, flop_);
        return std::move(nodes_);
    }

private:
    const gto::StreetSizing& sizing(int street) const {
        return street == 0 ? cfg_.flop : street == 1 ? cfg_.turn : cfg_.river;
    }

    // `seen`: flop, then the physical turn representative; defines the suit order.
    std::uint64_t decision(const gto::BettingState& s, int street, const std::vector<Card>& seen) {
        const std::uint64_t idx = nodes_.size();
        // The node takes its place before any child is appended, which fixes its index. It is then
        // reached through nodes_[idx] and never through a kept reference, since later appends may
        // reallocate the vector.
        nodes_.push_back({});
        nodes_[idx].kind = gto::NodeKind::Decision;
        nodes_[idx].player = s.to_act;
        nodes_[idx].pot = s.pot;
        nodes_[idx].contributions = s.contributions;
        nodes_[idx].actions = gto::generate_actions(s, sizing(street), cfg_.allow_all_in);
        // A copy, because the recursion below grows nodes_ and would leave a loop over the stored
        // list iterating freed memory.
        const std::vector<gto::Action> actions = nodes_[idx].actions;
        for (const gto::Action& a : actions) {
            const gto::TreeStep st = gto::apply_tree_action(s, a);
            // Only the fold branch uses this value: the fold is appended at exactly this index.
            // The other branches overwrite it with the index their call returns.
            std::uint64_t child = nodes_.size();
            if (st.kind == gto::StepKind::Fold) {
                RefNode f;
                f.kind = gto::NodeKind::Fold;
                // The pot and contributions come from the state after the fold, the player from
                // the step's winner.
                f.player = st.winner;
                f.pot = st.state.pot;
                f.contributions = st.state.contributions;
                nodes_.push_back(f);
            } else if (st.kind == gto::StepKind::NextDecision) {
                child = decision(st.state, street, seen);
            } else {
                child = street_end(st.state, street, seen);
            }
            nodes_[idx].children.push_back(child);
        }
        return idx;
    }

    // Closes a betting round. Street 2 is the river and yields a showdown leaf; earlier streets
    // yield a chance node with one child per class of next cards.
    std::uint64_t street_end(const gto::BettingState& s, int street, const std::vector<Card>& seen) {
        const std::uint64_t idx = nodes_.size();
        RefNode n;
        n.pot = s.pot;
        n.contributions = s.contributions;
        if (street == 2) {
            n.kind = gto::NodeKind::Showdown;
            n.cards = s.dealt.to_vector();
            nodes_.push_back(n);
            return idx;
        }
        // Both players start from one effective stack, so a round that ends without a fold must
        // leave them with equal chips.
        EXPECT_EQ(s.stacks[0], s.stacks[1]);
        n.kind = gto::NodeKind::Chance;
        // Ascending card order matters: the first card to open a class becomes its representative,
        // so each class is represented by its lowest card.
        std::vector<Card> cands;
        for (Card c = 0; c < 52; ++c)
            if (std::find(seen.begin(), seen.end(), c) == seen.end()) cands.push_back(c);
        for (Card c : cands) {
            if (!iso_) {
                n.cards.push_back(c);
                n.weights.push_back(1);
                n.classes.push_back({c});
                continue;
            }
            // Classes in ascending key order; a card joins the class of its key.
            const Card k = ref_key(c, seen);
            // Finds the first class whose key is not below k, which keeps the classes sorted as
            // they grow. After a flop of three spades the 2c, 2d and 2h share key 1, then the 2s
            // arrives with key 0 and is inserted in front, leaving cards {2s, 2c} with weights {1,
            // 3}.
            std::size_t pos = 0;
            while (pos < n.cards.size() && ref_key(n.cards[pos], seen) < k) ++pos;
            if (pos < n.cards.size() && ref_key(n.cards[pos], seen) == k) {
                n.classes[pos].push_back(c);
                n.weights[pos] += 1;
            } else {
                n.cards.insert(n.cards.begin() + pos, c);
                n.weights.insert(n.weights.begin() + pos, 1);
                n.classes.insert(n.classes.begin() + pos, std::vector<Card>{c});
            }
        }
        nodes_.push_back(n);
        const std::vector<Card> reps = n.cards;
        for (Card rep : reps) {
            // With suit classes on, the state receives the canonical key while next_seen receives
            // the physical card, since ref_key has to read real suits on the next street. Showdown
            // cards, taken from the state, are therefore canonical keys in that mode.
            const Card dealt = iso_ ? ref_key(rep, seen) : rep;
            std::vector<Card> next_seen = seen;
            next_seen.push_back(rep);
            const std::uint64_t child = decision(gto::next_street_state(s, dealt), street + 1, next_seen);
            nodes_[idx].children.push_back(child);
        }
        return idx;
    }

    const gto::TreeBuildConfig& cfg_;
    std::vector<Card> flop_;
    bool iso_;
    std::vector<RefNode> nodes_;
};

// Compares a built tree with the reference node by node; stops at the first mismatch.
inline ::testing::AssertionResult same_as_reference(const gto::Tree& t, const std::vector<RefNode>& ref) {
    if (t.nodes.size() != ref.size())
        return ::testing::AssertionFailure() << "node count " << t.nodes.size() << " vs " << ref.size();
    for (std::uint64_t i = 0; i < ref.size(); ++i) {
        const gto::Node& n = t.nodes[i];
        const RefNode& r = ref[i];
        auto fail = [&](const char* what) { return ::testing::AssertionFailure() << "node " << i << ": " << what; };
        if (n.kind != r.kind) return fail("kind");
        if (n.player != r.player) return fail("player");
        // The built tree derives this pot from contributions, whereas the reference stored what
        // the betting state said, so the comparison checks the derivation too.
        if (t.pot(i) != r.pot) return fail("pot");
        if (n.contributions != r.contributions) return fail("contributions");
        if (t.children(i).to_vector() != r.children) return fail("children");
        switch (n.kind) {
            case gto::NodeKind::Decision:
                if (t.action_list(i) != r.actions) return fail("actions");
                break;
            case gto::NodeKind::Showdown: {
                const auto c = t.showdown_cards(i);
                if (std::vector<Card>(c.begin(), c.end()) != r.cards) return fail("showdown cards");
                break;
            }
            case gto::NodeKind::Chance: {
                const gto::ChanceClasses& c = t.chance(i);
                if (c.cards != r.cards || c.weights != r.weights || c.classes != r.classes) return fail("chance");
                break;
            }
            // A fold has no list of its own; its winner was already compared as player.
            case gto::NodeKind::Fold: break;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tree_ref
