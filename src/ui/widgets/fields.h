// Input fields: a 34-point rounded box with an optional label cell and unit suffix around a
// frameless monospace editor. Numeric fields keep an edit buffer while focused (the value
// follows every in-range keystroke, the text is never reformatted under the caret) and
// commit clamped on the first frame without focus. The parsers and the buffer's state
// machine are pure and tested on their own; one parse rule serves every numeric field:
// not-a-number text is refused, infinity parses and is clamped on commit.
#pragma once

#include "src/ui/widgets/buttons.h"
#include "src/ui/widgets/labels.h"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvik::ui {

// A decimal number (sign, digits, fraction, exponent) or an infinity word, trimmed; never NaN.
std::optional<double> parse_decimal(std::string_view text);
// "+" and decimal digits only, at most 4,294,967,295.
std::optional<uint32_t> parse_u32(std::string_view text);
// The value with exactly `decimals` digits ("{:.2}").
std::string format_decimals(double v, int decimals);

// One frame of a numeric field's edit buffer. `text` is what the editor holds this frame.
// While focused: in-range numbers are stored at once and the text becomes the buffer; on
// the first frame without focus the buffer is parsed, clamped, stored and dropped.
template <typename T, typename Parse>
void numeric_edit_step(bool focused, const std::string& text, std::optional<std::string>& buffer, T& value, T min, T max,
                       Parse parse) {
    if (focused) {
        if (auto v = parse(text); v && *v >= double(min) && *v <= double(max)) value = T(*v);
        buffer = text;
    } else if (buffer) {
        if (auto v = parse(*buffer)) value = *v < double(min) ? min : *v > double(max) ? max : T(*v);
        buffer.reset();
    }
}

// Drag-widget accessors: store x (when given) with the type's clamp, NaN as 0, and return
// the stored value.
double drag_value_i32_accessor(int32_t& v, std::optional<double> x);
double drag_value_f32_accessor(float& v, std::optional<double> x);
double drag_value_u32_accessor(uint32_t& v, std::optional<double> x);
// Chip amounts shown as chips ("{:.0}") or big blinds ("{:.2}"), typed back the same way.
std::string amount_drag_formatter(bool in_bb, double v);
std::optional<double> amount_drag_parser(bool in_bb, std::string_view text);

// Label cell width rule: the upper-cased label, or "RIVER DONK" when the box is ≥ 170 wide
// and that is wider.
float field_label_column(std::string_view label, float box_width);

struct FieldRect {
    ImVec2 min, max;
};
FieldRect field_label(std::string_view label, const std::optional<std::string>& suffix, float width);
FieldRect labeled_field_box(FieldRect box, std::string_view label, bool in_error);

Response labeled_text_field(std::string_view label, std::string& text, std::string_view hint, float width);
// Typed text may end in "%" signs, which are dropped before it is read.
Response labeled_f32_field(std::string_view label, const std::optional<std::string>& suffix, float& value, float min,
                           float max, int decimals, float width);
Response labeled_u32_field(std::string_view label, uint32_t& value, uint32_t min, uint32_t max, float width);
// The Pot and Stack amount: range 1 to 10,000,000 chips, typed in chips or big blinds.
Response chip_amount_field(std::string_view id, int32_t& amount, bool in_bb, FieldRect area);
// A number field in `area` over any stored type: `access` reads the stored value (nothing
// given) or stores one (with the type's own clamp) and returns what it holds. The text is
// `format` of the value; typed text goes through `parse`, in-range values are stored at once
// and the rest is clamped into [min, max] when focus leaves.
using NumberAccess = std::function<double(std::optional<double>)>;
Response number_field(std::string_view id, const NumberAccess& access, double min, double max,
                      const std::function<std::string(double)>& format,
                      const std::function<std::optional<double>(std::string_view)>& parse, FieldRect area);
// The frameless editor over `text` placed in `area`; true while it has focus.
Response frameless_editor(std::string_view id, std::string& text, std::string_view hint, FieldRect area);

// The look of an editor drawn inside a painted field box: no frame of its own, the mono
// font, the text centred in the box (at least `min_pad_y` from its edges), the item as wide
// as the box. Restores the toolkit's style when it goes out of scope.
class FramelessEditorStyle {
public:
    FramelessEditorStyle(FieldRect area, float min_pad_y);
    ~FramelessEditorStyle();
    FramelessEditorStyle(const FramelessEditorStyle&) = delete;
    FramelessEditorStyle& operator=(const FramelessEditorStyle&) = delete;
};
// The response of the item just drawn; `changed` is what the editor returned.
Response last_item_response(bool changed);

}  // namespace norvik::ui
