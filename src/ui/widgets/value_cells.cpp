/*
 * Fills captioned boxes with either a number field or a text editor for bet-size lists. Both draw
 * the box first and place the input in the value area it returns. The list editor works on the
 * caller's string directly: characters are filtered on entry, the text is filtered again after a
 * change, and it is normalised once focus leaves. Its hover text is built last, from the string as
 * it then stands.
 */
#include "src/ui/widgets/value_cells.h"

#include "src/spot/bet_size_text.h"
#include "src/ui/probe.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace norvik::ui {

namespace {

FieldRect cell_box(RowRect c) { return {ImVec2(c.x0, c.y0), ImVec2(c.x1, c.y1)}; }

// ImGui calls this for each character before inserting it: returning 0 keeps the character,
// possibly replaced, and 1 drops it.
int bet_size_char_filter(ImGuiInputTextCallbackData* d) {
    if (d->EventFlag != ImGuiInputTextFlags_CallbackCharFilter) return 0;
    ImWchar c = d->EventChar;
    if (c == ' ' || c == ';') {
        d->EventChar = ',';
        return 0;
    }
    return (c >= '0' && c <= '9') || c == ',' || c == '.' || c == '%' ? 0 : 1;
}

}  // namespace

Response labeled_value_cell(RowRect cell, std::string_view caption, std::string_view id, const NumberAccess& access,
                            const NumberCell& f) {
    FieldRect area = labeled_field_box(cell_box(cell), caption, false);
    if (!f.suffix.empty()) {
        float sw = text_width(f.suffix, Family::Mono, 12);
        paint_text(ImGui::GetWindowDrawList(), ImVec2(area.max.x, (area.min.y + area.max.y) / 2), ImVec2(1, 0.5f), f.suffix,
                   Family::Mono, 12, palette::text_dim());
        // Narrows the area before the field is placed, so digits cannot run under the suffix: 100
        // wide with a suffix of 10 leaves 84.
        area.max.x -= sw + 6;
    }
    Response r = number_field(id, access, f.min, f.max, f.format, f.parse, area);
    if (!f.hover.empty()) hover_text(r, f.hover);
    return r;
}

Response bet_size_list_editor(std::string_view id, RowRect cell, std::string_view caption, std::string& text,
                              std::string_view hint, bool cap_raise_all_in) {
    // Judged before the input runs, because the box and its border are drawn first; an edit made
    // in this call shows in the border on the next one.
    const bool unreadable = has_unreadable(parse_bet_sizes(text));
    FieldRect area = labeled_field_box(cell_box(cell), caption, unreadable);
    // The editor sits at an absolute position, so the layout cursor is put back at the end and the
    // surrounding layout does not shift.
    ImVec2 saved = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(area.min);
    bool changed = false, left = false;
    Response r;
    {
        FramelessEditorStyle style(area, 2);
        ImGui::PushStyleColor(ImGuiCol_TextDisabled, palette::text_dim().vec4());  // the hint
        // "##" hides the label but still gives the input its ID.
        const std::string label = "##" + std::string(id);
        const ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackCharFilter;
        changed = hint.empty() ? ImGui::InputText(label.c_str(), &text, flags, bet_size_char_filter)
                               : ImGui::InputTextWithHint(label.c_str(), std::string(hint).c_str(), &text, flags,
                                                          bet_size_char_filter);
        // These queries refer to the last item and must directly follow the input.
        r = last_item_response(changed);
        left = ImGui::IsItemDeactivated();
        ImGui::PopStyleColor();
    }
    // The character filter already keeps typed and pasted text clean; this catches anything
    // the toolkit let through on its own.
    if (changed) {
        std::string filtered = filter_bet_size_input(text);
        if (filtered != text) text = std::move(filtered);
    }
    // A list that cannot be normalised yields no value, and the text stays as typed.
    if (left && !unreadable)
        if (auto normal = normalize_bet_sizes(text); normal && *normal != text) text = *normal;
    probe_last_item(id);
    hover_text(r, bet_size_hover_text(text, cap_raise_all_in));
    ImGui::SetCursorScreenPos(saved);
    return r;
}

}  // namespace norvik::ui
