#include "src/app/browser.h"

#include "src/app/solver_app.h"
#include "src/spot/action_model.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace norvik {

LineFigures line_figures(const TreeConfig& config, std::span<const gto::ActionEdge> line) {
    LineState s = initial_line_state(config);
    std::array<int64_t, 2> put{0, 0};
    for (const auto& e : line) {
        s = apply_action(s, e.kind.tag, e.amount);
        if (e.kind.tag == gto::ActionKind::Call || e.kind.tag == gto::ActionKind::Bet || e.kind.tag == gto::ActionKind::Raise)
            put[size_t(e.player)] += e.amount;
    }
    LineFigures f;
    f.pot = s.pot + s.contrib[0] + s.contrib[1];
    for (size_t p = 0; p < 2; ++p) f.stacks[p] = int32_t(std::max<int64_t>(0, config.effective_stack - put[p]));
    f.to_call = std::abs(s.contrib[0] - s.contrib[1]);
    f.spr = stack_to_pot(f.stacks, f.pot);
    f.street = s.street;
    f.to_act = s.to_act;
    f.outcome = s.outcome;
    return f;
}

double stack_to_pot(std::array<int32_t, 2> stacks, int32_t pot) {
    if (pot <= 0) return 0.0;
    return double(std::min(stacks[0], stacks[1])) / double(pot);
}

static BrowserRgb mix(BrowserRgb a, BrowserRgb b, float t) {
    auto l = [t](uint8_t x, uint8_t y) { return uint8_t(std::lround(x + (float(y) - float(x)) * t)); };
    return {l(a.r, b.r), l(a.g, b.g), l(a.b, b.b)};
}

static constexpr BrowserRgb kGrey{110, 112, 118}, kGreen{40, 220, 40}, kRed{220, 40, 40};

BrowserRgb ev_colour(float ev) {
    if (!std::isfinite(ev)) return kGrey;
    float t = std::clamp(ev / 50.0f, -1.0f, 1.0f);
    return t >= 0 ? mix(kGrey, kGreen, t) : mix(kGrey, kRed, -t);
}

BrowserRgb equity_colour(float eq) {
    if (!std::isfinite(eq)) return kGrey;
    float t = std::clamp(eq * 2.0f - 1.0f, -1.0f, 1.0f);
    return t >= 0 ? mix(kGrey, kGreen, t) : mix(kGrey, kRed, -t);
}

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

std::vector<size_t> painted_segments(std::span<const float> m) {
    std::vector<size_t> out;
    for (size_t a = 0; a < m.size(); ++a)
        if (m[a] * 100.0f > 0.5f) out.push_back(a);
    return out;
}

std::string action_row_label(const gto::ActionEdge& edge, float freq) {
    return fmt::format("{}  {:.1f} %", edge.display, double(freq) * 100.0);
}

bool step_into(SolverApp& app, size_t index) {
    if (!app.current_node || index >= app.current_node->actions.size()) return false;
    app.browsed_line.push_back(app.current_node->actions[index].first);
    app.renavigate = true;
    return true;
}

void rewind_line(SolverApp& app, size_t keep) {
    if (keep >= app.browsed_line.size()) return;
    app.browsed_line.resize(keep);
    app.renavigate = true;
}

}  // namespace norvik
