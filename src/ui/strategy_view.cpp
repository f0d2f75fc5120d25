#include "src/ui/strategy_view.h"

#include "src/app/browser.h"
#include "src/app/theme.h"
#include "src/ui/probe.h"
#include "src/ui/widgets.h"

#include <fmt/format.h>
#include <imgui.h>

namespace norvik::ui {
namespace {

ImU32 col(BrowserRgb c, uint8_t a = 255) { return IM_COL32(c.r, c.g, c.b, a); }

std::string chips(int32_t c) { return fmt::format("{:.1f} bb", c / 100.0); }

void line_card(SolverApp& app) {
    LineFigures f = line_figures(app.tree_config, app.browsed_line);
    ImGui::TextColored(palette::caption().vec4(), "LINE");
    ImGui::SameLine();
    std::string steps;
    for (const auto& e : app.browsed_line) steps += (steps.empty() ? "" : " · ") + e.display;
    ImGui::TextUnformatted(steps.empty() ? "root" : steps.c_str());
    const char* street = f.street == 0 ? "Flop" : f.street == 1 ? "Turn" : "River";
    const char* actor = f.to_act == 0 ? "OOP" : f.to_act == 1 ? "IP" : "—";
    ImGui::Text("%s · Pot %s · OOP %s · IP %s · SPR %.2f · to act %s", street, chips(f.pot).c_str(),
                chips(f.stacks[0]).c_str(), chips(f.stacks[1]).c_str(), f.spr, actor);
    if (f.to_call > 0) ImGui::SameLine(), ImGui::Text("· to call %s", chips(f.to_call).c_str());
    if (button("↶ Back", !app.browsed_line.empty())) rewind_line(app, app.browsed_line.size() - 1);
    ImGui::SameLine();
    if (button("Root", !app.browsed_line.empty())) rewind_line(app, 0);
}

void mode_switch(SolverApp& app) {
    struct M { const char* label; GridMode mode; };
    for (M m : {M{"Strategy", GridMode::Strategy}, M{"EV", GridMode::Ev}, M{"Equity", GridMode::Equity}}) {
        if (tab_button(m.label, app.browser.mode == m.mode)) app.browser.mode = m.mode;
        ImGui::SameLine();
    }
    ImGui::NewLine();
}

void grid(SolverApp& app, const gto::NodeView& view, float side) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 o = ImGui::GetCursorScreenPos();
    float cell = side / 13.0f;
    app.browser.hovered.reset();
    for (int r = 0; r < 13; ++r)
        for (int c = 0; c < 13; ++c) {
            ImVec2 a(o.x + c * cell, o.y + r * cell), b(a.x + cell - 1, a.y + cell - 1);
            GridCell g = grid_cell(view, r, c);
            if (!g.has_data) dl->AddRectFilled(a, b, palette::surface_alt().u32());
            else if (app.browser.mode == GridMode::Strategy) {
                // Segments left to right in action order, their widths the frequencies.
                float x = a.x, total = 0;
                for (size_t i : painted_segments(g.mix)) total += g.mix[i];
                for (size_t i : painted_segments(g.mix)) {
                    float w = (b.x - a.x) * g.mix[i] / (total > 0 ? total : 1);
                    dl->AddRectFilled(ImVec2(x, a.y), ImVec2(x + w, b.y), col(action_colour(view.actions[i].first)));
                    x += w;
                }
            } else {
                BrowserRgb k = app.browser.mode == GridMode::Ev ? ev_colour(g.ev) : equity_colour(g.equity);
                dl->AddRectFilled(a, b, col(k));
            }
            std::string name = poker_eval::class_name(r, c);
            dl->AddText(ImVec2(a.x + 3, a.y + 2), palette::text().u32(), name.c_str());
            if (app.browser.mode != GridMode::Strategy && g.has_data) {
                std::string v = app.browser.mode == GridMode::Ev ? fmt::format("{:.1f}", g.ev / 100.0)
                                                                 : fmt::format("{:.0f}%", g.equity * 100.0);
                dl->AddText(ImVec2(a.x + 3, a.y + cell * 0.5f), palette::text().u32(), v.c_str());
            }
            bool pinned = app.browser.pinned == std::pair{r, c};
            if (pinned) dl->AddRect(a, b, palette::accent().u32(), 0, 0, 2.0f);
            ImGui::SetCursorScreenPos(a);
            std::string id = "##cell_" + name;
            ImGui::InvisibleButton(id.c_str(), ImVec2(cell - 1, cell - 1));
            probe().record("cell " + name, a, b, true);
            if (ImGui::IsItemHovered()) app.browser.hovered = std::pair{r, c};
            if (ImGui::IsItemClicked()) {
                if (pinned) app.browser.pinned.reset();
                else app.browser.pinned = std::pair{r, c};
            }
        }
    ImGui::SetCursorScreenPos(ImVec2(o.x, o.y + side + 6));
}

void action_rows(SolverApp& app, const gto::NodeView& view) {
    ImGui::TextColored(palette::caption().vec4(), view.actions.empty() ? "END OF LINE" : "NEXT");
    std::vector<float> m = gto::compute_action_mix(view);
    std::optional<size_t> chosen;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (size_t a = 0; a < view.actions.size(); ++a) {
        const auto& e = view.actions[a].first;
        ImVec2 p = ImGui::GetCursorScreenPos();
        dl->AddRectFilled(ImVec2(p.x, p.y + 6), ImVec2(p.x + 10, p.y + 16), col(action_colour(e)));
        ImGui::SetCursorScreenPos(ImVec2(p.x + 16, p.y));
        std::string label = action_row_label(e, a < m.size() ? m[a] : 0.0f);
        if (button(label.c_str())) chosen = a;
    }
    if (chosen) step_into(app, *chosen);
}

void inspector(SolverApp& app, const gto::NodeView& view) {
    ImGui::TextColored(palette::caption().vec4(), "INSPECTOR");
    auto subject = app.browser.pinned ? app.browser.pinned : app.browser.hovered;
    if (!subject) {
        ImGui::TextDisabled("Hover a class, click to pin it.");
        return;
    }
    auto [r, c] = *subject;
    GridCell g = grid_cell(view, r, c);
    ImGui::Text("%s%s", poker_eval::class_name(r, c).c_str(), app.browser.pinned ? "  (pinned)" : "");
    if (!g.has_data) {
        ImGui::TextDisabled("No hands of this class reach here.");
        return;
    }
    ImGui::Text("%zu combos · EV %.2f bb · equity %.1f %%", g.combos, g.ev / 100.0, g.equity * 100.0);
    for (size_t a = 0; a < g.mix.size() && a < view.actions.size(); ++a) {
        ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(p.x, p.y + 4), ImVec2(p.x + 10, p.y + 14),
                                                  col(action_colour(view.actions[a].first)));
        ImGui::SetCursorScreenPos(ImVec2(p.x + 16, p.y));
        ImGui::Text("%s  %.1f %%", view.actions[a].first.display.c_str(), g.mix[a] * 100.0);
    }
}

}  // namespace

void show_strategy_view(SolverApp& app, UiContext&) {
    if (!app.game) {
        ImGui::TextColored(palette::caption().vec4(), "STRATEGY");
        ImGui::TextDisabled("Run a solve or open a solution to browse its strategy.");
        return;
    }
    line_card(app);
    ImGui::Separator();
    if (!app.current_node) {
        ImGui::TextDisabled("This line has no node in the solved tree.");
        return;
    }
    const gto::NodeView& view = *app.current_node;
    mode_switch(app);
    float side = std::min(ImGui::GetContentRegionAvail().x, ImGui::GetContentRegionAvail().y * 0.62f);
    grid(app, view, std::max(side, 130.0f));
    action_rows(app, view);
    ImGui::Separator();
    inspector(app, view);
}

}  // namespace norvik::ui
