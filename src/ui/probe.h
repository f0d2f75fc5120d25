// The probe registry: every control drawn through the widget helpers leaves its label,
// rectangle (window pixels after zoom), enabled state and tooltip here for the frame, so
// tests can click "by label". With NORVIK_UI_PROBE=<file> the window writes it after each
// frame, replacing the file atomically; unset, nothing is written.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvik::ui {

struct ProbeItem {
    std::string label;
    float rect[4] = {0, 0, 0, 0};  // x0, y0, x1, y1 in window pixels
    bool enabled = true;
    std::string hover;
};

// Application state the real-window tests read beside the items.
struct ProbeState {
    std::vector<std::string> board;  // card text per slot, "" when empty
    std::string last_event;          // Idle, Status, Progress, Finished or Error
    bool opening = false;            // a solution is being read
    double ui_ms_max = 0;            // longest UI-thread frame since the last open or solve began
    std::string status;              // the toast's text, or ""
    double ui_ms_idle_max = 0;       // longest UI-thread frame since then with no open or solve running
    double browse_ms = 0;            // the strategy browser's last re-navigation
    double cache_ms = 0;             // the last line-frequency cache build (off the UI thread)
    int64_t cache_entries = -1;      // lines in the cache; -1 while none is held
};

class ProbeRegistry {
public:
    void begin_frame(float zoom) {
        items_.clear();
        zoom_ = zoom;
    }
    // Records an item whose rectangle is given in points.
    void record(std::string label, ImVec2 min, ImVec2 max, bool enabled, std::string hover = {});
    // Sets the hover text of the item recorded last.
    void set_last_hover(std::string hover) {
        if (!items_.empty()) items_.back().hover = std::move(hover);
    }
    const std::vector<ProbeItem>& items() const { return items_; }
    const ProbeItem* find(std::string_view label) const;
    // The dump's text: {"frame": n, "tab": "...", "items": [...]}.
    std::string dump(uint64_t frame, std::string_view tab, const ProbeState* state = nullptr) const;

private:
    std::vector<ProbeItem> items_;
    float zoom_ = 1.0f;
};

// The registry the widget helpers write to (one UI thread).
ProbeRegistry& probe();
// The dump file from NORVIK_UI_PROBE, or nothing.
std::optional<std::filesystem::path> probe_dump_path();

}  // namespace norvik::ui
