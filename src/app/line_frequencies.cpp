/*
 * Precomputes how often each action is taken at the decision nodes reachable from the
 * configuration's root. A detached worker walks the configuration's action lines depth first,
 * follows each one in the solved game and stores the node's average mix under that line. The
 * finished map travels back over a channel, tagged with the caller's generation. Readers then look
 * up a line and ask for one row's frequency, which is given only if the stored action matches the
 * row.
 */
#include "src/app/line_frequencies.h"

#include "gto-engine/src/cfr/evs.h"
#include "gto-engine/src/node_view.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

namespace norvik {

// The hash depends on step order and takes in label and display text, so two lines that same_line
// accepts can still hash apart. Look a line up with the same texts it was stored under.
size_t BrowseLineHash::operator()(const BrowseLine& line) const {
    size_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    for (const auto& e : line) {
        mix(e.kind.tag);
        if (e.kind.has_pct()) mix(e.kind.pct);
        mix(std::hash<std::string>{}(e.label));
        mix(std::hash<std::string>{}(e.display));
        mix(size_t(uint32_t(e.amount)));
        mix(size_t(e.player));
    }
    return h;
}

gto::ActionEdge to_engine_edge(const ActionEdge& e) {
    gto::ActionEdge g;
    g.kind.tag = gto::ActionKind::Tag(e.kind.tag);
    g.kind.pct = e.kind.pct;
    g.label = e.label;
    g.display = e.display;
    g.amount = e.amount;
    g.player = e.player;
    return g;
}

std::vector<gto::ActionEdge> generated_actions(const LineState& state, const TreeConfig& config) {
    std::vector<gto::ActionEdge> out;
    for (const auto& a : available_actions(state, config)) out.push_back(to_engine_edge(a));
    return out;
}

bool same_action(const gto::ActionEdge& a, const gto::ActionEdge& b) {
    // Amounts may differ by one chip, so 33 matches 34 but not 35; pot share and texts are
    // ignored. Widening to 64 bits keeps the subtraction from overflowing.
    return a.kind.tag == b.kind.tag && a.player == b.player && std::abs(int64_t(a.amount) - int64_t(b.amount)) <= 1;
}

bool same_line(std::span<const gto::ActionEdge> a, std::span<const gto::ActionEdge> b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!same_action(a[i], b[i])) return false;
    return true;
}

std::optional<float> row_frequency(const NodeFrequencies* entry, size_t i, const gto::ActionEdge& generated) {
    if (!entry || i >= entry->actions.size() || i >= entry->freqs.size()) return std::nullopt;
    // Rows are matched by position, so if the two action lists are ordered differently the row
    // gets no value instead of another action's.
    if (!same_action(entry->actions[i], generated)) return std::nullopt;
    return entry->freqs[i];
}

const NodeFrequencies* find_frequencies(const LineFrequencies* map, const BrowseLine& line) {
    if (!map) return nullptr;
    auto it = map->find(line);
    return it == map->end() ? nullptr : &it->second;
}

// Averages the strategy over the acting player's hands, weighted by reach: reaches 1 and 0.5 with
// bet frequencies 0.2 and 0.8 give (0.2 + 0.4) / 1.5 = 0.4. A node without a decision gives an
// empty list, one that no hand reaches gives a zero per action.
std::vector<float> node_action_mix(const gto::Walker& w) {
    const gto::Solver& s = w.game();
    const gto::Node& nd = s.tree.nodes.at(w.node);
    if (!gto::tree_view::is_decision(nd)) return {};
    const gto::Player p = gto::tree_view::decision_player(nd);
    const size_t a_count = gto::list_node_actions(s, w.node).size();
    const std::vector<float>& reach = w.reach(p);
    const std::vector<float> sigma = gto::average_strategy(s, w.node);
    std::vector<float> acc(a_count, 0.0f);
    float total = 0.0f;
    // The same accumulation order as the node view's mix, so both read alike to the bit.
    for (size_t h = 0; h < reach.size(); ++h) {
        const float r = reach[h];
        if (r <= 0.0f) continue;
        total += r;
        // Each hand's actions lie side by side: with three actions, hand 2's action 1 is at index
        // 7.
        for (size_t a = 0; a < a_count; ++a) acc[a] += r * sigma[h * a_count + a];
    }
    if (!(total > 0.0f)) return std::vector<float>(a_count, 0.0f);
    for (float& x : acc) x /= total;
    return acc;
}

// `line` is one buffer shared by the whole recursion and must match `state` on entry; every call
// leaves it as it found it. The stop flag is read on entry to each call, so a stopped walk keeps
// the entries made so far.
void navigate_action_path(const gto::Solver& game, const TreeConfig& config, const gto::NavBoard& board,
                          const LineState& state, BrowseLine& line, LineFrequencies& map, const std::atomic<bool>* stop) {
    if (state.outcome != kLineOpen) return;
    if (stop && stop->load(std::memory_order_relaxed)) return;
    const std::vector<gto::ActionEdge> actions = generated_actions(state, config);
    if (actions.empty()) return;
    gto::CardSwaps scratch;
    auto w = gto::navigate(game, line, board, scratch);
    if (w.ok() && gto::tree_view::is_decision(game.tree.nodes.at(w.value().node))) {
        const auto node_actions = gto::list_node_actions(game, w.value().node);
        const gto::Player p = gto::tree_view::decision_player(game.tree.nodes.at(w.value().node));
        // Chips bet on the current street are held apart from the pot, so both contributions are
        // added before the labels are formatted.
        const int32_t pot = state.pot + state.contrib[0] + state.contrib[1];
        NodeFrequencies f;
        for (const auto& a : node_actions) f.actions.push_back(gto::format_action_label(a, node_actions, p, pot));
        f.freqs = node_action_mix(w.value());
        map[line] = std::move(f);
    }
    // The walk continues with the configuration's actions, not the node's, so the map's keys hold
    // generated steps. A line that could not be navigated has no entry, but its continuations are
    // still tried.
    for (const auto& a : actions) {
        line.push_back(a);
        navigate_action_path(game, config, board, apply_action(state, a.kind.tag, a.amount), line, map, stop);
        line.pop_back();
    }
}

LineFrequencyBuild start_line_frequency_build(std::shared_ptr<const gto::Solver> game, TreeConfig config,
                                              gto::NavBoard board, uint64_t generation) {
    auto [tx, rx] = Channel<LineFrequencyResult>::make();
    LineFrequencyBuild b;
    b.generation = generation;
    b.rx = std::move(rx);
    b.stop = std::make_shared<std::atomic<bool>>(false);
    // The thread owns its copies and shares only the game and the stop flag, so it may outlive the
    // caller's objects. A stopped build still sends its partial map.
    std::thread([game = std::move(game), config = std::move(config), board, generation, tx = std::move(tx),
                 stop = b.stop]() mutable {
        LineFrequencyResult r;
        r.generation = generation;
        auto t0 = std::chrono::steady_clock::now();
        try {
            // The map is local to the try block, so a failed build reports its error with an empty
            // map; an exception leaving the thread would end the program.
            LineFrequencies map;
            BrowseLine line;
            if (game) navigate_action_path(*game, config, board, initial_line_state(config), line, map, stop.get());
            r.map = std::move(map);
        } catch (const std::exception& e) {
            r.error = e.what();
        } catch (...) {
            r.error = "unknown error";
        }
        r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        game.reset();  // the game is let go before the window hears of the result
        tx.send(std::move(r));
    }).detach();
    return b;
}

}  // namespace norvik
