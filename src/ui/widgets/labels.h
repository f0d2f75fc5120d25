// Labels, captions and layout rows: the text blocks cards are composed from. Every width
// taken from the layout passes the non-finite guard; the two-column geometry is a pure
// function so its formulas are tested as they stand (negative widths included).
#pragma once

#include "src/app/theme.h"
#include "src/ui/fonts.h"
#include "src/ui/widgets/buttons.h"

#include <imgui.h>

#include <array>
#include <string>
#include <string_view>

namespace norvik::ui {

// A label in a given family, size and colour; `spacing` adds letter spacing.
Response text_label(std::string_view text, Family family, float size, Rgba color, float spacing = 0);
// Width of `text` in the family and size, letter spacing included.
float text_width(std::string_view text, Family family, float size, float spacing = 0);
// Painted text anchored by (ax, ay) in 0..1 of its box.
void paint_text(ImDrawList* dl, ImVec2 at, ImVec2 anchor, std::string_view text, Family family, float size, Rgba color);

// Full Unicode upper-casing of UTF-8 text.
std::string upper_case(std::string_view text);

Response section_label(std::string_view text);
void caption_row(std::string_view caption);
void section_heading(const std::string& figure, std::string_view caption);
Response heading_with_note(std::string_view note, const std::string& title);
void legend_swatch(Rgba color, std::string_view label);
Response caption_with_frame(std::string_view caption, const std::string& value);
Response path_box(std::string_view text);
void draw_divider(Rgba color);

struct RowRect {
    float x0, y0, x1, y1;
    bool operator==(const RowRect&) const = default;
};
// The two columns of a row w wide at (left, top): c = (w − 8) / 2, 8 apart, 34 tall.
std::array<RowRect, 2> two_column_rects(float left, float top, float w);
std::array<RowRect, 2> allocate_two_column_row();
// The batch-export callout; returns the detail text's rectangle.
RowRect accent_callout(std::string_view caption, std::string_view value, std::string_view detail);

}  // namespace norvik::ui
