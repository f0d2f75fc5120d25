/*
 * Gathers the controls drawn during a frame in one shared registry and writes them out as JSON
 * text. begin_frame has to come before the first record, as it empties the list and sets the zoom
 * that record applies. find and dump only read what has been gathered so far.
 */
#include "src/ui/probe.h"

#include "common/json.h"

#include <cstdlib>

namespace norvik::ui {

void ProbeRegistry::record(std::string label, ImVec2 min, ImVec2 max, bool enabled, std::string hover) {
    ProbeItem it;
    it.label = std::move(label);
    // Points become window pixels here: x = 10 at zoom 1.5 is stored as 15.
    it.rect[0] = min.x * zoom_;
    it.rect[1] = min.y * zoom_;
    it.rect[2] = max.x * zoom_;
    it.rect[3] = max.y * zoom_;
    it.enabled = enabled;
    it.hover = std::move(hover);
    items_.push_back(std::move(it));
}

// With duplicate labels the first one recorded wins. The pointer leads into items_, so the next
// record or begin_frame may invalidate it.
const ProbeItem* ProbeRegistry::find(std::string_view label) const {
    for (const auto& it : items_)
        if (it.label == label) return &it;
    return nullptr;
}

std::string ProbeRegistry::dump(uint64_t frame, std::string_view tab, const ProbeState* state) const {
    json::Writer w;
    w.begin_object();
    w.key("frame"), w.unsigned_integer(frame);
    w.key("tab"), w.string(tab);
    // Without a state these keys are left out altogether, not written as empty.
    if (state) {
        w.key("board");
        w.begin_array();
        for (const auto& c : state->board) w.string(c);
        w.end_array();
        w.key("last_event"), w.string(state->last_event);
        w.key("opening"), w.boolean(state->opening);
        w.key("ui_ms_max"), w.f64(state->ui_ms_max);
        w.key("status"), w.string(state->status);
        w.key("ui_ms_idle_max"), w.f64(state->ui_ms_idle_max);
        w.key("browse_ms"), w.f64(state->browse_ms);
        w.key("cache_ms"), w.f64(state->cache_ms);
        w.key("cache_entries"), w.f64(double(state->cache_entries));
    }
    w.key("items");
    w.begin_array();
    for (const auto& it : items_) {
        w.begin_object();
        w.key("label"), w.string(it.label);
        w.key("rect");
        w.begin_array();
        for (float v : it.rect) w.f32(v);
        w.end_array();
        w.key("enabled"), w.boolean(it.enabled);
        w.key("hover"), w.string(it.hover);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    auto text = w.finish();
    // A writer failure still yields a valid, empty JSON object.
    return text.ok() ? text.value() : std::string("{}");
}

ProbeRegistry& probe() {
    static ProbeRegistry r;
    return r;
}

std::optional<std::filesystem::path> probe_dump_path() {
    const char* v = std::getenv("NORVIK_UI_PROBE");
    // A variable set to nothing counts as unset.
    if (!v || !*v) return std::nullopt;
    return std::filesystem::path(v);
}

}  // namespace norvik::ui
