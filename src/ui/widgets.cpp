/*
 * Wraps ImGui::Button so that each call also records a probe item; the disabled look is an item
 * flag plus half alpha, pushed and popped as a pair.
 */
#include "src/ui/widgets.h"

#include "src/app/theme.h"
#include "src/ui/probe.h"

#include <imgui_internal.h>

namespace norvik::ui {

bool button(const char* label, bool enabled, const char* hover) {
    if (!enabled) ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true), ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.5f);
    bool clicked = ImGui::Button(label);
    if (!enabled) ImGui::PopStyleVar(), ImGui::PopItemFlag();
    // Hover and rectangle belong to the last item, so nothing may be submitted in between.
    if (hover && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover);
    probe().record(label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), enabled, hover ? hover : "");
    return clicked && enabled;
}

bool tab_button(const char* label, bool selected) {
    if (selected) ImGui::PushStyleColor(ImGuiCol_Button, palette::accent_soft().vec4());
    bool clicked = button(label);
    if (selected) ImGui::PopStyleColor();
    return clicked;
}

}  // namespace norvik::ui
