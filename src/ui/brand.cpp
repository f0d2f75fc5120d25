/*
 * Draws the brand lock-up from line segments and stores one bitmap per size step in the ImGui font
 * atlas. Letters are strokes in unit boxes; a pixel's stroke coverage comes from its distance to
 * the nearest segment and is blended over a transparent buffer. The atlas side has a fixed order:
 * add_brand_rects reserves space before the build, fill_brand_rects paints after it, and brand_uv
 * looks the place up for drawing. The step number links them, as it indexes both kSizes and the
 * table's brand_rects.
 */
#include "src/ui/brand.h"

#include "src/ui/fonts.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace norvik::ui {

namespace {

// The heights are 26 times 1, 1.25, 1.5, 2, 2.5 and 3 (32.5 becomes 33), the scales
// brand_scale_step tests for, so the two have to change together.
constexpr std::array<std::array<int, 2>, kBrandSteps> kSizes = {{{173, 26}, {220, 33}, {259, 39}, {346, 52}, {432, 65}, {519, 78}}};

struct Seg {
    float x0, y0, x1, y1;
};

// Stroke capitals in a box one unit tall, each with its advance.
struct Glyph {
    float width;
    std::vector<Seg> segs;
};

// Joins n points into n - 1 segments; a single point gives none.
std::vector<Seg> polyline(std::initializer_list<std::array<float, 2>> pts) {
    std::vector<Seg> out;
    const std::array<float, 2>* prev = nullptr;
    for (const auto& p : pts) {
        if (prev) out.push_back({(*prev)[0], (*prev)[1], p[0], p[1]});
        prev = &p;
    }
    return out;
}

// y grows downwards, so 0 is the top of a letter. render_brand_bitmap takes index 0 for the mark,
// so the N must stay first.
std::vector<Glyph> wordmark() {
    std::vector<Glyph> g;
    g.push_back({0.72f, polyline({{0, 1}, {0, 0}, {0.72f, 1}, {0.72f, 0}})});
    std::vector<Seg> o;
    for (int i = 0; i < 24; ++i) {
        float a0 = float(i) / 24 * 6.2831853f, a1 = float(i + 1) / 24 * 6.2831853f;
        o.push_back({0.42f + 0.42f * std::cos(a0), 0.5f + 0.5f * std::sin(a0), 0.42f + 0.42f * std::cos(a1),
                     0.5f + 0.5f * std::sin(a1)});
    }
    g.push_back({0.84f, o});
    auto r = polyline({{0, 1}, {0, 0}, {0.42f, 0}, {0.58f, 0.07f}, {0.64f, 0.25f}, {0.58f, 0.43f}, {0.42f, 0.5f}, {0, 0.5f}});
    r.push_back({0.34f, 0.5f, 0.66f, 1});
    g.push_back({0.66f, r});
    g.push_back({0.76f, polyline({{0, 0}, {0.38f, 1}, {0.76f, 0}})});
    // A single stroke with no advance: its thickness comes from the stroke width at drawing time
    // and its spacing from the gap.
    g.push_back({0.0f, polyline({{0, 0}, {0, 1}})});
    auto k = polyline({{0, 0}, {0, 1}});
    k.push_back({0.64f, 0, 0.02f, 0.62f});
    k.push_back({0.24f, 0.41f, 0.66f, 1});
    g.push_back({0.66f, k});
    return g;
}

// Projects the point onto the segment and clamps to the ends, which gives strokes round caps. A
// segment of zero length counts as its start point, which avoids dividing by zero.
float seg_distance(float px, float py, const Seg& s) {
    float dx = s.x1 - s.x0, dy = s.y1 - s.y0;
    float len2 = dx * dx + dy * dy;
    float t = len2 > 0 ? std::clamp(((px - s.x0) * dx + (py - s.y0) * dy) / len2, 0.0f, 1.0f) : 0.0f;
    float ex = s.x0 + t * dx - px, ey = s.y0 + t * dy - py;
    return std::sqrt(ex * ex + ey * ey);
}

// Coverage of a pixel by a rounded box, 4 × 4 samples.
float box_coverage(float x, float y, float x0, float y0, float x1, float y1, float radius) {
    int inside = 0;
    for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
            float px = x + (sx + 0.5f) / 4, py = y + (sy + 0.5f) / 4;
            // Distance beyond the box shrunk by the radius, so the circle test trims just the
            // corners. With a left edge at 1.56 (step 2), pixel column 1 has samples at 1.125,
            // 1.375, 1.625 and 1.875; two lie inside, so the coverage halfway down that edge is
            // 0.5.
            float dx = std::max({x0 + radius - px, 0.0f, px - (x1 - radius)});
            float dy = std::max({y0 + radius - py, 0.0f, py - (y1 - radius)});
            inside += px >= x0 && px <= x1 && py >= y0 && py <= y1 && dx * dx + dy * dy <= radius * radius;
        }
    return inside / 16.0f;
}

void blend(uint8_t* p, std::array<uint8_t, 3> c, float a) {
    // This also keeps oa, the divisor below, above zero.
    if (a <= 0) return;
    // Straight-alpha "over" onto what is there.
    float da = p[3] / 255.0f, sa = std::min(a, 1.0f);
    float oa = sa + da * (1 - sa);
    // Over an empty pixel da is 0, so the colour goes in unchanged and alpha alone carries the
    // coverage: 0.5 is stored as 128.
    for (int i = 0; i < 3; ++i) p[i] = uint8_t(std::lround((c[size_t(i)] * sa + p[i] * da * (1 - sa)) / oa));
    p[3] = uint8_t(std::lround(oa * 255));
}

}  // namespace

ImVec2 brand_step_size(int step) {
    step = std::clamp(step, 0, kBrandSteps - 1);
    return ImVec2(float(kSizes[size_t(step)][0]), float(kSizes[size_t(step)][1]));
}

int brand_scale_step(float ppp) {
    // The small allowance keeps a scale just over a limit on the lower step: 1.255 still gives
    // step 1, while 1.3 gives step 2.
    float s = ppp - 0.01f;
    if (s <= 1.0f) return 0;
    if (s <= 1.25f) return 1;
    if (s <= 1.5f) return 2;
    if (s <= 2.0f) return 3;
    if (s <= 2.5f) return 4;
    return 5;
}

BrandBitmap render_brand_bitmap(int step) {
    ImVec2 size = brand_step_size(step);
    BrandBitmap b;
    b.width = int(size.x), b.height = int(size.y);
    b.rgba.assign(size_t(b.width) * size_t(b.height) * 4, 0);
    const float h = size.y;
    const std::array<uint8_t, 3> lime{212, 255, 58}, blue{27, 47, 209}, white{255, 255, 255};
    // The mark: a lime tile with a blue N, readable on its own.
    float inset = h * 0.04f;
    Glyph n = wordmark()[0];
    float nh = h * 0.52f, nw = n.width * nh, nx = (h - nw) / 2, ny = (h - nh) / 2, nstroke = h * 0.085f;
    // The wordmark: letters one height tall, spread over the rest of the width.
    auto glyphs = wordmark();
    float lh = h * 0.46f, ly = (h - lh) / 2, stroke = h * 0.062f;
    float x_start = h + h * 0.42f, x_end = float(b.width) - stroke - 1;
    float ink = 0;
    for (const auto& g : glyphs) ink += g.width * lh;
    // At step 0 the letters run from 36.92 to 170.39 and their widths add up to 43.53, so the five
    // gaps are about 18 pixels each.
    float gap = (x_end - x_start - ink) / float(glyphs.size() - 1);
    std::vector<Seg> word;
    float x = x_start;
    for (const auto& g : glyphs) {
        for (const auto& s : g.segs) word.push_back({x + s.x0 * lh, ly + s.y0 * lh, x + s.x1 * lh, ly + s.y1 * lh});
        x += g.width * lh + gap;
    }
    for (int py = 0; py < b.height; ++py)
        for (int px = 0; px < b.width; ++px) {
            uint8_t* p = &b.rgba[(size_t(py) * size_t(b.width) + size_t(px)) * 4];
            float cx = px + 0.5f, cy = py + 0.5f;
            if (px < int(h)) {
                blend(p, lime, box_coverage(float(px), float(py), inset, inset, h - inset, h - inset, h * 0.22f));
                float d = 1e9f;
                for (const auto& s : n.segs)
                    d = std::min(d, seg_distance(cx, cy, {nx + s.x0 * nh, ny + s.y0 * nh, nx + s.x1 * nh, ny + s.y1 * nh}));
                // Full inside the stroke, then fading over one pixel around its edge. Scaling by
                // the tile's alpha keeps the N from showing outside the tile.
                blend(p, blue, std::clamp(nstroke / 2 - d + 0.5f, 0.0f, 1.0f) * (p[3] / 255.0f));
            }
            float d = 1e9f;
            for (const auto& s : word) d = std::min(d, seg_distance(cx, cy, s));
            blend(p, white, std::clamp(stroke / 2 - d + 0.5f, 0.0f, 1.0f));
        }
    return b;
}

void add_brand_rects(ImFontAtlas& atlas, FontTable& table, float) {
    // Starting empty keeps a rect's position in the list equal to its step.
    table.brand_rects.clear();
    for (int s = 0; s < kBrandSteps; ++s) {
        ImVec2 sz = brand_step_size(s);
        table.brand_rects.push_back(atlas.AddCustomRectRegular(int(sz.x), int(sz.y)));
    }
}

void fill_brand_rects(ImFontAtlas& atlas, const FontTable& table) {
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    // The atlas keeps this RGBA copy, so whoever asks for the texture data later gets the pixels
    // painted here.
    atlas.GetTexDataAsRGBA32(&px, &w, &h);
    if (!px) return;
    for (int s = 0; s < int(table.brand_rects.size()); ++s) {
        const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(table.brand_rects[size_t(s)]);
        if (!r || !r->IsPacked()) continue;
        BrandBitmap b = render_brand_bitmap(s);
        for (int y = 0; y < b.height && r->Y + y < h; ++y)
            for (int x = 0; x < b.width && r->X + x < w; ++x)
                std::copy_n(&b.rgba[(size_t(y) * size_t(b.width) + size_t(x)) * 4], 4,
                            px + (size_t(r->Y + y) * size_t(w) + size_t(r->X + x)) * 4);
    }
}

bool brand_uv(int step, ImVec2& uv0, ImVec2& uv1) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    auto it = font_tables().find(atlas);
    // On false, uv0 and uv1 are left untouched, so the caller has to check the result before using
    // them.
    if (it == font_tables().end() || step < 0 || step >= int(it->second.brand_rects.size())) return false;
    const ImFontAtlasCustomRect* r = atlas->GetCustomRectByIndex(it->second.brand_rects[size_t(step)]);
    if (!r || !r->IsPacked()) return false;
    atlas->CalcCustomRectUV(r, &uv0, &uv1);
    return true;
}

}  // namespace norvik::ui
