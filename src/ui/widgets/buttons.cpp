/*
 * Every button here ends in styled_button, which measures, lays out, handles input, paints and
 * records a probe item. The other functions mostly choose a ButtonStyle, whose fills and strokes
 * are indexed by state: 0 at rest, 1 hovered, 2 pressed. Colours are resolved when a style is
 * built, from the DARK_MODE and ON_ACCENT_BAR flags, so a style kept across a change of either
 * flag would show the old colours.
 */
#include "src/ui/widgets/buttons.h"

#include "src/ui/probe.h"
#include "src/ui/widgets/format.h"

#include <imgui_internal.h>

#include <algorithm>

namespace norvik::ui {

// Dark mode is tested first, so the bar colour matters only in the light theme.
Rgba Tri::get() const {
    if (DARK_MODE.load()) return dark;
    if (ON_ACCENT_BAR.load()) return bar;
    return light;
}
// Without a third colour the accent bar uses the light one.
Tri tri(Rgba d, Rgba l) { return Tri{d, l, l}; }
Tri tri(Rgba d, Rgba l, Rgba a) { return Tri{d, l, a}; }

namespace {
constexpr Rgba kClear{0, 0, 0, 0};
Stroke none() { return {}; }
Stroke one(Rgba c) { return {1, c}; }
Rgba quiet_border() { return tri({51, 56, 68}, {189, 189, 189}, {95, 110, 232}).get(); }
}  // namespace

// Fields that a variant does not set keep the defaults of ButtonStyle.
ButtonStyle button_style(ButtonVariant v) {
    ButtonStyle s;
    switch (v) {
        case ButtonVariant::Primary: {
            Rgba rest = tri({212, 161, 74}, {109, 63, 217}, {255, 74, 28}).get();
            Rgba hover = tri({227, 179, 90}, {91, 50, 200}, {255, 106, 67}).get();
            s.label = palette::on_accent();
            // The pressed state returns to the resting fill and is told apart by its stroke in the
            // hover colour.
            s.fills = {rest, hover, rest};
            s.strokes = {none(), none(), one(hover)};
            break;
        }
        case ButtonVariant::Secondary:
            s.label = palette::text();
            s.fills = {palette::raised(), palette::hover_bg(), palette::raised()};
            s.strokes = {one(quiet_border()), one(palette::border_strong()), one(palette::accent())};
            break;
        case ButtonVariant::Ghost:
            s.family = Family::Proportional;
            s.label = palette::text_muted();
            s.fills = {kClear, palette::hover_bg(), palette::hover_bg()};
            s.strokes = {none(), none(), none()};
            break;
        case ButtonVariant::Danger:
            // The label keeps its light value on the accent bar.
            s.label = tri({232, 119, 140}, {165, 46, 69}).get();
            s.fills = {palette::raised(), palette::hover_bg(), palette::raised()};
            s.strokes = {one(quiet_border()), one({196, 58, 82, 160}), one({196, 58, 82, 255})};
            break;
        case ButtonVariant::Browse:
            s.label = palette::accent();
            s.fills = {palette::raised(), palette::hover_bg(), palette::raised()};
            s.strokes = {one(palette::accent()), one(palette::accent_hover()), one(palette::accent_hover())};
            break;
    }
    return s;
}

// All three states get the same colours, so a chip shows selection but does not react to the
// pointer.
ButtonStyle toggle_chip_style(bool selected) {
    ButtonStyle s;
    s.font_size = 13.0f;
    s.radius = 6;
    if (selected) {
        s.label = palette::on_accent();
        s.fills = {palette::accent(), palette::accent(), palette::accent()};
        s.strokes = {one(palette::accent()), one(palette::accent()), one(palette::accent())};
    } else {
        Rgba fill = tri({22, 25, 32}, {255, 255, 255}).get();
        s.label = palette::text_muted();
        s.fills = {fill, fill, fill};
        s.strokes = {one(quiet_border()), one(quiet_border()), one(quiet_border())};
    }
    return s;
}

ButtonStyle segment_style(bool selected) {
    ButtonStyle s;
    if (selected) {
        Rgba fill = tri({22, 25, 32}, {255, 255, 255}).get();
        s.label = palette::accent();
        s.fills = {fill, fill, fill};
        s.strokes = {one(palette::accent_border()), one(palette::accent_border()), one(palette::accent_border())};
    } else {
        s.label = palette::text_muted();
        s.fills = {kClear, kClear, kClear};
        s.strokes = {none(), none(), none()};
    }
    return s;
}

// Cuts the label at the first "##": "•••##app_menu" shows as "•••", and a label that begins with
// "##" shows nothing. The ID is still made from the full label.
std::string_view visible_label(std::string_view label) {
    auto p = label.find("##");
    return p == std::string_view::npos ? label : label.substr(0, p);
}

// Tells whether items submitted from now on are disabled, whereas probe_last_item reads the flags
// stored with the item already drawn.
bool items_disabled() { return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0; }

void probe_last_item(std::string_view label, std::string_view hover) {
    probe().record(std::string(visible_label(label)), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                   !(GImGui->LastItemData.InFlags & ImGuiItemFlags_Disabled), std::string(hover));
}

// Call it right after the button: both the probe text and the hover test refer to the last item.
void hover_text(const Response& r, std::string_view text) {
    if (text.empty()) return;
    probe().set_last_hover(std::string(text));
    // The first test also covers disabled buttons, whose own `hovered` is not enough here.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) || (r.hovered && r.enabled))
        ImGui::SetTooltip("%.*s", int(text.size()), text.data());
}

// `min_width` and `height` are lower bounds, and the label plus padding can exceed them. If the
// window skips items or the button is clipped, the response comes back early with only `enabled`
// filled in.
Response styled_button(std::string_view label, const ButtonStyle& st, float min_width, float height, float align_x,
                       std::string_view shortcut) {
    // GetID needs a terminated string, which a string_view does not promise.
    std::string id(label);
    std::string_view text = visible_label(label);
    ImFont* font = font_of(st.family, st.font_size);
    ImVec2 ts = font->CalcTextSizeA(st.font_size, FLT_MAX, 0, text.data(), text.data() + text.size());
    ImVec2 pad = ImGui::GetStyle().FramePadding;
    // ImGui treats sizes ≤ 0 as "fill": clamp only here, where the size reaches it.
    float sw = shortcut.empty() ? 0 : font->CalcTextSizeA(st.font_size, FLT_MAX, 0, shortcut.data(), shortcut.data() + shortcut.size()).x + 24;
    // With a 40-point label, padding 8 and no shortcut the width is 40 + 16 = 56, unless min_width
    // is larger. A shortcut adds its own width and a 24-point gap.
    ImVec2 size(std::max({guard_size(min_width), ts.x + sw + 2 * pad.x, 1.0f}),
                std::max({guard_size(height), ts.y + 2 * pad.y, 1.0f}));
    Response r;
    r.enabled = !items_disabled();
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    if (w->SkipItems) return r;
    ImGuiID gid = w->GetID(id.c_str());
    ImVec2 pos = w->DC.CursorPos;
    ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    ImGui::ItemSize(size, pad.y);
    // A clipped button has already taken its layout space and is still recorded for the probe, but
    // it is neither painted nor clickable.
    if (!ImGui::ItemAdd(bb, gid)) {
        probe_last_item(label);
        return r;
    }
    bool hovered = false, held = false;
    bool pressed = ImGui::ButtonBehavior(bb, gid, &hovered, &held);
    // Dragging off while holding drops the pressed look, because state 2 needs the pointer over
    // the button.
    int state = held && hovered ? 2 : hovered ? 1 : 0;
    if (!r.enabled) state = 0;
    ImDrawList* dl = w->DrawList;
    float alpha = ImGui::GetStyle().Alpha;
    // Colours given straight to the draw list bypass the style's alpha, so it is applied here;
    // this is what dims a button inside BeginDisabled. At alpha 0.5 a value of 200 becomes 100.
    auto faded = [&](Rgba c) { return IM_COL32(c.r, c.g, c.b, int(c.a * alpha)); };
    dl->AddRectFilled(bb.Min, bb.Max, faded(st.fills[size_t(state)]), st.radius);
    const Stroke& sk = st.strokes[size_t(state)];
    if (sk.width > 0 && sk.color.a > 0) dl->AddRect(bb.Min, bb.Max, faded(sk.color), st.radius, 0, sk.width);
    // Zero or less starts the text at the padding. Otherwise the free space is shared out: a width
    // of 100, a text of 40 and 0.5 give an offset of 30.
    float tx = align_x <= 0 ? bb.Min.x + pad.x : bb.Min.x + (size.x - ts.x) * align_x;
    ImVec2 tp(tx, bb.Min.y + (size.y - ts.y) * 0.5f);
    dl->AddText(font, st.font_size, ImVec2(std::round(tp.x), std::round(tp.y)), faded(st.label), text.data(),
                text.data() + text.size());
    if (!shortcut.empty()) {
        // Takes the gap off again to get the shortcut's own width, which is then aligned to the
        // right padding.
        float kw = sw - 24;
        dl->AddText(font, st.font_size, ImVec2(std::round(bb.Max.x - pad.x - kw), std::round(tp.y)),
                    faded(palette::text_dim()), shortcut.data(), shortcut.data() + shortcut.size());
    }
    r.clicked = pressed && r.enabled;
    r.hovered = hovered;
    r.held = held;
    r.min = bb.Min, r.max = bb.Max;
    r.id = gid;
    probe_last_item(label);
    return r;
}

Response primary_button(std::string_view l, float mw, float h) { return styled_button(l, button_style(ButtonVariant::Primary), mw, h); }
Response secondary_button(std::string_view l, float mw, float h) {
    return styled_button(l, button_style(ButtonVariant::Secondary), mw, h);
}
Response ghost_button(std::string_view l) { return styled_button(l, button_style(ButtonVariant::Ghost), 0, 22); }
Response danger_button(std::string_view l) { return styled_button(l, button_style(ButtonVariant::Danger), 0, 30); }
Response browse_button() { return styled_button("Browse…", button_style(ButtonVariant::Browse), 0, 30); }

Response enabled_primary_button(bool enabled, std::string_view label) {
    // The disabled flag must be set before the call, as styled_button reads it to fill in
    // `enabled` and choose the colours.
    ImGui::BeginDisabled(!enabled);
    Response r = primary_button(label, 0, 30);
    ImGui::EndDisabled();
    return r;
}

Response toggle_chip(std::string_view label, bool selected, float mw, float mh) {
    return styled_button(label, toggle_chip_style(selected), mw, mh);
}

void segmented_control(const std::vector<std::pair<uint8_t, std::string>>& options, uint8_t& value) {
    for (size_t i = 0; i < options.size(); ++i) {
        const auto& [v, text] = options[i];
        if (i > 0) ImGui::SameLine();
        // The index keeps the IDs apart even if two options carry the same text.
        ImGui::PushID(int(i));
        // Selection is read again per option, so a click shows at once on later options.
        Response r = styled_button(text, segment_style(v == value), 0, 28);
        ImGui::PopID();
        if (r.clicked) value = v;
    }
}

void show_segmented_row(const std::vector<std::pair<uint8_t, std::string>>& options, uint8_t& value) {
    // Narrows only the horizontal gap to 2, and the group makes the whole row count as one item
    // for the caller.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, ImGui::GetStyle().ItemSpacing.y));
    ImGui::BeginGroup();
    segmented_control(options, value);
    ImGui::EndGroup();
    ImGui::PopStyleVar();
}

Response glyph_button(std::string_view glyph, Family family, float size, float side) {
    ButtonStyle s;
    s.family = family;
    s.font_size = size;
    s.label = palette::text_muted();
    s.fills = {kClear, kClear, kClear};
    // With the usual padding the minimum size could exceed `side`; without it the button stays
    // square as long as the glyph fits.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    Response r = styled_button(glyph, s, side, side);
    ImGui::PopStyleVar();
    return r;
}

}  // namespace norvik::ui
