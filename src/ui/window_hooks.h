// Three small pieces of the window besides the frame: the clear colour, the raw-input hook
// that turns AltGr presses (which arrive as Ctrl+Alt) into typed characters, and the status
// toast's one-line text.
#pragma once

#include "src/app/theme.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace norvik::ui {

// One raw input event of a frame, as the host collects them from GLFW.
struct RawEvent {
    enum class Kind : uint8_t { Key, Text };
    Kind kind = Kind::Key;
    int key = 0;  // GLFW key code (letters and digits are their ASCII codes)
    bool pressed = false;
    bool alt = false, ctrl = false, shift = false, command = false;
    std::string text;
};

std::array<float, 4> frame_clear_color();
// Appends a text event for every Ctrl+Alt press of a key in the AltGr table.
void translate_altgr_keys(std::vector<RawEvent>& events);
// The message's first line, cut to 96 characters and "…".
std::string status_line_text(std::string_view message);
// One row: the icon at 14 points and the first line at 13, both in `color`.
void show_status_line(const char* icon, Rgba color, std::string_view message, ImFont* icon_font, ImFont* text_font);

}  // namespace norvik::ui
