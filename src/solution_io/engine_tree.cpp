/*
 * Carries a game tree between its live pooled form and the file form: live to bytes, live to
 * records, and records back to live. Position is the thread through all three. Child links are
 * stored as indices into the node list, so node i must be the same node on both sides. The byte
 * writer repeats by hand the field order of encode_stored_node and encode_stored_tree, so a change
 * to either side needs the same change in the other.
 */
#include "src/solution_io/engine_tree.h"

#include "src/solution_io/layout_v3.h"

namespace norvik {

namespace {

StoredNode stored_node(const gto::Tree& t, size_t i) {
    const gto::Node& n = t.nodes[i];
    StoredNode s;
    // The cast carries the bare number over, so the engine's node kinds and StoredNodeKind must be
    // numbered alike; the action kinds below depend on the same match.
    s.kind = StoredNodeKind(n.kind);
    s.pot = t.pot_of(n);
    s.committed = n.contributions;
    s.children = t.children(i).to_vector();
    switch (n.kind) {
        case gto::NodeKind::Decision:
            s.player = uint8_t(n.player);
            for (const auto& a : t.action_list(i)) s.actions.push_back({StoredActionKind(a.kind), a.label, a.amount});
            break;
        case gto::NodeKind::Showdown: {
            auto cards = t.showdown_cards(i);
            s.cards.assign(cards.begin(), cards.end());
            break;
        }
        case gto::NodeKind::Fold: s.player = uint8_t(n.player); break;
        case gto::NodeKind::Chance: {
            const auto& ch = t.chance(i);
            s.cards = ch.cards;
            s.weights = ch.weights;
            s.classes = ch.classes;
            break;
        }
    }
    return s;
}

}  // namespace

void encode_engine_tree(PayloadWriter& w, const gto::Tree& t) {
    // Node by node into the same bytes as the records; only one node's copy lives at a time.
    w.write_varint(t.nodes.size());
    for (size_t i = 0; i < t.nodes.size(); ++i) {
        const gto::Node& n = t.nodes[i];
        w.write_varint(uint32_t(n.kind));
        switch (n.kind) {
            case gto::NodeKind::Decision: {
                w.write_varint(uint32_t(n.player));
                // These entries hold no text of their own, so each label is looked up through the
                // tree; action_list, used for the records, supplies it with the action.
                auto acts = t.actions(i);
                w.write_varint(acts.size());
                for (const auto& a : acts) {
                    w.write_varint(uint32_t(a.kind));
                    w.write_text(t.label(a));
                    w.write_zigzag_i32(a.amount);
                }
                break;
            }
            case gto::NodeKind::Showdown: w.write_byte_list(t.showdown_cards(i)); break;
            case gto::NodeKind::Fold: w.write_varint(uint32_t(n.player)); break;
            case gto::NodeKind::Chance: {
                const auto& ch = t.chance(i);
                w.write_byte_list(ch.cards);
                w.write_varint(ch.weights.size());
                for (uint32_t x : ch.weights) w.write_varint(x);
                w.write_varint(ch.classes.size());
                for (const auto& c : ch.classes) w.write_byte_list(c);
                break;
            }
        }
        // Pot, contributions and children follow for each kind, after the part that depends on the
        // kind, which is where decode_stored_node reads them.
        w.write_zigzag_i32(t.pot_of(n));
        w.write_zigzag_i32(n.contributions[0]);
        w.write_zigzag_i32(n.contributions[1]);
        auto kids = t.children(i);
        w.write_varint(kids.size());
        for (uint64_t c : kids) w.write_varint(c);
    }
    w.write_zigzag_i32(t.starting_pot);
    w.write_f32(t.rake_rate);
    w.write_f32(t.rake_cap);
    w.write_bool(t.iso);
}

StoredTree stored_from_engine(const gto::Tree& t) {
    StoredTree s;
    s.nodes.reserve(t.nodes.size());
    for (size_t i = 0; i < t.nodes.size(); ++i) s.nodes.push_back(stored_node(t, i));
    s.starting_pot = t.starting_pot;
    s.rake_rate = t.rake_rate;
    s.rake_cap = t.rake_cap;
    s.isomorphic = t.iso;
    return s;
}

// Works in two passes: append the nodes in stored order, then set the child links once they all
// exist, so a link can name a node stored after its parent.
Result<gto::Tree> engine_from_stored(const StoredTree& s) {
    // Tested before the reserve below, so an oversized list is turned away before memory is set
    // aside for it.
    if (s.nodes.size() > gto::kMaxTreeNodes) return err("{} nodes exceed the tree limit", s.nodes.size());
    gto::Tree t;
    t.starting_pot = s.starting_pot;
    t.rake_rate = s.rake_rate;
    t.rake_cap = s.rake_cap;
    t.iso = s.isomorphic;
    t.nodes.reserve(s.nodes.size());
    try {
        std::vector<gto::Action> acts;
        for (size_t i = 0; i < s.nodes.size(); ++i) {
            const StoredNode& n = s.nodes[i];
            uint64_t idx = 0;
            switch (n.kind) {
                case StoredNodeKind::Decision:
                    // One buffer serves all decision nodes; without the clear, a node would also
                    // get the actions of the decision before it.
                    acts.clear();
                    for (const auto& a : n.actions) acts.push_back({gto::ActionType(a.kind), a.label, a.amount});
                    idx = t.add_decision(gto::Player(n.player), n.pot, n.committed, acts);
                    break;
                case StoredNodeKind::Showdown: idx = t.add_showdown(n.pot, n.committed, n.cards); break;
                case StoredNodeKind::Fold: idx = t.add_fold(gto::Player(n.player), n.pot, n.committed); break;
                case StoredNodeKind::Chance: {
                    gto::ChanceClasses ch;
                    ch.cards = n.cards;
                    ch.weights = n.weights;
                    ch.classes = n.classes;
                    // Cards {5, 9} with both lists empty become weights {1, 1} and classes {{5},
                    // {9}}. In an isomorphic tree the grouping can't be derived from the cards, so
                    // empty lists beside a non-empty card list fail the next check.
                    if (ch.weights.empty() && ch.classes.empty() && !s.isomorphic) {
                        ch.weights.assign(ch.cards.size(), 1);
                        for (auto c : ch.cards) ch.classes.push_back({c});
                    }
                    // The three lists run in parallel, one entry per class: three cards with two
                    // weights is an error.
                    if (ch.weights.size() != ch.cards.size() || ch.classes.size() != ch.cards.size()) {
                        return err("node {}: chance classes lack their weights or cards", i);
                    }
                    idx = t.add_chance(n.pot, n.committed, t.add_chance_set(std::move(ch)));
                    break;
                }
            }
            // Stored child indices are used as they are in the second pass, so a node that landed
            // at another index would leave links pointing at the wrong nodes.
            if (idx != i) return err("node {}: rebuilt out of order", i);
        }
        for (size_t i = 0; i < s.nodes.size(); ++i) {
            const auto& kids = s.nodes[i].children;
            // The live node's child count was settled when it was appended, so the record has to
            // agree before its links are written.
            if (kids.size() != t.nodes[i].child_count) {
                return err("node {}: {} children where the node holds {}", i, kids.size(), t.nodes[i].child_count);
            }
            for (size_t j = 0; j < kids.size(); ++j) t.set_child(i, j, kids[j]);
        }
    } catch (const Panic& p) {
        // A Panic raised in either pass becomes an ordinary error; the half-built tree is a local
        // and is destroyed on return.
        return err("tree rebuild: {}", p.what());
    }
    return t;
}

}  // namespace norvik
