// The brand lock-up: a square mark (a lime tile with a blue N) and the wordmark NORVIK in
// stroked capitals, rendered by the program at six physical sizes. ImGui 1.86's Vulkan back
// end draws every command with its single font texture, so the bitmaps live in the font
// atlas as custom rectangles; they are stored unmultiplied because both back ends blend
// straight alpha.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <vector>

namespace norvik::ui {

struct FontTable;

struct BrandBitmap {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  // unmultiplied RGBA8, row by row
};

inline constexpr int kBrandSteps = 6;
// Width and height of step 0..5 (physical pixels).
ImVec2 brand_step_size(int step);
// The scale step for a pixels-per-point value.
int brand_scale_step(float pixels_per_point);
// The step's bitmap, drawn on each call (callers keep it).
BrandBitmap render_brand_bitmap(int step);

// Reserves the six rectangles before the atlas is built, then paints them after.
void add_brand_rects(ImFontAtlas& atlas, FontTable& table, float zoom);
void fill_brand_rects(ImFontAtlas& atlas, const FontTable& table);
// Texture coordinates of the step's bitmap in the current context's atlas; false when absent.
bool brand_uv(int step, ImVec2& uv0, ImVec2& uv1);

}  // namespace norvik::ui
