// Labelled value cells: a caption box (labeled_field_box) whose value area holds either a
// number field or a bet-size list editor. The editor filters what is typed or pasted as it
// arrives (space and ";" become ","; digits "," "." "%" stay), normalises the list when focus
// leaves and nothing in it is unreadable, flags unreadable entries with the danger border,
// and explains on hover which sizes the solver will use.
#pragma once

#include "src/ui/widgets/fields.h"
#include "src/ui/widgets/labels.h"

#include <string>
#include <string_view>

namespace norvik::ui {

struct NumberCell {
    double min = 0, max = 0;
    std::function<std::string(double)> format;
    std::function<std::optional<double>(std::string_view)> parse;
    std::string suffix;  // painted at the right of the value area, e.g. "%"
    std::string hover;
};
// `id` names the field in the probe and the toolkit; the caption is shown upper-cased.
Response labeled_value_cell(RowRect cell, std::string_view caption, std::string_view id, const NumberAccess& access,
                            const NumberCell& field);

// `cap_raise_all_in`: a raise list whose street forces the capped raise all-in, so an empty
// list still solves that raise and the hover says so.
Response bet_size_list_editor(std::string_view id, RowRect cell, std::string_view caption, std::string& text,
                              std::string_view hint, bool cap_raise_all_in = false);

}  // namespace norvik::ui
