/*
 * Walks a solved betting tree depth first and turns it into node records, cutting off a separate
 * section wherever a turn or river card is dealt. walk_node covers the betting of one street and
 * passes a street change to write_river_sections, which asks the source for the possible cards and
 * chooses between inline children, turn sections and parallel river jobs. The manifest and the
 * turn sections share the writer's counters and action table, so they stay on one thread. River
 * jobs number nodes and actions locally, and remap_actions translates their action ids before the
 * section is encoded.
 */
#include "src/export/companion_walk.h"

#include "common/log.h"
#include "poker_eval/card.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace norvik {

namespace {

using Path = std::vector<gto::ActionEdge>;

std::string card(gto::Card c) { return poker_eval::card_text(c); }

// Where a walk puts its nodes' ids and actions: the export's own counter and table, or a
// river job's (`river` set: a street change there is a fault, not a new section).
struct NodeIds {
    // The next free id: a node takes the value and then advances it, so ids follow the order in
    // which nodes are entered.
    uint32_t* counter;
    ActionTable* actions;
    bool river;
};

struct Walk {
    const ExportSource& source;
    CompanionWriter& writer;
    ExportStats& stats;
    const RiverJobRunner& runner;
};

void write_river_sections(Walk& w, const LineState& st, Path& path, const gto::NavBoard& board, uint32_t parent,
                          uint32_t via_action, std::vector<ExportNode>& nodes);

// Returns the id of the node recorded for `st`, or nullopt when the line is closed or has no view;
// then nothing is appended and no id is used. `path` must be the line that led to `st`; it is
// extended and restored in place. `w` may be null only for a river job, which has no further card
// to deal.
std::optional<uint32_t> walk_node(const ExportSource& source, Walk* w, NodeIds ids, const LineState& st, Path& path,
                                  const gto::NavBoard& board, std::optional<uint32_t> parent,
                                  std::optional<uint32_t> via_action, std::optional<gto::Card> via_card,
                                  std::vector<ExportNode>& nodes) {
    if (st.outcome != kLineOpen) return std::nullopt;
    const int32_t pot = st.contrib[0] + st.contrib[1] + st.pot;
    std::vector<gto::ActionEdge> edges;
    std::vector<uint32_t> action_ids;
    uint32_t id;
    {
        // The view lives only while its record is built; the children need just the actions.
        auto view = source.view(path, board, pot);
        if (!view.ok()) return std::nullopt;  // unreachable: no record, the parent still lists the action
        // Taken only once the view is known to exist, so an unreachable line leaves no gap in the
        // numbering.
        id = (*ids.counter)++;
        ExportNode node;
        node.id = id;
        node.parent = parent;
        node.via_action = via_action;
        ExportNode::Decision d = decision_record(*view, st.street, st.to_act, pot, via_card);
        for (const auto& [edge, child] : view->actions) {
            // The child loop pairs action_ids[a] with edges[a], so both lists must grow in step
            // and `available` must come empty from decision_record.
            d.available.push_back(intern_action(*ids.actions, edge));
            edges.push_back(edge);
        }
        // Copied before `d` is moved away; a reference into `nodes` would not do, because
        // appending children can reallocate it.
        action_ids = d.available;
        node.body = std::move(d);
        nodes.push_back(std::move(node));  // before any child
    }
    for (size_t a = 0; a < edges.size(); ++a) {
        const LineState next = apply_action(st, edges[a].kind.tag, edges[a].amount);
        // An action that closes the line stays listed in `available` but gets no child node.
        if (next.outcome != kLineOpen) continue;
        path.push_back(edges[a]);
        // Takes the edge off again on every way out of the iteration, `continue` and exceptions
        // included, so `path` matches `st` for the next action.
        struct Pop {
            Path& p;
            ~Pop() { p.pop_back(); }
        } pop{path};
        if (next.street == st.street) {
            walk_node(source, w, ids, next, path, board, id, action_ids[a], std::nullopt, nodes);
        } else if (ids.river || !w) {
            // A river job has no writer to queue a section in. The panic unwinds to
            // river_section_job, which turns it into a dropped result.
            panic("internal error: entered unreachable code: chance boundary inside a river subtree");
        } else {
            write_river_sections(*w, next, path, board, id, action_ids[a], nodes);
        }
    }
    return id;
}

// The walk with the writer's own counter and action table, used for the manifest and the turn
// sections; call it on the exporting thread only.
std::optional<uint32_t> walk_export_node(Walk& w, const LineState& st, Path& path, const gto::NavBoard& board,
                                         std::optional<uint32_t> parent, std::optional<uint32_t> via_action,
                                         std::optional<gto::Card> via_card, std::vector<ExportNode>& nodes) {
    return walk_node(w.source, &w, {&w.writer.node_counter, &w.writer.actions, false}, st, path, board, parent,
                     via_action, via_card, nodes);
}

// A number is used up even when its section is dropped later, so names may have gaps: if s4 is
// dropped, the next section is still s5.
std::string next_section_name(CompanionWriter& writer) { return fmt::format("s{}", writer.section_counter++); }

void count_section(ExportStats& stats, size_t nodes) {
    ++stats.river_trees;
    stats.river_nodes += nodes;
}

// One section per turn card, walked here in card order.
void write_turn_sections(Walk& w, const LineState& st, const Path& path, const gto::NavBoard& query,
                         const std::vector<gto::Card>& cards, uint32_t chance_id,
                         std::map<std::string, std::string>& refs) {
    for (gto::Card c : cards) {
        // Named before the walk but queued after it: a turn section s3 follows the river sections
        // s4, s5 and so on that its own walk queued.
        const std::string name = next_section_name(w.writer);
        // Node ids are local to a section. The counter restarts at 0 and gets its old value back
        // below, so a manifest that stood at 12 goes on with 12 after a turn section of 300 nodes.
        const uint32_t saved = w.writer.node_counter;
        w.writer.node_counter = 0;
        // The walk pushes and pops on its path, so each card works on a copy.
        Path own = path;
        std::vector<ExportNode> nodes;
        gto::NavBoard b = query;
        b[3] = c;
        bool dropped = false;
        // A fault costs this card's section only: it is caught here so that the counter is still
        // restored and the loop goes on to the next card.
        try {
            walk_export_node(w, st, own, b, std::nullopt, std::nullopt, c, nodes);
        } catch (const std::exception& e) {
            log_panic(e.what());
            dropped = true;
        }
        w.writer.node_counter = saved;
        if (dropped) {
            log_line("[norvik] DROPPED {} section {}{}: panic during walk. The exported file is INCOMPLETE for that "
                     "runout.",
                     "turn", "", card(c));
            continue;
        }
        w.writer.queue_section(name, encode_section_with_blobs(w.writer.dictionary, chance_id, card(c), nodes));
        // Set only for a queued section, so a dropped card is missing from the chance node's
        // references.
        refs[card(c)] = name;
        count_section(w.stats, nodes.size());
    }
}

// Local action ids to global ones, in node order; false (nothing interned) when a via
// action names a local action no earlier node offered.
bool remap_actions(CompanionWriter& writer, RiverJobResult& r) {
    // The check has a pass of its own because the second pass changes the shared action table and
    // rewrites ids in place; a result refused here has touched neither.
    std::vector<bool> seen(r.actions.actions.size(), false);
    for (const auto& node : r.nodes) {
        const auto* d = std::get_if<ExportNode::Decision>(&node.body);
        if (!d) continue;
        for (uint32_t a : d->available)
            if (a < seen.size()) seen[a] = true;
        // Relies on a parent's record standing before its children's, which walk_node ensures by
        // appending a node before it descends.
        if (node.via_action && (*node.via_action >= seen.size() || !seen[*node.via_action])) return false;
    }
    // Local id to global id, filled at first use. Local 0, 1, 2 may become 7, 3, 8 when the table
    // already holds seven actions and the second of these is number 3.
    std::vector<std::optional<uint32_t>> global(r.actions.actions.size());
    auto map_id = [&](uint32_t local) {
        if (!global[local]) {
            const ExportAction& a = r.actions.actions[local];
            gto::ActionEdge e;
            e.kind.tag = a.kind;
            e.label = a.label;
            e.amount = a.amount;
            e.player = a.player;
            global[local] = intern_action(writer.actions, e);
        }
        return *global[local];
    };
    for (auto& node : r.nodes) {
        auto* d = std::get_if<ExportNode::Decision>(&node.body);
        if (!d) continue;
        for (uint32_t& a : d->available) a = map_id(a);
        if (node.via_action) node.via_action = map_id(*node.via_action);
    }
    return true;
}

// All river cards of one chance node: jobs in parallel, then numbered and queued in card
// order on this thread.
void write_river_section_jobs(Walk& w, const LineState& st, const Path& path, const gto::NavBoard& query,
                              const std::vector<gto::Card>& cards, uint32_t chance_id,
                              std::map<std::string, std::string>& refs) {
    // Sized before the jobs start, so each job writes only its own element and needs no lock.
    std::vector<RiverJobResult> results(cards.size());
    w.runner(cards.size(), [&](size_t i) { results[i] = river_section_job(w.source, st, path, query, cards[i]); });
    // The turn is set here: a river street without one takes the inline branch of
    // write_river_sections.
    const std::string turn = card(*query[3]);
    for (auto& r : results) {
        const std::string name = next_section_name(w.writer);
        const std::string river = card(r.river);
        if (r.dropped) {
            log_line("[norvik] DROPPED river section {}{}: panic during walk. The exported file is INCOMPLETE for "
                     "that runout.",
                     turn, river);
            continue;
        }
        if (!remap_actions(w.writer, r)) {
            log_line("[norvik] DROPPED river section {}{}: via_action refers to an unseen local action. The exported "
                     "file is INCOMPLETE for that runout.",
                     turn, river);
            continue;
        }
        // Must follow remap_actions, so that the encoded nodes carry the file's action ids and not
        // the job's.
        w.writer.queue_section(name, encode_packed_section(w.writer.dictionary, chance_id, 0, turn, river, r.nodes,
                                                           r.blobs));
        refs[river] = name;
        count_section(w.stats, r.nodes.size());
        // Frees this card's nodes and blobs now rather than after the last card has been encoded.
        r = RiverJobResult{};
    }
}

// Records the chance node that `via_action` opens below `parent`, together with what its cards
// lead to. `st.street` is the street just entered: 1 waits for a turn card, 2 for a river card.
// When the source offers no card, nothing is recorded and no id is used.
void write_river_sections(Walk& w, const LineState& st, Path& path, const gto::NavBoard& board, uint32_t parent,
                          uint32_t via_action, std::vector<ExportNode>& nodes) {
    const uint8_t s = st.street;
    if (s == 0) return;
    // Board slots 0 to 2 hold the flop, slot 3 the turn and slot 4 the river.
    const size_t slot = s == 1 ? 3 : 4;
    gto::NavBoard query = board;
    query[slot].reset();
    const std::vector<gto::Card> cards = w.source.runout(path, query, slot);
    if (cards.empty()) return;
    // Taken before the children, which name it as their parent, although the node itself is
    // appended after them. With id 5, inline children 6, 7 and so on stand before it in `nodes`,
    // so an id is not a position in the list.
    const uint32_t chance_id = w.writer.node_counter++;

    ExportNode node;
    node.id = chance_id;
    node.parent = parent;
    node.via_action = via_action;
    // With no turn on the board, the river cards are walked into the same `nodes` list under the
    // running counter instead of into sections.
    if (s == 2 && !query[3]) {
        ExportNode::Chance ch{"turn", "river", {}};
        for (gto::Card c : cards) {
            gto::NavBoard b = query;
            b[4] = c;
            // A card whose node could not be recorded is left out of the children.
            if (auto child = walk_export_node(w, st, path, b, chance_id, std::nullopt, c, nodes))
                ch.children[card(c)] = *child;
        }
        node.body = std::move(ch);
    } else if (s == 1) {
        ExportNode::ChanceExternal ext{"flop", "turn", {}};
        write_turn_sections(w, st, path, query, cards, chance_id, ext.external_refs);
        node.body = std::move(ext);
    } else {
        ExportNode::ChanceExternal ext{"turn", "river", {}};
        write_river_section_jobs(w, st, path, query, cards, chance_id, ext.external_refs);
        node.body = std::move(ext);
    }
    nodes.push_back(std::move(node));
}

}  // namespace

// A grain size of 1 lets the pool split the range down to single jobs, which suits jobs as large
// as a whole river subtree. With n = 0 nothing runs.
void run_on_compute_pool(size_t n, const std::function<void(size_t)>& job) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i) job(i);
    });
}

RiverJobResult river_section_job(const ExportSource& source, const LineState& state,
                                 std::span<const gto::ActionEdge> line, const gto::NavBoard& board, gto::Card river) {
    RiverJobResult r;
    r.river = river;
    uint32_t counter = 0;
    Path path(line.begin(), line.end());
    gto::NavBoard b = board;
    b[4] = river;
    try {
        // The null walk keeps the job away from the writer; ids and actions go to the job's own
        // counter and table.
        walk_node(source, nullptr, {&counter, &r.actions, true}, state, path, b, std::nullopt, std::nullopt, river,
                  r.nodes);
        // Has to come before the maps are cleared, since the blobs are built from these nodes.
        r.blobs = build_decision_blobs(r.nodes);
        // The packed section carries the blobs only: free the maps while the other jobs run.
        for (auto& node : r.nodes)
            if (auto* d = std::get_if<ExportNode::Decision>(&node.body)) {
                d->strategy.clear();
                d->combos.clear();
            }
    } catch (const std::exception& e) {
        log_panic(e.what());
        // A fresh result, so nothing half-walked gets out. The exception must end here because the
        // runner's jobs may not throw.
        RiverJobResult dropped;
        dropped.river = river;
        dropped.dropped = true;
        return dropped;
    }
    return r;
}

void walk_export_tree(const ExportSource& source, const LineState& root, const std::array<gto::Card, 3>& flop,
                      CompanionWriter& writer, std::vector<ExportNode>& manifest, ExportStats& stats,
                      const RiverJobRunner& runner) {
    Walk w{source, writer, stats, runner};
    Path path;
    path.reserve(16);
    // The turn and river slots stay empty here; chance nodes fill them in copies of the board.
    gto::NavBoard board{};
    for (size_t i = 0; i < 3; ++i) board[i] = flop[i];
    // If the root is closed or has no view, `manifest` gets no node and the call still returns
    // normally.
    walk_export_node(w, root, path, board, std::nullopt, std::nullopt, std::nullopt, manifest);
}

}  // namespace norvik
