/*
 * Shows the shared widgets in a fixed floating window so their looks can be compared on two
 * backgrounds. show_widget_gallery calls row twice per frame, first on the panel colour and then
 * over a filled bar with the accent palette on. Both passes edit one static GalleryState, so a
 * change made in one row also appears in the other.
 */
#include "src/ui/gallery.h"

#include "src/ui/widgets/cards.h"
#include "src/ui/widgets/fields.h"
#include "src/ui/widgets/labels.h"
#include "src/app/governor.h"

#include <imgui.h>

#include <cstdlib>
#include <string>

namespace norvik::ui {

bool gallery_enabled() {
    // Read once, on the first call; changing the variable later has no effect.
    static const bool on = switch_value_is_one(std::getenv("NORVIK_UI_GALLERY"));
    return on;
}

namespace {

struct GalleryState {
    uint8_t segment = 1;
    bool chip = true;
    float rake = 5.0f;
    uint32_t iters = 250;
    std::string name = "BTN vs BB";
    SortState sort{true, 2};
};

// The tag sets the two passes apart, either as part of a label or through PushID, because ImGui
// widgets sharing an ID in one window would react together.
void row(SolverApp& app, GalleryState& g, const char* tag) {
    std::string t(tag);
    primary_button("Primary" + t, 0, 30);
    ImGui::SameLine();
    secondary_button("Secondary" + t, 0, 30);
    ImGui::SameLine();
    ghost_button("Ghost" + t);
    ImGui::SameLine();
    danger_button("Danger" + t);
    ImGui::SameLine();
    ImGui::PushID(tag);
    browse_button();
    ImGui::PopID();
    ImGui::SameLine();
    enabled_primary_button(false, "Disabled" + t);
    // The chip draws the value it is given, so the click has to be stored here. The second chip
    // ignores its result and stays off.
    if (toggle_chip("Chip on" + t, g.chip, 0, 28).clicked) g.chip = !g.chip;
    ImGui::SameLine();
    toggle_chip("Chip off" + t, false, 0, 28);
    ImGui::SameLine();
    ImGui::PushID(tag);
    show_segmented_row({{0, "Chips"}, {1, "Big blinds"}, {2, "Pot %"}}, g.segment);
    ImGui::PopID();
    section_label("Section label " + t);
    for (uint8_t c : {uint8_t(51), uint8_t(47), uint8_t(21), uint8_t(0), uint8_t(38)}) {
        draw_card_chip(c, app.four_color_deck, 22, 30);
        ImGui::SameLine();
    }
    // Ends the line that the loop's last SameLine left open.
    ImGui::NewLine();
    ImGui::PushID(tag);
    labeled_f32_field("Rake", std::string("%"), g.rake, 0, 100, 2, 200);
    ImGui::SameLine();
    labeled_u32_field("Iters", g.iters, 10, 100000, 170);
    ImGui::SameLine();
    labeled_text_field("Name", g.name, "profile name", 220);
    ImGui::PopID();
    ImGui::PushID(tag);
    sortable_header_cell("Hand", 80, 0, g.sort);
    ImGui::SameLine();
    sortable_header_cell("Freq", 80, 2, g.sort);
    ImGui::PopID();
    progress_bar_row("EQUITY", 0.62f, palette::accent());
    labeled_progress_row("OOP", 6150, 9100, app.bb_display);
    street_header_row(1);
    legend_swatch({40, 178, 90}, "check");
    legend_swatch({232, 138, 56}, "bet");
    ImGui::NewLine();
}

}  // namespace

void show_widget_gallery(SolverApp& app) {
    static GalleryState g;
    ImGui::SetNextWindowPos(ImVec2(40, 70));
    ImGui::SetNextWindowSize(ImVec2(900, 720));
    // The colour and padding apply when Begin runs, so they are pushed before it and popped after
    // End.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::bg().vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
    ImGui::Begin("##widget_gallery", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    row(app, g, "");
    ImGui::Separator();
    {
        // The accent-bar row: the bar's fill under the widgets, the bar's palette on.
        AccentBarScope bar;
        ImVec2 p = ImGui::GetCursorScreenPos();
        // The draw list paints in call order, so the fill has to go in before the widgets.
        ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + 870, p.y + 330), palette::bar_bg().u32());
        ImGui::SetCursorScreenPos(ImVec2(p.x + 8, p.y + 8));
        // The group makes later lines start at the inset position instead of the window's left
        // margin.
        ImGui::BeginGroup();
        row(app, g, " on bar");
        ImGui::EndGroup();
    }
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

}  // namespace norvik::ui
