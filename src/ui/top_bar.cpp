/*
 * Lays out one bar by hand instead of using ImGui's own flow: a running x is advanced past each
 * piece, and at_x sets the cursor before the next one is drawn. show_top_bar works from the left
 * edge and then hands over to show_top_bar_status, which works from the right edge towards the
 * middle. Widths are measured with text_width before drawing, so a measured width and the drawing
 * it stands for must change together. The application menu also keeps two flags in SolverApp that
 * carry its open state from one frame to the next.
 */
#include "src/ui/top_bar.h"

#include "src/app/theme.h"
#include "src/ui/brand.h"
#include "src/ui/main_window.h"
#include "src/ui/probe.h"
#include "src/ui/widgets/format.h"
#include "src/ui/widgets/labels.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <cmath>

namespace norvik::ui {

// A shortened name never shows more than 18 characters: a 19-character name gives 17 plus the
// ellipsis. A name that fits has no hover text, which makes the chip skip its tooltip.
SizingText sizing_chip_text(const std::string& name) {
    if (utf8_length(name) <= 18) return {name, std::nullopt};
    return {utf8_prefix(name, 17) + "…", name};
}

// The done >= total test comes before the subtraction so that the unsigned result cannot wrap.
// With 4 of 10 done the badge is 6; with 10 of 10 there is none.
std::optional<uint64_t> jobs_badge(const RunnerStatus& s) {
    if (!s.active() || s.done >= s.total) return std::nullopt;
    return s.total - s.done;
}

namespace {

constexpr float kRow = kTopBarHeight;

// Places the next item of the row so that an item `h` tall is centred vertically.
void at_x(float x, float h) { ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetWindowPos().y + (kRow - h) * 0.5f)); }

// Moves a coordinate to the nearest whole framebuffer pixel. At ppp 2, 10.3 becomes 20.6, rounds
// to 21 and returns as 10.5.
float snap(float v, float ppp) { return float(std::round(double(v) * ppp)) / ppp; }

// Draws the brand at a fixed height of 26 and moves x past it. The space is reserved even when
// brand_uv finds no image, so the rest of the row keeps its place.
void brand_lockup(float& x) {
    ImGuiIO& io = ImGui::GetIO();
    // A scale of zero falls back to 1, because snap divides by it.
    float ppp = io.DisplayFramebufferScale.x > 0 ? io.DisplayFramebufferScale.x : 1.0f;
    int step = brand_scale_step(ppp);
    ImVec2 bmp = brand_step_size(step);
    bool mark_only = io.DisplaySize.x < 1200;
    float w = mark_only ? 26 : 26 * bmp.x / bmp.y;
    w = guard_size(w);
    at_x(x, 26);
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(std::max(w, 1.0f), 26));
    ImVec2 uv0, uv1;
    if (brand_uv(step, uv0, uv1)) {
        // Keeps only the left square of the bitmap. For a 120 by 30 bitmap that is the first
        // quarter of the u range, which matches the 26 by 26 rectangle drawn.
        if (mark_only) uv1.x = uv0.x + (uv1.x - uv0.x) * (bmp.y / bmp.x);
        ImVec2 q(snap(p.x, ppp), snap(p.y, ppp));
        ImGui::GetWindowDrawList()->AddImage(io.Fonts->TexID, q, ImVec2(q.x + w, q.y + 26), uv0, uv1, IM_COL32_WHITE);
    }
    probe_last_item("brand");
    x += w;
}

// Draws one full-height tab and moves x to its right edge. The badge's 22 points are part of the
// width: a 30-point name gives a 68-point tab with the badge from 44 to 66.
bool tab_button(SolverApp& app, TopTab t, float& x) {
    bool selected = app.tab == t;
    const char* name = top_tab_name(t);
    float w = text_width(name, Family::Semibold, 14);
    auto badge = t == TopTab::Jobs ? jobs_badge(app.runner_status) : std::nullopt;
    float b = badge ? 22 : 0;
    float bw = std::max(w + 16 + b, 48.0f);
    ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetWindowPos().y));
    ImVec2 p = ImGui::GetCursorScreenPos();
    // Every tab uses the label "##tab", so the name on the ID stack is what keeps their IDs apart.
    ImGui::PushID(name);
    bool clicked = ImGui::InvisibleButton("##tab", ImVec2(bw, kRow));
    ImGui::PopID();
    bool hovered = ImGui::IsItemHovered();
    const char* hover = t == TopTab::Jobs      ? "Ctrl+J — job queue · Ctrl+M — Multi Job"
                        : t == TopTab::Preflop ? "Preflop range library — view & copy the preflop ranges"
                                               : "";
    // Reads ImGui's last item, so it has to run before another item is submitted.
    probe_last_item(name, hover);
    if (*hover && hovered) ImGui::SetTooltip("%s", hover);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    paint_text(dl, ImVec2(p.x + 8, p.y + kRow / 2), ImVec2(0, 0.5f), name, Family::Semibold, 14,
               selected ? palette::text() : palette::text_muted());
    if (badge) {
        ImVec2 b0(p.x + 8 + w + 6, p.y + kRow / 2 - 8);
        dl->AddRectFilled(b0, ImVec2(b0.x + 22, b0.y + 16), palette::raised().u32(), 8);
        paint_text(dl, ImVec2(b0.x + 11, b0.y + 8), ImVec2(0.5f, 0.5f), fmt::format("{}", *badge), Family::Mono, 12,
                   palette::text_muted());
    }
    if (selected || hovered) {
        Rgba c = selected ? palette::accent() : palette::border_strong();
        dl->AddRectFilled(ImVec2(p.x + 6, p.y + kRow - 4), ImVec2(p.x + bw - 6, p.y + kRow - 1), c.u32(), 2,
                          ImDrawFlags_RoundCornersTop);
    }
    x += bw;
    // Set after painting, so this tab shows as selected from the next frame, while tabs drawn
    // later in this frame already see the new value.
    if (clicked) app.tab = t;  // Library refresh and the Preflop scan come with their tabs
    return clicked;
}

}  // namespace

// Draws both texts centred on one middle line and reserves their joint rectangle as a single item.
// The width, caption + 6 + value, is also computed by the chip lambda in show_top_bar_status; the
// two must agree.
Response layout_caption_value(std::string_view caption, std::string_view value) {
    float cw = text_width(caption, Family::Mono, 12), vw = text_width(value, Family::Mono, 13);
    // Heights are measured on a fixed letter, so they depend on the font and not on the text
    // shown.
    float ch = font_of(Family::Mono, 12)->CalcTextSizeA(12, FLT_MAX, 0, "A").y;
    float vh = font_of(Family::Mono, 13)->CalcTextSizeA(13, FLT_MAX, 0, "A").y;
    ImVec2 size(cw + 6 + vw, std::max(ch, vh));
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(size);
    Response r;
    r.hovered = ImGui::IsItemHovered();
    r.min = p, r.max = ImVec2(p.x + size.x, p.y + size.y);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    paint_text(dl, ImVec2(p.x, p.y + size.y / 2), ImVec2(0, 0.5f), caption, Family::Mono, 12, palette::text_muted());
    paint_text(dl, ImVec2(p.x + cw + 6, p.y + size.y / 2), ImVec2(0, 0.5f), value, Family::Mono, 13, palette::text());
    probe_last_item(fmt::format("{} {}", caption, value));
    return r;
}

void dot_separator() { text_label("·", Family::Mono, 13, palette::text_faint()); }

void show_top_bar(SolverApp& app, UiContext& ui) {
    float x = ImGui::GetWindowPos().x + 16;
    brand_lockup(x);
    x += 8 + 8;
    float vh = font_of(Family::Mono, 12)->CalcTextSizeA(12, FLT_MAX, 0, "A").y;
    at_x(x, vh);
    text_label(kVersionText, Family::Mono, 12, palette::text_dim());
    x += text_width(kVersionText, Family::Mono, 12);
    if (app.update_state.kind == UpdateState::Kind::Available) {
        x += 8 + 8;
        std::string label = fmt::format("↑ Update {}", app.update_state.text);
        ButtonStyle st;
        st.family = Family::Mono;
        st.font_size = 12;
        st.label = palette::accent();
        st.fills = {Rgba{0, 0, 0, 0}, palette::hover_bg(), palette::hover_bg()};
        at_x(x, 24);
        // The download itself comes with the self-update; until then the notice only informs.
        ImGui::BeginDisabled(true);
        Response r = styled_button(label, st, 0, 24);
        ImGui::EndDisabled();
        hover_text(r, "A newer version is available — click to download & install.");
        // The button sizes itself to its label, so x advances by the rectangle it reports.
        x += r.max.x - r.min.x;
    }
    x += 16 + 8;
    ImVec2 sep(x, ImGui::GetWindowPos().y + (kRow - 24) / 2);
    ImGui::GetWindowDrawList()->AddRectFilled(sep, ImVec2(sep.x + 1, sep.y + 24), palette::border().u32());
    x += 1 + 8 + 8;
    const TopTab tabs[] = {TopTab::Solver, TopTab::Jobs, TopTab::Library, TopTab::Preflop};
    for (size_t i = 0; i < 4; ++i) {
        tab_button(app, tabs[i], x);
        x += i < 3 ? 4 + 8 : 0;
    }
    show_top_bar_status(app, ui, ImGui::GetWindowPos().x + ImGui::GetWindowSize().x - 16);
}

// Here x is the left edge of the last piece placed, and each new piece subtracts its width before
// it is positioned. The code order is therefore the reverse of the reading order on screen.
void show_top_bar_status(SolverApp& app, UiContext& ui, float right) {
    ImGuiIO& io = ImGui::GetIO();
    // 1. "•••": the application menu. The popup closes itself on a click elsewhere as the
    // mouse goes down, so a press on the button that found it open must not reopen it.
    float x = right - 30;
    at_x(x, 30);
    // Computed once in the bar's own ID scope and shared by the open, query and begin calls, which
    // must all name the same popup.
    ImGuiID popup_id = ImGui::GetID("##app_menu_popup");
    Response menu = glyph_button("•••##app_menu", Family::Proportional, 13.5f, 30);
    // Activation happens on the press, while the click below arrives on release. app_menu_was_open
    // still holds the previous frame's value here, from before the press closed the popup.
    if (ImGui::IsItemActivated()) app.app_menu_press_closes = app.app_menu_was_open;
    if (menu.clicked) {
        if (app.app_menu_press_closes || ImGui::IsPopupOpen(popup_id, 0)) ImGui::ClosePopupToLevel(0, true);
        else ImGui::OpenPopupEx(popup_id);
        app.app_menu_press_closes = false;
    }
    // Anchored at the button's bottom-left corner and kept inside the window.
    constexpr float kMargin = 6, kPopupWidth = 220 + 2 * kMargin;
    // With a 1280-point display the left edge is capped at 1280 - 232 - 2 = 1046; the outer max
    // keeps it from going negative in a very narrow window.
    if (ImGui::IsPopupOpen(popup_id, 0))
        ImGui::SetNextWindowPos(ImVec2(std::max(std::min(menu.min.x, io.DisplaySize.x - kPopupWidth - 2), 0.0f), menu.max.y));
    bool open = false;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kMargin, kMargin));
    bool began = ImGui::BeginPopupEx(popup_id, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize);
    // The padding only has to be in force while the popup window begins, so it is popped whether
    // or not the popup opened.
    ImGui::PopStyleVar();
    if (began) {
        open = true;
        // Sampled before the menu is drawn but acted on only after the style is restored, so the
        // panel is still completed in this frame.
        bool esc = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
        // The panel in the normal visuals: the bar's accent-bar palette stays outside it.
        bool prev = ON_ACCENT_BAR.exchange(false);
        ImGuiStyle saved = ImGui::GetStyle();
        ImGuiStyle panel = build_theme_visuals();
        panel.ItemSpacing = saved.ItemSpacing;
        panel.FramePadding = ImVec2(10, 6);
        panel.WindowPadding = saved.WindowPadding;
        ImGui::GetStyle() = panel;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // The background's size is known only after the content is laid out. Content goes to
        // channel 1 first, the background to channel 0 later, and merging puts the background
        // underneath.
        dl->ChannelsSplit(2);
        dl->ChannelsSetCurrent(1);
        ImVec2 p0 = ImGui::GetCursorScreenPos();
        ImGui::SetCursorScreenPos(ImVec2(p0.x + 6, p0.y + 6));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kMargin, kMargin));
        ImGui::BeginGroup();
        // Forces the minimum width: 6 + 208 + 6 gives the 220 that p1 also enforces.
        ImGui::Dummy(ImVec2(220 - 12, 0));
        show_menu_bar(app, ui);
        ImGui::EndGroup();
        ImGui::PopStyleVar();
        ImVec2 g1 = ImGui::GetItemRectMax();
        ImVec2 p1(std::max(g1.x + 6, p0.x + 220), g1.y + 6);
        ImGui::SetCursorScreenPos(ImVec2(p0.x, p1.y));
        // An empty item as wide as the panel, so that the auto-sized window takes in the margins
        // around the group.
        ImGui::Dummy(ImVec2(p1.x - p0.x, 0));
        dl->ChannelsSetCurrent(0);
        dl->AddRectFilled(p0, p1, palette::surface().u32(), 6);
        dl->AddRect(p0, p1, palette::border().u32(), 6);
        dl->ChannelsMerge();
        // Must follow the PopStyleVar above, which writes into the temporary style. The gear and
        // chips drawn later depend on this and on the flag restored next.
        ImGui::GetStyle() = saved;
        ON_ACCENT_BAR.store(prev);
        if (esc) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    // Written after the panel had its chance to close, so a menu closed by Escape counts as closed
    // at the next press.
    app.app_menu_was_open = open && ImGui::IsPopupOpen(popup_id, 0);

    // 3. The gear: the settings window comes later, so it only shows what it will be.
    x -= 8 + 2 + 30;
    at_x(x, 30);
    ImVec2 g = ImGui::GetCursorScreenPos();
    ImGui::BeginDisabled(true);
    ImGui::InvisibleButton("##settings", ImVec2(30, 30));
    ImGui::EndDisabled();
    // A disabled item reports no hover by default, so the flag is needed for the tooltip.
    bool gear_hover = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    probe().record("Settings", ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), false,
                   "Settings — the settings window comes in a later release");
    if (gear_hover) ImGui::SetTooltip("Settings — the settings window comes in a later release");
    {
        ImDrawList* dl = ImGui::GetWindowDrawList();
        ImVec2 c(g.x + 15, g.y + 15);
        ImU32 col = palette::text_muted().u32();
        // Six teeth, 60 degrees apart, run from radius 4.7 to 8.4. The ring drawn afterwards
        // covers about 4.1 to 6.3 and hides their inner ends.
        for (int k = 0; k < 6; ++k) {
            float a = float(k) * 6.2831853f / 6;
            dl->AddLine(ImVec2(c.x + 4.7f * std::cos(a), c.y + 4.7f * std::sin(a)),
                        ImVec2(c.x + 8.4f * std::cos(a), c.y + 8.4f * std::sin(a)), col, 3.2f);
        }
        dl->AddCircle(c, 5.2f, col, 24, 2.2f);
    }
    x -= 8 + 14;

    // 5–9. The chips, right to left.
    auto chip = [&](std::string_view caption, std::string_view value, const std::optional<std::string>& hover) {
        float w = text_width(caption, Family::Mono, 12) + 6 + text_width(value, Family::Mono, 13);
        x -= w;
        at_x(x, 16);
        Response r = layout_caption_value(caption, value);
        if (hover) {
            // Attaches to the probe item that layout_caption_value has just recorded, so it must
            // come directly after that call.
            probe().set_last_hover(*hover);
            if (r.hovered) ImGui::SetTooltip("%s", hover->c_str());
        }
        x -= 8;
    };
    auto dot = [&] {
        // The 8 points left by the chip plus 6 here make 14 on the right of the dot, and 6 + 8
        // below make 14 on its left.
        float w = text_width("·", Family::Mono, 13);
        x -= 6 + w;
        at_x(x, 16);
        dot_separator();
        x -= 6 + 8;
    };
    chip("STACK", format_amount(app.tree_config.effective_stack, app.bb_display), std::nullopt);
    dot();
    chip("POT", format_amount(app.tree_config.starting_pot, app.bb_display), std::nullopt);
    dot();
    SizingText s = sizing_chip_text(app.profile_name);
    chip("SIZING", s.value, s.hover);
}

}  // namespace norvik::ui
