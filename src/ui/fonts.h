// The window's fonts: the five faces built into the executable (Inter for "Geist",
// "Geist-Medium" and "Geist-Bold", JetBrains Mono for "GeistMono" and "GeistMono-Medium")
// with DejaVu Sans merged for the symbols the labels draw. ImGui 1.86 bakes one font per
// size, so every text style is baked at the zoom in use; a zoom change rebakes between frames.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvik::ui {

// One embedded face.
struct EmbeddedFont {
    const char* key;
    std::span<const unsigned char> bytes;
};
std::vector<EmbeddedFont> embedded_fonts();

// The text styles of the window, baked for one zoom.
struct FontSet {
    ImFont* heading = nullptr;    // 19
    ImFont* body = nullptr;       // 14.5
    ImFont* button = nullptr;     // 14
    ImFont* monospace = nullptr;  // 13.5, monospace family
    ImFont* small = nullptr;      // 13
    ImFont* mono_small = nullptr; // 12, status pills
    ImFont* bold = nullptr;       // 14, the "semibold" family
    float zoom = 1.0f;
};

// The three families the widgets name: proportional, "semibold" and monospace.
enum class Family : uint8_t { Proportional, Semibold, Mono };
struct SizedFont {
    Family family;
    float size;
    ImFont* font;
};
// Every widget size of an atlas, and where the brand bitmaps sit in it.
struct FontTable {
    std::vector<SizedFont> fonts;
    float zoom = 1.0f;
    std::vector<int> brand_rects;  // custom rect index per scale step
};
std::map<const ImFontAtlas*, FontTable>& font_tables();
// The baked font of the current context's atlas nearest to `size` points.
ImFont* font_of(Family family, float size);

// Clears the atlas and bakes every style at `zoom` (fonts render crisp at the framebuffer
// scale; ImGui's global font scale brings them back to points). Builds the atlas.
FontSet install_fonts(ImGuiIO& io, float zoom);

// The characters beyond ASCII the labels draw; every one must be in the atlas.
const std::vector<ImWchar>& symbol_glyph_ranges();
// Characters of `text` (UTF-8) that `font` has no glyph for.
std::vector<unsigned> missing_glyphs(const ImFont* font, std::string_view text);

}  // namespace norvik::ui
