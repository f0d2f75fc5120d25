#include "src/app/painter.h"

namespace norvik::ui {

void Painter::append_texture_deltas(const std::vector<TextureSet>& sets) {
    pending_sets_.insert(pending_sets_.end(), sets.begin(), sets.end());
}

void Painter::keep(TextureDelta& delta) {
    append_texture_deltas(delta.set);
    pending_frees_.insert(pending_frees_.end(), delta.free.begin(), delta.free.end());
}

PaintResult Painter::paint_frame_with_deferral(PaintBackend& backend, int viewport, bool skip, const float clear[4],
                                               const ImDrawData* data, TextureDelta delta, bool want_screenshot) {
    PaintResult out;
    if (skip) {
        keep(delta);
        return out;
    }
    // Without graphics state or a surface this frame's changes are dropped, as the toolkit
    // does; the pending lists stay for a frame that can draw.
    if (!backend.ready(viewport)) return out;
    if (!backend.acquire(viewport, out.wait_seconds)) {
        keep(delta);
        return out;
    }
    std::vector<TextureSet> sets = std::move(pending_sets_);
    std::vector<TextureId> frees = std::move(pending_frees_);
    pending_sets_.clear();
    pending_frees_.clear();
    for (const auto& s : sets) backend.apply_set(s);
    for (const auto& s : delta.set) backend.apply_set(s);
    backend.upload_geometry(data);
    backend.record_pass(data, clear);
    // Releases come after the pass is recorded; the backend keeps a released texture alive
    // until this frame's commands are submitted.
    for (TextureId id : frees) backend.release(id);
    for (TextureId id : delta.free) backend.release(id);
    std::vector<uint8_t> shot;
    out.wait_seconds += backend.submit_and_present(want_screenshot, want_screenshot ? &shot : nullptr);
    if (want_screenshot && !shot.empty()) out.screenshot = std::move(shot);
    out.painted = true;
    return out;
}

void TextureManager::set_image(TextureId id, int width, int height, std::shared_ptr<const std::vector<uint8_t>> rgba) {
    delta_.set.push_back(TextureSet{id, std::nullopt, width, height, std::move(rgba)});
}

TextureDelta TextureManager::take_delta() {
    TextureDelta d = std::move(delta_);
    delta_ = {};
    return d;
}

}  // namespace norvik::ui
