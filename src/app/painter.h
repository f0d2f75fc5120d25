// Painting with deferred texture changes. ImGui 1.86 hands the renderer no texture deltas,
// so the program keeps its own: the texture manager turns a baked font atlas (and later
// textures of the program's own) into set and free entries, and the painter applies them
// only in a frame that really draws. While painting is paused (paint_skip) or the surface
// cannot be acquired, the changes wait in two pending lists in arrival order; the next frame
// that acquires a surface applies the pending sets before its own and releases pending
// textures before its own, so no change is lost or applied twice.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct ImDrawData;

namespace norvik::ui {

using TextureId = uint64_t;

// One texture change: a whole image (no position) creates or replaces the texture, a
// positioned one updates that region. RGBA8 pixels, shared with the producer, never copied.
struct TextureSet {
    TextureId id = 0;
    std::optional<std::array<int, 2>> pos;
    int width = 0;
    int height = 0;
    std::shared_ptr<const std::vector<uint8_t>> rgba;
};

struct TextureDelta {
    std::vector<TextureSet> set;
    std::vector<TextureId> free;
    bool empty() const { return set.empty() && free.empty(); }
};

// The graphics side of one paint; a real renderer (OpenGL, Vulkan) or a fake in tests.
class PaintBackend {
public:
    virtual ~PaintBackend() = default;
    // Graphics state and a surface for this viewport exist.
    virtual bool ready(int viewport) = 0;
    // Acquires the surface's current image; false on a surface error (the backend passes it
    // to its surface-error handling and reconfigures when needed). Adds the wait to `wait`.
    virtual bool acquire(int viewport, double& wait) = 0;
    virtual void apply_set(const TextureSet& set) = 0;
    // Copies index then vertex data; a refused staging area skips the copy (returns false)
    // and the frame draws from whatever the GPU buffers hold.
    virtual bool upload_geometry(const ImDrawData* data) = 0;
    virtual void record_pass(const ImDrawData* data, const float clear_rgba[4]) = 0;
    virtual void release(TextureId id) = 0;
    // Submits and presents; fills `shot` (RGBA, width × height) when wanted. Returns the wait.
    virtual double submit_and_present(bool want_shot, std::vector<uint8_t>* shot) = 0;
};

struct PaintResult {
    double wait_seconds = 0;
    bool painted = false;
    std::optional<std::vector<uint8_t>> screenshot;
};

class Painter {
public:
    // Paints one frame of one viewport with the rules above; `skip` is paint_skip's value.
    PaintResult paint_frame_with_deferral(PaintBackend& backend, int viewport, bool skip, const float clear_rgba[4],
                                          const ImDrawData* data, TextureDelta delta, bool want_screenshot);
    // Appends copies of set entries to the pending sets, keeping their order.
    void append_texture_deltas(const std::vector<TextureSet>& sets);

    const std::vector<TextureSet>& pending_sets() const { return pending_sets_; }
    const std::vector<TextureId>& pending_frees() const { return pending_frees_; }

private:
    void keep(TextureDelta& delta);

    std::vector<TextureSet> pending_sets_;
    std::vector<TextureId> pending_frees_;
};

// The program's textures: hands out ids and collects the changes of the coming frame.
class TextureManager {
public:
    // Creates or replaces texture `id` with a whole RGBA image.
    void set_image(TextureId id, int width, int height, std::shared_ptr<const std::vector<uint8_t>> rgba);
    void free(TextureId id) { delta_.free.push_back(id); }
    TextureId new_id() { return next_id_++; }
    // The changes since the last call.
    TextureDelta take_delta();

private:
    TextureDelta delta_;
    TextureId next_id_ = 2;  // 1 is the font atlas
};

constexpr TextureId kFontTexture = 1;

}  // namespace norvik::ui
