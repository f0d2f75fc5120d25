/*
 * Resolves named colour roles to concrete values and builds the toolkit style from them. Each
 * palette function makes a small Role from constants and calls get(), which reads the two
 * process-wide flags at that moment, so a returned colour is a snapshot and has to be fetched
 * again after a flag changes. The status colours and the complete style take their values through
 * the same functions, so both follow the flags in force when they are called. A style built inside
 * an AccentBarScope therefore differs from one built outside it only while the dark palette is
 * off.
 */
#include "src/app/theme.h"

namespace norvik::ui {

std::atomic<bool> DARK_MODE{true};
std::atomic<bool> ON_ACCENT_BAR{false};

// With the dark flag on, text() gives (242, 244, 248) even on the bar; with it off, (255, 255,
// 255) on the bar and (17, 17, 17) elsewhere. A role without a bar value falls through to its
// light one. Relaxed loads suffice because the flags publish no other data.
Rgba Role::get() const {
    if (DARK_MODE.load(std::memory_order_relaxed)) return dark;
    if (has_bar && ON_ACCENT_BAR.load(std::memory_order_relaxed)) return bar;
    return light;
}

namespace {
constexpr Rgba c(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) { return {r, g, b, a}; }
// The empty bar colour would be opaque black, but get() skips it while has_bar is false.
Role role(Rgba d, Rgba l) { return {d, l, false, {}}; }
Role role(Rgba d, Rgba l, Rgba bar) { return {d, l, true, bar}; }
}  // namespace

namespace palette {
Rgba bg() { return role(c(12, 14, 19), c(255, 255, 255)).get(); }
Rgba surface() { return role(c(22, 25, 32), c(255, 255, 255)).get(); }
Rgba surface_alt() { return role(c(26, 29, 36), c(243, 243, 243)).get(); }
Rgba sidebar_bg() { return role(c(8, 10, 14), c(240, 240, 240)).get(); }
Rgba bar_bg() { return role(c(22, 25, 32), c(27, 47, 209)).get(); }
// On the light theme's bar this equals bar_bg(), so a field there stands out by its border alone.
Rgba field_bg() { return role(c(7, 9, 13), c(255, 255, 255), c(27, 47, 209)).get(); }
Rgba raised() { return role(c(29, 33, 40), c(245, 245, 245), c(22, 38, 181)).get(); }
Rgba hover_bg() { return role(c(36, 41, 51), c(235, 235, 235), c(18, 32, 160)).get(); }
Rgba divider() { return role(c(37, 42, 51), c(220, 220, 220), c(22, 38, 181)).get(); }
Rgba border() { return role(c(51, 56, 68), c(138, 138, 138), c(95, 110, 232)).get(); }
Rgba border_strong() { return role(c(71, 77, 92), c(110, 110, 110), c(143, 154, 240)).get(); }
Rgba text() { return role(c(242, 244, 248), c(17, 17, 17), c(255, 255, 255)).get(); }
Rgba text_muted() { return role(c(185, 192, 204), c(43, 43, 43), c(221, 225, 251)).get(); }
Rgba text_dim() { return role(c(143, 151, 165), c(61, 61, 61), c(184, 192, 244)).get(); }
Rgba text_faint() { return role(c(85, 91, 103), c(87, 87, 87), c(184, 192, 244)).get(); }
Rgba caption() { return role(c(143, 151, 165), c(122, 87, 22), c(221, 225, 251)).get(); }
Rgba accent() { return role(c(212, 161, 74), c(109, 63, 217), c(212, 255, 58)).get(); }
Rgba accent_hover() { return role(c(227, 179, 90), c(91, 50, 200), c(228, 255, 128)).get(); }
Rgba accent_border() { return role(c(138, 106, 44), c(185, 162, 240), c(212, 255, 58)).get(); }
Rgba accent_soft() { return role(c(42, 32, 20), c(237, 229, 255), c(20, 35, 158)).get(); }
Rgba on_accent() { return role(c(21, 17, 10), c(255, 255, 255), c(17, 17, 17)).get(); }
Rgba success() { return role(c(88, 198, 148), c(28, 117, 80)).get(); }
Rgba warning() { return role(c(230, 188, 92), c(133, 102, 15)).get(); }
Rgba danger() { return role(c(232, 119, 140), c(165, 46, 69)).get(); }
// The base colours ignore both flags; the caller's alpha lets the background show through.
Rgba success_base(uint8_t a) { return c(47, 168, 114, a); }
Rgba warning_base(uint8_t a) { return c(212, 167, 62, a); }
Rgba danger_base(uint8_t a) { return c(196, 58, 82, a); }
}  // namespace palette

// The alphas 80 and 22 are about 31% and 9% opacity, which keeps the stroke stronger than the
// fill.
StatusColors status_kind_colors(StatusKind kind) {
    using namespace palette;
    switch (kind) {
        case StatusKind::Neutral: return {text_muted(), border(), raised()};
        case StatusKind::Accent: return {accent(), accent_border(), accent_soft()};
        case StatusKind::Success: return {success(), success_base(80), success_base(22)};
        case StatusKind::Warning: return {warning(), warning_base(80), warning_base(22)};
        case StatusKind::Danger: return {danger(), danger_base(80), danger_base(22)};
    }
    // Reached only by a value outside the enumerators, which then looks Neutral.
    return {text_muted(), border(), raised()};
}

ImGuiStyle build_theme_visuals() {
    using namespace palette;
    ImGuiStyle s;
    bool dark = DARK_MODE.load(std::memory_order_relaxed);
    bool bar = ON_ACCENT_BAR.load(std::memory_order_relaxed);
    // The stock table has to be loaded first: it fills every colour slot, and those not set below
    // keep its values.
    if (dark || bar)
        ImGui::StyleColorsDark(&s);
    else
        ImGui::StyleColorsLight(&s);
    // Weak fill of widgets at rest, pressed and open: no role carries these three values.
    Rgba weak = dark ? c(29, 33, 40) : bar ? c(22, 38, 181) : c(255, 255, 255);
    // Buttons use the same weak fill at rest and pressed, so only hovering changes their colour.
    auto set = [&](ImGuiCol col, Rgba v) { s.Colors[col] = v.vec4(); };
    set(ImGuiCol_Text, text());
    set(ImGuiCol_TextDisabled, text_faint());
    set(ImGuiCol_WindowBg, bg());
    set(ImGuiCol_ChildBg, bg());
    set(ImGuiCol_PopupBg, bg());
    set(ImGuiCol_MenuBarBg, bg());
    set(ImGuiCol_Border, border());
    s.Colors[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    set(ImGuiCol_FrameBg, field_bg());
    set(ImGuiCol_FrameBgHovered, hover_bg());
    set(ImGuiCol_FrameBgActive, raised());
    set(ImGuiCol_Button, weak);
    set(ImGuiCol_ButtonHovered, hover_bg());
    set(ImGuiCol_ButtonActive, weak);
    set(ImGuiCol_Header, field_bg());
    set(ImGuiCol_HeaderHovered, hover_bg());
    set(ImGuiCol_HeaderActive, raised());
    set(ImGuiCol_Separator, divider());
    set(ImGuiCol_SeparatorHovered, border_strong());
    set(ImGuiCol_SeparatorActive, accent());
    set(ImGuiCol_CheckMark, text());
    set(ImGuiCol_SliderGrab, text());
    set(ImGuiCol_SliderGrabActive, accent());
    set(ImGuiCol_TextSelectedBg, accent_soft());
    set(ImGuiCol_NavHighlight, accent());
    set(ImGuiCol_TitleBg, bg());
    set(ImGuiCol_TitleBgActive, bg());
    set(ImGuiCol_TitleBgCollapsed, bg());
    s.Colors[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
    Rgba grab = text_faint();
    // Built by hand because vec4() would carry the role's own alpha of 255; here opacity rises
    // from 0.6 through 0.8 to 1.0 as the grab is hovered and dragged.
    s.Colors[ImGuiCol_ScrollbarGrab] = ImVec4(grab.r / 255.f, grab.g / 255.f, grab.b / 255.f, 0.6f);
    s.Colors[ImGuiCol_ScrollbarGrabHovered] = ImVec4(grab.r / 255.f, grab.g / 255.f, grab.b / 255.f, 0.8f);
    s.Colors[ImGuiCol_ScrollbarGrabActive] = ImVec4(grab.r / 255.f, grab.g / 255.f, grab.b / 255.f, 1.0f);
    s.WindowBorderSize = 1;
    s.WindowRounding = 8;
    s.PopupRounding = 6;
    s.ChildRounding = 0;
    s.FrameRounding = 4;
    // In the light theme, fields and window are both pure white, so this one-pixel border is what
    // outlines a field.
    s.FrameBorderSize = 1;
    s.GrabRounding = 4;
    s.PopupBorderSize = 1;
    return s;
}

}  // namespace norvik::ui
