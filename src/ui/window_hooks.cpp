/*
 * Supplies the window's background colour, adds typed characters for AltGr key presses, and
 * shortens and draws the status message. The pieces share no state of their own; the colour
 * depends on the global dark mode flag, read anew on each call.
 */
#include "src/ui/window_hooks.h"

#include <imgui.h>

namespace norvik::ui {

std::array<float, 4> frame_clear_color() {
    if (DARK_MODE.load()) return {12 / 255.f, 14 / 255.f, 19 / 255.f, 1.0f};
    return {1.0f, 1.0f, 1.0f, 1.0f};
}

void translate_altgr_keys(std::vector<RawEvent>& events) {
    static const std::pair<int, const char*> table[] = {
        {'0', "}"}, {'2', "²"}, {'3', "³"}, {'7', "{"}, {'8', "["}, {'9', "]"}, {'E', "€"}, {'M', "µ"}, {'Q', "@"},
    };
    // Collected apart, because growing the vector while looping over it would invalidate the
    // loop's iterators.
    std::vector<RawEvent> made;
    for (const auto& e : events) {
        // Releases are skipped, so one press gives one character.
        if (e.kind != RawEvent::Kind::Key || !e.pressed || !e.alt || !e.ctrl) continue;
        for (const auto& [key, text] : table)
            if (e.key == key) {
                RawEvent t;
                t.kind = RawEvent::Kind::Text;
                t.text = text;
                made.push_back(std::move(t));
            }
    }
    // The key events stay in place, and the new text events follow them in the order of the
    // presses.
    events.insert(events.end(), made.begin(), made.end());
}

std::string status_line_text(std::string_view message) {
    auto nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    // Drops the "\r" of a Windows line ending, but only where a line break followed it.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Count characters, not bytes: a cut never splits one.
    size_t chars = 0, cut = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
        if ((uint8_t(line[i]) & 0xC0) == 0x80) continue;
        // Reached at the first byte of the 97th character, so exactly 96 characters stay uncut and
        // 97 become 96 plus the ellipsis.
        if (chars == 96) {
            cut = i;
            break;
        }
        ++chars;
    }
    if (cut == line.size()) return std::string(line);
    return std::string(line.substr(0, cut)) + "…";
}

void show_status_line(const char* icon, Rgba color, std::string_view message, ImFont* icon_font, ImFont* text_font) {
    ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
    // A null font keeps the current one; push and pop test the same pointer, so the font stack
    // stays balanced.
    if (icon_font) ImGui::PushFont(icon_font);
    ImGui::TextUnformatted(icon);
    if (icon_font) ImGui::PopFont();
    ImGui::SameLine();
    std::string line = status_line_text(message);
    if (text_font) ImGui::PushFont(text_font);
    ImGui::TextUnformatted(line.c_str());
    if (text_font) ImGui::PopFont();
    ImGui::PopStyleColor();
}

}  // namespace norvik::ui
