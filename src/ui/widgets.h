// The widget helpers every panel draws its controls with. Each one leaves a probe item
// (label, rectangle, enabled, tooltip) so tests can find and click it by label.
#pragma once

#include <imgui.h>

namespace norvik::ui {

// A button; `enabled` false draws it dimmed and ignores clicks. True on a click.
bool button(const char* label, bool enabled = true, const char* hover = nullptr);
// A tab of the top bar: the selected one is drawn on the accent-soft fill.
bool tab_button(const char* label, bool selected);

}  // namespace norvik::ui
