// The application menu's entries and its Solution drop-down. Drop-downs are ImGui menus, so
// they open on hover inside the popup as ImGui's menus do; closing from an entry closes the
// drop-down and the application menu together (CloseCurrentPopup climbs through menus).
#include "src/app/theme.h"
#include "src/ui/main_window.h"
#include "src/ui/probe.h"
#include "src/ui/range_editor_panel.h"
#include "src/ui/top_bar.h"
#include "src/ui/widgets/labels.h"

#include <imgui_internal.h>

#include <fmt/format.h>

namespace norvik::ui {

UpdateEntry update_entry(const UpdateState& s) {
    switch (s.kind) {
        case UpdateState::Kind::Idle: return {"Check for updates", true};
        case UpdateState::Kind::Checking: return {"Checking for updates…", false};
        case UpdateState::Kind::UpToDate: return {"Check for updates  ✓ up to date", true};
        case UpdateState::Kind::Available: return {fmt::format("Download & install update (v{})", s.text), true};
        case UpdateState::Kind::Failed: return {"Check for updates", true};
        case UpdateState::Kind::Downloading: return {"Downloading update…", false};
        case UpdateState::Kind::Installing: return {"Installing update…", false};
    }
    return {"Check for updates", true};
}

namespace {

constexpr float kEntryWidth = 220 - 12;

ButtonStyle menu_style() {
    ButtonStyle s;
    s.family = Family::Proportional;
    s.font_size = 14;
    s.label = palette::text();
    s.fills = {Rgba{0, 0, 0, 0}, palette::hover_bg(), palette::raised()};
    return s;
}

// One entry: a standard button stretched to the panel and left-aligned.
bool entry(std::string_view label, bool enabled = true, std::string_view hover = {}, std::string_view shortcut = {}) {
    float w = kEntryWidth;  // fixed: an auto-sized popup would feed its own width back
    ImGui::BeginDisabled(!enabled);
    Response r = styled_button(label, menu_style(), w, 28, 0, shortcut);
    ImGui::EndDisabled();
    if (!hover.empty()) hover_text(r, hover);
    return r.clicked;
}

void separator() {
    ImGui::Dummy(ImVec2(0, 0));
    ImVec2 p = ImGui::GetCursorScreenPos();
    float w = kEntryWidth;  // fixed: an auto-sized popup would feed its own width back
    ImGui::Dummy(ImVec2(w, 1));
    ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y), ImVec2(p.x + w, p.y), palette::divider().u32());
}

void close_menu() { ImGui::CloseCurrentPopup(); }

// A drop-down: its label row registers in the probe (ImGui's Begin inside BeginMenu
// replaces the last item), disabled ones explain why on hover.
bool drop_down(const char* label, bool enabled, std::string_view hover) {
    ImVec2 p = ImGui::GetCursorScreenPos();
    float w = kEntryWidth;  // fixed: an auto-sized popup would feed its own width back
    float h = ImGui::GetTextLineHeight();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
    bool open = ImGui::BeginMenu(label, enabled);
    ImGui::PopStyleVar();
    probe().record(label, p, ImVec2(p.x + w, p.y + h), enabled, std::string(hover));
    if (!enabled && !hover.empty() && ImGui::IsMouseHoveringRect(p, ImVec2(p.x + w, p.y + h)))
        ImGui::SetTooltip("%.*s", int(hover.size()), hover.data());
    return open;
}

}  // namespace

void show_solution_menu(SolverApp& app, UiContext& ui) {
    bool opening = app.solution_opening();
    if (entry("Open Solution…", !opening, opening ? "A solution is being read — wait for it to finish." : "")) {
        close_menu();
        app.open_solution(ui.now);
    }
    if (entry("Batch export solutions…")) {
        app.tab = TopTab::Library;
        close_menu();
    }
    if (entry("Save Solution as .nrx…", app.game.has_value(), {}, "Ctrl+S")) {
        close_menu();
        app.save_solution(ui.now);
    }
    separator();
    if (entry("Export solution…", app.game.has_value(), "Solve a spot first — there's nothing to export yet.",
              "Ctrl+E")) {
        close_menu();
        app.export_solution(ui.now);
    }
}

void show_range_file_menu(SolverApp& app, UiContext& ui) {
    // Each entry closes the menu first, so a blocking dialog never sits over an open popup.
    if (entry("Open from file…")) {
        close_menu();
        open_range_from_file(app, ui.now);
    }
    if (entry("Save current to file…")) {
        close_menu();
        save_current_range_to_file(app, ui.now);
    }
    separator();
    if (entry("Set library folder…")) {
        close_menu();
        set_ranges_folder(app, ui.now);
    }
}

void show_profile_file_menu(SolverApp& app, UiContext& ui) {
    if (entry("Open profile from file…")) {
        close_menu();
        open_profile_from_file(app, ui.now);
    }
    if (entry("Save profile to file…")) {
        app.open_save_profile_window();
        close_menu();
    }
    separator();
    if (entry("Set library folder…")) {
        close_menu();
        set_profiles_folder(app, ui.now);
    }
}

void show_menu_bar(SolverApp& app, UiContext& ui) {
    if (entry("New spot", true, {}, "Ctrl+N")) {
        app.new_spot();
        close_menu();
    }
    separator();
    UpdateEntry u = update_entry(app.update_state);
    // The update itself comes later: the entry shows its state but does not act yet.
    entry(u.label, false, "Updates are not in this build yet.");
    separator();
    if (drop_down("Range", true, {})) {
        show_range_file_menu(app, ui);
        ImGui::EndMenu();
    }
    if (drop_down("Solution", true, {})) {
        show_solution_menu(app, ui);
        ImGui::EndMenu();
    }
    if (drop_down("Bet sizing", true, {})) {
        show_profile_file_menu(app, ui);
        ImGui::EndMenu();
    }
    separator();
    entry("Report a problem…", false, "The problem report is not in this build yet.");
    separator();
    text_label(fmt::format("NORVIK {} · DCFR + iso", kVersionText), Family::Mono, 12, palette::text_dim());
    separator();
    if (entry("Quit")) app.quit();
}

}  // namespace norvik::ui
