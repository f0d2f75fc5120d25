/*
 * Draws the betting tree by recursion, with no stored tree: each level asks generated_actions for
 * the moves of a LineState and apply_action for the state behind each one. A single BrowseLine is
 * pushed and popped along the way, so it spells the path to the row being drawn and also serves as
 * the key for expansion and frequencies. The game-tree rows only return a click, which
 * apply_tree_click later turns into state, while the explorer rows change SolverApp as they are
 * drawn.
 */
#include "src/ui/tree_explorer.h"

#include "src/app/browser.h"
#include "src/app/theme.h"
#include "src/ui/probe.h"
#include "src/ui/widgets/buttons.h"
#include "src/ui/widgets/cards.h"
#include "src/ui/widgets/format.h"
#include "src/ui/widgets/labels.h"

#include <fmt/format.h>
#include <imgui.h>

namespace norvik::ui {
namespace {

ImU32 col(BrowserRgb c) { return IM_COL32(c.r, c.g, c.b, 255); }

// Joins the steps with " / " and gives an empty string for an empty line. The rows use the result
// both as ImGui ID and in their probe names.
std::string line_text(const BrowseLine& line, bool bb) {
    std::string s;
    for (const auto& e : line) s += (s.empty() ? "" : " / ") + format_line_step(e, bb);
    return s;
}

}  // namespace

// The inequality acts as an exclusive or. An untouched row at depth 2 gives false != true, so it
// is open; once toggled it gives true != true and closes.
bool game_tree_expanded(const LineSet& toggled, const BrowseLine& child_line, uint32_t depth) {
    return toggled.contains(child_line) != (depth != 0);
}

// The frequency is a fraction from which the percentage is made. A frequency of zero still prints
// "(0.0%)"; only a missing one leaves the step alone.
std::string explorer_row_text(const gto::ActionEdge& action, std::optional<float> freq, bool bb) {
    std::string step = format_line_step(action, bb);
    if (!freq) return step;
    return fmt::format("{} ({:.1f}%)", step, double(*freq) * 100.0);
}

// On entry `line` must be the path that leads to `state`, and it is the same again on return.
// `street_start_depth` is the depth at which the current street began and never exceeds `depth`.
std::optional<TreeClick> show_game_tree_rows(const TreeConfig& config, const LineFrequencies* freqs,
                                             const LineSet& toggled, const LineState& state, BrowseLine& line,
                                             uint32_t depth, uint32_t street_start_depth, bool bb) {
    if (depth > 24 || state.outcome != kLineOpen) return std::nullopt;
    const std::vector<gto::ActionEdge> actions = generated_actions(state, config);
    // Looked up before an action is appended, because the frequencies belong to the node where the
    // choice is made.
    const NodeFrequencies* entry = find_frequencies(freqs, line);
    std::optional<TreeClick> result;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const Rgba sep = Tri{{37, 42, 51}, {220, 220, 220}, {22, 38, 181}}.get();
    for (size_t i = 0; i < actions.size(); ++i) {
        const auto& a = actions[i];
        line.push_back(a);
        LineState child = apply_action(state, a.kind.tag, a.amount);
        bool continues = child.outcome == kLineOpen;
        bool expanded = game_tree_expanded(toggled, line, depth);
        // A missing frequency counts as zero here, so the row shows an empty bar and 0.0%.
        float freq = row_frequency(entry, i, a).value_or(0.0f);
        float W = sanitized_avail_width(), L = W / 3;
        ImVec2 p = ImGui::GetCursorScreenPos();
        // Every row takes its 32 points even when nothing is drawn, which keeps the scroll height
        // steady and gives the visibility test an item to check.
        ImGui::Dummy(ImVec2(std::max(W, 1.0f), 32));
        // Rows out of view draw nothing; their children are still walked for the click.
        if (ImGui::IsItemVisible()) {
            dl->AddLine(ImVec2(p.x + L, p.y), ImVec2(p.x + L, p.y + 32), sep.u32(), 0.5f);
            dl->AddLine(ImVec2(p.x + 2 * L, p.y), ImVec2(p.x + 2 * L, p.y + 32), sep.u32(), 0.5f);
            // Streets above 2 share the last lane. With lanes 200 wide, street 1 at depth 3 that
            // began at depth 2 starts at 200 + 20 + 6 = 226.
            const float lane = float(std::min<uint8_t>(state.street, 2));
            float x = p.x + L * lane + float(depth - street_start_depth) * 20 + 6;
            // The row's content stays inside its street's lane.
            ImGui::PushClipRect(ImVec2(x, p.y), ImVec2(std::max(x, p.x + L * (lane + 1) - 4), p.y + 32), true);
            float cy = p.y + 16;
            std::string id = line_text(line, bb);
            // The button labels repeat on each row, so the whole line is pushed to keep their IDs
            // distinct.
            ImGui::PushID(id.c_str());
            ImVec2 keep = ImGui::GetCursorScreenPos();
            if (continues) {
                ImGui::SetCursorScreenPos(ImVec2(x, cy - 11.2f));
                // The click takes its own copy of the line, since the shared one is popped before
                // the caller sees it.
                if (ImGui::InvisibleButton("##toggle", ImVec2(20, 22.4f))) result = TreeClick{TreeClick::Kind::Toggle, line};
                probe().record("tree " + std::string(expanded ? "▼ " : "▶ ") + id, ImGui::GetItemRectMin(),
                               ImGui::GetItemRectMax(), true);
                paint_text(dl, ImVec2(x + 10, cy), ImVec2(0.5f, 0.5f), expanded ? "▼" : "▶", Family::Proportional, 14,
                           palette::text_muted());
            }
            x += 20;
            BrowserRgb c = action_colour(a);
            dl->AddRectFilled(ImVec2(x, cy - 7), ImVec2(x + 56, cy + 7), palette::surface_alt().u32(), 2);
            if (freq > 0) dl->AddRectFilled(ImVec2(x, cy - 7), ImVec2(x + freq * 56, cy + 7), col(c), 2);
            x += 56 + 6;
            // Padding the number to five places keeps the labels in one column for 7.5% and 100.0%
            // alike.
            std::string pct = fmt::format("{:5.1f}%", double(freq) * 100.0);
            paint_text(dl, ImVec2(x, cy), ImVec2(0, 0.5f), pct, Family::Mono, 14,
                       freq > 0.001f ? palette::text() : palette::text_muted());
            x += text_width(pct, Family::Mono, 14) + 8;
            std::string label = format_line_step(a, bb);
            // The clickable part ends with the lane, as the text is cut there.
            float lane_end = p.x + L * (lane + 1) - 4;
            // This falls below zero when a deep row starts past the end of its lane; the button
            // below then gets a width of 1.
            float lw = std::min(text_width(label, Family::Mono, 14), lane_end - x);
            ImGui::SetCursorScreenPos(ImVec2(x, cy - 10));
            if (ImGui::InvisibleButton("##label", ImVec2(std::max(lw, 1.0f), 20))) result = TreeClick{TreeClick::Kind::Navigate, line};
            probe().record("tree: " + id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true);
            paint_text(dl, ImVec2(x, cy), ImVec2(0, 0.5f), label, Family::Mono, 14, Rgba{c.r, c.g, c.b, 255});
            ImGui::PopID();
            ImGui::PopClipRect();
            // Puts the cursor back below the reserved row, so the buttons laid over it do not
            // shift the next one.
            ImGui::SetCursorScreenPos(keep);
        }
        if (continues && expanded) {
            // On the same street the indent keeps growing. A new street restarts it: from depth 2
            // the child level gets start 3 and is drawn at depth 3 with no indent.
            uint32_t start = child.street == state.street ? street_start_depth : depth + 1;
            if (auto r = show_game_tree_rows(config, freqs, toggled, child, line, depth + 1, start, bb)) result = r;
        }
        line.pop_back();
    }
    return result;
}

void apply_tree_click(SolverApp& app, const std::optional<TreeClick>& click) {
    if (!click) return;
    if (click->kind == TreeClick::Kind::Navigate) {
        app.browsed_line = click->line;
        app.renavigate = true;
        return;
    }
    // erase returns 0 when the line was not in the set, and only then is it inserted, so each call
    // flips the row.
    if (!app.game_tree_toggled.erase(click->line)) app.game_tree_toggled.insert(click->line);
}

// The same walk with direct effects on `app`. explorer_expanded lists the open rows themselves, so
// at every depth a row starts closed.
void show_tree_explorer_node(SolverApp& app, const LineState& state, BrowseLine& line, uint32_t depth) {
    if (depth > 12 || state.outcome != kLineOpen) return;
    const TreeConfig& config = app.browse_config();
    const std::vector<gto::ActionEdge> actions = generated_actions(state, config);
    const NodeFrequencies* entry = find_frequencies(app.line_frequencies ? &*app.line_frequencies : nullptr, line);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (size_t i = 0; i < actions.size(); ++i) {
        const auto& a = actions[i];
        line.push_back(a);
        LineState child = apply_action(state, a.kind.tag, a.amount);
        bool continues = child.outcome == kLineOpen;
        bool expanded = app.explorer_expanded.contains(line);
        // Focus is stored as a node's line plus one action, so the row's own action is taken off
        // for the comparison and put back after it.
        line.pop_back();
        bool focused = same_line(line, app.browsed_line) && app.focused_action && same_action(*app.focused_action, a);
        line.push_back(a);
        std::string id = line_text(line, app.bb_display);
        std::string text = explorer_row_text(a, row_frequency(entry, i, a), app.bb_display);
        float W = sanitized_avail_width();
        ImVec2 p = ImGui::GetCursorScreenPos();
        float h = ImGui::GetFrameHeight();
        ImGui::Dummy(ImVec2(std::max(W, 1.0f), h));
        bool toggle = false, select = false;
        if (ImGui::IsItemVisible()) {
            ImVec2 keep = ImGui::GetCursorScreenPos();
            ImGui::PushID(id.c_str());
            float cy = p.y + h / 2;
            if (focused) dl->AddRectFilled(p, ImVec2(p.x + W, p.y + h), palette::accent_soft().u32(), 4);
            if (continues) {
                ImGui::SetCursorScreenPos(ImVec2(p.x, p.y));
                toggle = ImGui::InvisibleButton("##arrow", ImVec2(18, h));
                probe().record("explorer " + std::string(expanded ? "▼ " : "▶ ") + id, ImGui::GetItemRectMin(),
                               ImGui::GetItemRectMax(), true);
                paint_text(dl, ImVec2(p.x + 9, cy), ImVec2(0.5f, 0.5f), expanded ? "▼" : "▶", Family::Proportional, 11,
                           palette::text_muted());
            }
            Rgba sc = street_color(std::min<int>(state.street, 2));
            dl->AddCircleFilled(ImVec2(p.x + 24, cy), 3.5f, sc.u32());
            float tw = text_width(text, Family::Mono, 12.5f);
            ImGui::SetCursorScreenPos(ImVec2(p.x + 32, p.y));
            select = ImGui::InvisibleButton("##text", ImVec2(std::max(std::min(tw, W - 32), 1.0f), h));
            probe().record("explorer: " + id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true, text);
            bool hov = ImGui::IsItemHovered();
            paint_text(dl, ImVec2(p.x + 32, cy), ImVec2(0, 0.5f), text, Family::Mono, 12.5f,
                       focused ? palette::accent() : hov ? palette::text() : palette::text_muted());
            ImGui::PopID();
            ImGui::SetCursorScreenPos(keep);
        }
        if (toggle) {
            if (expanded) app.explorer_expanded.erase(line);
            else app.explorer_expanded.insert(line);
        }
        if (select) {
            // Drops the row's own action, so the view shows the node where it is taken. The line
            // holds at least that action, so the range is valid.
            app.browsed_line.assign(line.begin(), line.end() - 1);
            app.renavigate = true;
            app.focused_action = a;
        }
        // An opening click shows the children in the same frame. A closing click still draws them
        // once, because `expanded` was read before the change.
        if (continues && (toggle || expanded)) {
            ImGui::Indent(12);
            // The street heading appears once, above the child rows, and only where the action
            // moves play to another street.
            if (child.street != state.street) street_header_row(std::min<int>(child.street, 2));
            show_tree_explorer_node(app, child, line, depth + 1);
            ImGui::Unindent(12);
        }
        line.pop_back();
    }
}

// The rows come from the configuration, so they are drawn even while the frequencies are still
// absent.
void show_tree_explorer(SolverApp& app) {
    app.request_line_frequencies();
    if (app.game && !app.line_frequencies)
        text_label("Reading the tree's frequencies…", Family::Proportional, 11.5f, palette::text_dim());
    BrowseLine line;
    show_tree_explorer_node(app, initial_line_state(app.browse_config()), line, 0);
}

}  // namespace norvik::ui
