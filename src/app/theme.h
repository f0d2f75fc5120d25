// The palette: every colour the window draws is a named role with a dark, a light and, for
// some roles, an accent-bar value. Two process-wide flags pick the variant at every call (no
// cache), so a theme change shows on the next frame without rebuilding anything.
#pragma once

#include <imgui.h>

#include <atomic>
#include <cstdint>
#include <tuple>

namespace norvik::ui {

// Dark palette in use; set at process start until the settings are applied.
extern std::atomic<bool> DARK_MODE;
// Content is being drawn on the accent bar (top bar, bottom strip).
extern std::atomic<bool> ON_ACCENT_BAR;

struct Rgba {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
    ImU32 u32() const { return IM_COL32(r, g, b, a); }
    ImVec4 vec4() const { return ImVec4(r / 255.f, g / 255.f, b / 255.f, a / 255.f); }
};

// One role: dark, light and an optional accent-bar value.
struct Role {
    Rgba dark, light;
    bool has_bar = false;
    Rgba bar{};
    // The value for the current flags: dark wins over the bar.
    Rgba get() const;
};

namespace palette {
Rgba bg();
Rgba surface();
Rgba surface_alt();
Rgba sidebar_bg();
Rgba bar_bg();
Rgba field_bg();
Rgba raised();
Rgba hover_bg();
Rgba divider();
Rgba border();
Rgba border_strong();
Rgba text();
Rgba text_muted();
Rgba text_dim();
Rgba text_faint();
Rgba caption();
Rgba accent();
Rgba accent_hover();
Rgba accent_border();
Rgba accent_soft();
Rgba on_accent();
Rgba success();
Rgba warning();
Rgba danger();
// The translucent base colours of success, warning and danger.
Rgba success_base(uint8_t alpha);
Rgba warning_base(uint8_t alpha);
Rgba danger_base(uint8_t alpha);
}  // namespace palette

enum class StatusKind : uint8_t { Neutral = 0, Accent = 1, Success = 2, Warning = 3, Danger = 4 };

struct StatusColors {
    Rgba text, stroke, fill;
    bool operator==(const StatusColors&) const = default;
};
StatusColors status_kind_colors(StatusKind kind);

// The toolkit's complete style for the current variant. Pure function of the two flags.
ImGuiStyle build_theme_visuals();

// Raises ON_ACCENT_BAR for a scope and restores the previous value.
class AccentBarScope {
public:
    AccentBarScope() : prev_(ON_ACCENT_BAR.exchange(true)) {}
    ~AccentBarScope() { ON_ACCENT_BAR.store(prev_); }
    AccentBarScope(const AccentBarScope&) = delete;
    AccentBarScope& operator=(const AccentBarScope&) = delete;

private:
    bool prev_;
};

}  // namespace norvik::ui
