// Buttons, chips and the segmented control: one drawing body with a fill and a stroke per
// state (rest, hovered, pressed) and five variants that differ only in colours, font and
// size. ImGui has one border colour for all states, so the body draws its own frame. The
// colour sets are pure functions of the palette flags, tested without a window.
#pragma once

#include "src/app/theme.h"
#include "src/ui/fonts.h"

#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvik::ui {

// What a widget reports, as the toolkit's response does.
struct Response {
    bool clicked = false;
    bool hovered = false;
    bool held = false;
    bool enabled = true;
    ImVec2 min{}, max{};
    ImGuiID id = 0;
};

struct Stroke {
    float width = 0;
    Rgba color{0, 0, 0, 0};
    bool operator==(const Stroke&) const = default;
};

// A colour given as dark · light · accent-bar; resolved at every call.
struct Tri {
    Rgba dark, light, bar;
    Rgba get() const;
};
Tri tri(Rgba d, Rgba l);
Tri tri(Rgba d, Rgba l, Rgba a);

struct ButtonStyle {
    Family family = Family::Semibold;
    float font_size = 13.5f;
    Rgba label{};
    std::array<Rgba, 3> fills{};  // rest, hovered, pressed
    std::array<Stroke, 3> strokes{};
    float radius = 4;
    bool operator==(const ButtonStyle&) const = default;
};

enum class ButtonVariant : uint8_t { Primary, Secondary, Ghost, Danger, Browse };
// The variant's colours for the current palette flags.
ButtonStyle button_style(ButtonVariant v);
// Toggle chip and segment colours.
ButtonStyle toggle_chip_style(bool selected);
ButtonStyle segment_style(bool selected);

// The visible part of an ImGui label ("Open##menu" → "Open").
std::string_view visible_label(std::string_view label);

// The common body; the label may carry "##id". Registers a probe item. `align_x` places the
// label (0 left, 0.5 centre); a shortcut text sits at the right end in `text_dim`.
Response styled_button(std::string_view label, const ButtonStyle& style, float min_width, float height,
                       float align_x = 0.5f, std::string_view shortcut = {});
Response primary_button(std::string_view label, float min_width, float height);
Response secondary_button(std::string_view label, float min_width, float height);
Response ghost_button(std::string_view label);
Response danger_button(std::string_view label);
Response browse_button();
// A primary button 30 high; disabled (drawn, never clicks) when `enabled` is false.
Response enabled_primary_button(bool enabled, std::string_view label);
Response toggle_chip(std::string_view label, bool selected, float min_width, float min_height);
// One framed button per option; a click sets `value` at once.
void segmented_control(const std::vector<std::pair<uint8_t, std::string>>& options, uint8_t& value);
// The options 2 points apart in one row.
void show_segmented_row(const std::vector<std::pair<uint8_t, std::string>>& options, uint8_t& value);
// A transparent square button showing a glyph in `text_muted`.
Response glyph_button(std::string_view glyph, Family family, float size, float side);

// Shows `text` as the hover text of the last widget (also when disabled) and records it in
// the probe.
void hover_text(const Response& r, std::string_view text);
// Records the last ImGui item in the probe.
void probe_last_item(std::string_view label, std::string_view hover = {});
// True when the current item flags disable widgets.
bool items_disabled();

}  // namespace norvik::ui
