/*
 * Computes what the solution browser shows for a line of actions: pot and stacks, grid cells,
 * colours, strategy bars and the per-combination table. Positions are rebuilt by replaying the
 * line from the tree configuration, while strategy figures come from a node view and are weighted
 * by reach. The last functions edit the browsed line in SolverApp and set renavigate to request
 * that the node be looked up again.
 */
#include "src/app/browser.h"

#include "src/app/solver_app.h"
#include "src/app/line_frequencies.h"
#include "src/spot/action_model.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace norvik {

LineState replay_line(const TreeConfig& config, std::span<const gto::ActionEdge> line) {
    LineState s = initial_line_state(config);
    for (const auto& e : line) s = apply_action(s, e.kind.tag, e.amount);
    return s;
}

// Drops the last action when it ends the hand, so the result stops at the decision before it. Just
// one edge is removed, which relies on nothing following a closing action.
std::vector<gto::ActionEdge> node_line(const TreeConfig& config, std::span<const gto::ActionEdge> line) {
    std::vector<gto::ActionEdge> out(line.begin(), line.end());
    if (!out.empty() && replay_line(config, line).outcome != kLineOpen) out.pop_back();
    return out;
}

// s.pot excludes the current street's contributions, so its growth over the starting pot is
// earlier betting, split equally between the players. With stack 1000, starting pot 100, pot 300
// and contributions 50 and 0, earlier is 100 and the stacks are 850 and 900.
std::array<int32_t, 2> remaining_stacks(const TreeConfig& config, const LineState& s) {
    const int64_t S = config.effective_stack, earlier = (int64_t(s.pot) - config.starting_pot) / 2;
    std::array<int32_t, 2> out{};
    for (size_t p = 0; p < 2; ++p) out[p] = int32_t(std::clamp<int64_t>(S - s.contrib[p] - earlier, 0, INT32_MAX));
    return out;
}

LineFigures line_figures(const TreeConfig& config, std::span<const gto::ActionEdge> line) {
    LineState s = replay_line(config, line);
    LineFigures f;
    f.pot = s.pot + s.contrib[0] + s.contrib[1];
    f.stacks = remaining_stacks(config, s);
    // The kNobody test comes first because to_act is used as an array index, and 1 - to_act as the
    // opponent's. A player who is ahead or level owes 0.
    f.to_call = s.to_act == kNobody ? 0 : std::max(0, s.contrib[1 - s.to_act] - s.contrib[s.to_act]);
    f.spr = stack_to_pot(f.stacks, f.pot);
    f.street = s.street;
    f.to_act = s.to_act;
    f.outcome = s.outcome;
    return f;
}

double stack_to_pot(std::array<int32_t, 2> stacks, int32_t pot) {
    if (pot <= 0) return 0.0;
    // The smaller stack limits what can still be played for: stacks 850 and 900 with a pot of 350
    // give about 2.43.
    return double(std::min(stacks[0], stacks[1])) / double(pot);
}

static constexpr BrowserRgb kGrey{110, 112, 118};

BrowserRgb ev_colour(float ev) {
    if (!std::isfinite(ev)) return kGrey;
    // Colour saturates at 50 either way. An EV of 25 gives t = 0.5 and green 155; -25 gives red
    // 155. NaN has to be caught above, since clamp would pass it through to the rounding.
    float t = std::clamp(ev / 50.0f, -1.0f, 1.0f);
    auto ch = [](float v) { return uint8_t(std::lround(std::min(v, 255.0f))); };
    if (t >= 0) return {40, ch(90 + 130 * t), 40};
    return {ch(90 + 130 * -t), 40, 40};
}

BrowserRgb equity_colour(float eq) {
    if (!std::isfinite(eq)) return kGrey;
    float v = std::clamp(eq, 0.0f, 1.0f);
    auto ch = [](float x) { return uint8_t(std::lround(std::min(x, 255.0f))); };
    return {ch(200 * (1 - v)), ch(40 + 180 * v), 40};
}

// The bet size limits match those of strategy_groups for whole percentages, and group_colour
// repeats these colours by group number. Change all three together, or bars and buttons will
// disagree.
BrowserRgb action_colour(const gto::ActionEdge& e) {
    switch (e.kind.tag) {
        case gto::ActionKind::Fold: return {94, 97, 104};
        case gto::ActionKind::Check:
        case gto::ActionKind::Call: return {47, 168, 114};
        case gto::ActionKind::Bet:
            if (e.kind.pct <= 50) return {212, 167, 62};
            if (e.kind.pct <= 100) return {224, 122, 46};
            return {196, 74, 58};
        case gto::ActionKind::Raise: return {196, 58, 82};
    }
    return kGrey;
}

// Averages twice: each combination's EV is its action EVs weighted by strategy, then the cell
// weights combinations by reach. Reaches 1 and 0.5 with EVs 10 and 4 give 12 / 1.5 = 8. A cell
// without reach keeps the default EV and equity.
GridCell grid_cell(const gto::NodeView& view, int row, int col) {
    GridCell c;
    auto agg = gto::aggregate_class_grid(view, row, col);
    if (!agg) return c;
    c.has_data = true;
    c.mix = std::move(*agg);
    double r = 0, ev = 0, eq = 0;
    for (const auto& h : gto::collect_class_combos(view, row, col)) {
        double v = 0;
        for (size_t a = 0; a < h.strategy.size() && a < h.action_evs.size(); ++a) v += double(h.strategy[a]) * h.action_evs[a];
        r += h.reach, ev += h.reach * v, eq += h.reach * double(h.equity);
        ++c.combos;
    }
    c.reach = float(r);
    if (r > 0) c.ev = float(ev / r), c.equity = float(eq / r);
    return c;
}

std::vector<Band> painted_bands(std::span<const float> parts, float width) {
    std::vector<Band> out;
    float total = 0;
    for (float p : parts) total += std::max(p, 0.0f);
    // Written as a negated comparison so that a NaN total is rejected along with zero.
    if (!(total > 0) || !std::isfinite(width)) return out;
    float x = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        float w = width * std::max(parts[i], 0.0f) / total;
        // A band of half a pixel or less is skipped without advancing x, so the next one closes
        // the gap. Parts 0.5, 0.004 and 0.496 at width 100 paint 50 at 0 and 49.6 at 50. Each band
        // keeps its original index for colouring.
        if (w <= 0.5f) continue;
        out.push_back({i, x, w});
        x += w;
    }
    return out;
}

std::vector<size_t> painted_segments(std::span<const float> m, float width) {
    std::vector<size_t> out;
    for (const Band& b : painted_bands(m, width)) out.push_back(b.index);
    return out;
}

// Groups are 0 fold, 1 check or call, 2 to 4 bets by size, 5 raise. Frequencies in one group add
// up: bets of 33% at 0.2 and 50% at 0.3 make group 2 equal 0.5.
std::array<float, 6> strategy_groups(std::span<const float> mix, std::span<const gto::ActionEdge> actions) {
    std::array<float, 6> g{};
    for (size_t a = 0; a < mix.size() && a < actions.size(); ++a) {
        const auto& k = actions[a].kind;
        size_t i = 1;
        switch (k.tag) {
            case gto::ActionKind::Fold: i = 0; break;
            case gto::ActionKind::Check:
            case gto::ActionKind::Call: i = 1; break;
            case gto::ActionKind::Bet: i = k.pct < 51 ? 2 : k.pct < 101 ? 3 : 4; break;
            case gto::ActionKind::Raise: i = 5; break;
        }
        g[i] += mix[a];
    }
    return g;
}

BrowserRgb group_colour(size_t g) {
    static constexpr BrowserRgb k[6] = {{94, 97, 104}, {47, 168, 114}, {212, 167, 62},
                                        {224, 122, 46}, {196, 74, 58},  {196, 58, 82}};
    return k[std::min<size_t>(g, 5)];
}

void toggle_focus(std::optional<gto::ActionEdge>& focused, const gto::ActionEdge& clicked) {
    if (focused && same_action(*focused, clicked)) focused.reset();
    else focused = clicked;
}

// Focus is stored as an action, not an index, because positions differ between nodes. An action
// the node doesn't offer gives no index.
std::optional<size_t> focused_index(const std::optional<gto::ActionEdge>& focused,
                                    std::span<const gto::ActionEdge> actions) {
    if (!focused) return std::nullopt;
    for (size_t i = 0; i < actions.size(); ++i)
        if (same_action(actions[i], *focused)) return i;
    return std::nullopt;
}

std::vector<gto::ActionEdge> node_actions(const gto::NodeView& view) {
    std::vector<gto::ActionEdge> out;
    for (const auto& a : view.actions) out.push_back(a.first);
    return out;
}

// Adds the amounts of one player's calls, bets and raises over the whole line, across streets. The
// starting pot is not included.
int32_t committed_chips(std::span<const gto::ActionEdge> line, uint8_t player) {
    int64_t c = 0;
    for (const auto& e : line)
        if (uint8_t(e.player) == player &&
            (e.kind.tag == gto::ActionKind::Call || e.kind.tag == gto::ActionKind::Bet || e.kind.tag == gto::ActionKind::Raise))
            c += e.amount;
    return int32_t(std::clamp<int64_t>(c, 0, INT32_MAX));
}

// Without a focused action the EV is the strategy's mix; with one, it is that action's EV. An
// index outside the combination's data leaves the value empty.
ComboValues combo_values(const gto::ClassCombo& r, std::optional<size_t> f, std::optional<size_t> fold,
                         bool zero_baseline, int32_t committed) {
    ComboValues v;
    v.weight = r.reach;
    v.equity = r.equity;
    if (f && *f < r.strategy.size()) v.play = r.strategy[*f];
    std::optional<float> x;
    if (f) {
        if (*f < r.action_evs.size()) x = r.action_evs[*f];
    } else if (!r.strategy.empty() && r.strategy.size() == r.action_evs.size()) {
        double S = 0, sum = 0;
        for (size_t i = 0; i < r.strategy.size(); ++i) S += r.strategy[i], sum += double(r.strategy[i]) * r.action_evs[i];
        // Dividing by S keeps the mix a true average when frequencies don't sum to 1: 0.25 and
        // 0.25 with EVs 4 and 8 give 3 / 0.5 = 6.
        if (S > 0) x = float(sum / S);
    }
    // Both baselines add back what the hand already committed, so folding reads 0.
    if (x && zero_baseline) {
        // With a fold EV of -30, an EV of -20 becomes 10. Where folding isn't offered, committed
        // chips stand in for it: EV 12 with 30 committed becomes 42.
        if (fold) {
            if (*fold < r.action_evs.size()) *x -= r.action_evs[*fold];
        } else {
            *x += float(committed);
        }
    }
    v.ev = x;
    return v;
}

std::vector<size_t> sort_combo_rows(std::span<const ComboValues> rows, uint8_t column, bool descending) {
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (column < 1 || column > 4) return order;
    auto key = [&](size_t i) -> std::optional<float> {
        switch (column) {
            case 1: return rows[i].weight;
            case 2: return rows[i].play;
            case 3: return rows[i].equity;
            default: return rows[i].ev;
        }
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        auto ka = key(a), kb = key(b);
        // Decided before the direction is applied, so rows without a value stay last in both
        // orders. Equal rows keep their incoming order because the sort is stable.
        if (ka.has_value() != kb.has_value()) return ka.has_value();
        if (!ka) return false;
        return descending ? *ka > *kb : *ka < *kb;
    });
    return order;
}

std::optional<float> class_focused_ev(const gto::NodeView& view, int row, int col, std::optional<size_t> f,
                                      bool zero_baseline, int32_t committed) {
    if (!f) return std::nullopt;
    auto combos = gto::collect_class_combos(view, row, col);
    // Weights an action's EV by reach: reaches 1 and 3 with EVs 10 and 2 give 16 / 4 = 4. No reach
    // means no value, which avoids dividing by zero.
    auto mean = [&](size_t a) -> std::optional<double> {
        double r = 0, v = 0;
        for (const auto& h : combos)
            if (a < h.action_evs.size()) r += h.reach, v += double(h.reach) * h.action_evs[a];
        if (!(r > 0)) return std::nullopt;
        return v / r;
    };
    auto ev = mean(*f);
    if (!ev) return std::nullopt;
    if (zero_baseline) {
        std::optional<size_t> fold;
        for (size_t a = 0; a < view.actions.size(); ++a)
            if (view.actions[a].first.kind.tag == gto::ActionKind::Fold) {
                fold = a;
                break;
            }
        if (fold) {
            if (auto fv = mean(*fold)) *ev -= *fv;
        } else {
            *ev += committed;
        }
    }
    return float(*ev);
}

std::optional<float> class_focused_play(const gto::NodeView& view, int row, int col, std::optional<size_t> f) {
    if (!f) return std::nullopt;
    return gto::sum_class_action_frequency(view, row, col, *f);
}

// Here keep is a count of actions, and nothing happens unless the line gets shorter.
void rewind_line(SolverApp& app, size_t keep) {
    if (keep >= app.browsed_line.size()) return;
    app.browsed_line.resize(keep);
    app.renavigate = true;
}

void take_action(SolverApp& app, const gto::ActionEdge& edge) {
    app.browsed_line.push_back(edge);
    // The focus referred to the node being left, so it is cleared; the rewind functions leave it
    // in place.
    app.focused_action.reset();
    app.renavigate = true;
}

std::vector<gto::ActionEdge> next_actions(const SolverApp& app) {
    const TreeConfig& config = app.browse_config();
    LineState s = replay_line(config, app.browsed_line);
    if (s.outcome != kLineOpen) return {};
    // A loaded node with combinations supplies its own actions. Otherwise they are generated from
    // the replayed state, so the line can be extended without a node.
    if (app.current_node && !app.current_node->combos.empty()) return node_actions(*app.current_node);
    return generated_actions(s, config);
}

// Here k is a zero-based step that stays in the line: k = 1 on five actions leaves two. Unlike
// rewind_line, it requests navigation even when nothing is cut.
void rewind_to_step(SolverApp& app, size_t k) {
    if (app.browsed_line.size() > k + 1) app.browsed_line.resize(k + 1);
    app.renavigate = true;
}

}  // namespace norvik
