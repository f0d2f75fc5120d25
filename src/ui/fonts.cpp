/*
 * Bakes the embedded faces into an ImGui atlas and finds the baked font for a family and size.
 * install_fonts rebuilds an atlas from scratch, merges the symbol face into each style and records
 * the widget sizes in a table keyed by that atlas. font_of reads the table through the current
 * ImGui context, so the main window and the overlay each get fonts from their own atlas. A new
 * bake frees the earlier ImFont objects, so pointers from an older FontSet must not be kept.
 */
#include "src/ui/fonts.h"

#include "src/ui/brand.h"

#include <imgui_internal.h>

#include <cmath>

extern "C" {
// Each face is a pair of symbols marking the start and end of its bytes; span_of takes the size
// from their difference.
#define NORVIK_FONT(name) extern const unsigned char norvik_font_##name[], norvik_font_##name##_end[];
NORVIK_FONT(Geist)
NORVIK_FONT(GeistMedium)
NORVIK_FONT(GeistBold)
NORVIK_FONT(GeistSemiBold)
NORVIK_FONT(GeistMono)
NORVIK_FONT(GeistMonoMedium)
NORVIK_FONT(Symbols)
#undef NORVIK_FONT
}

namespace norvik::ui {

namespace {
std::span<const unsigned char> span_of(const unsigned char* b, const unsigned char* e) { return {b, size_t(e - b)}; }

// With merge set, the glyphs go into the font added last, so a merge call must directly follow its
// base font. ImGui keeps the ranges pointer until the atlas is built, hence the static range
// arrays.
ImFont* add(ImFontAtlas* atlas, std::span<const unsigned char> bytes, float size, const ImWchar* ranges, bool merge) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;  // the bytes are part of the executable
    cfg.MergeMode = merge;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    cfg.PixelSnapH = false;
    return atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()), int(bytes.size()), size, &cfg, ranges);
}
}  // namespace

std::vector<EmbeddedFont> embedded_fonts() {
    return {
        {"Geist", span_of(norvik_font_Geist, norvik_font_Geist_end)},
        {"Geist-Medium", span_of(norvik_font_GeistMedium, norvik_font_GeistMedium_end)},
        {"Geist-Bold", span_of(norvik_font_GeistBold, norvik_font_GeistBold_end)},
        {"Geist-SemiBold", span_of(norvik_font_GeistSemiBold, norvik_font_GeistSemiBold_end)},
        {"GeistMono", span_of(norvik_font_GeistMono, norvik_font_GeistMono_end)},
        {"GeistMono-Medium", span_of(norvik_font_GeistMonoMedium, norvik_font_GeistMonoMedium_end)},
    };
}

// Inclusive first and last pairs, closed by a zero. Latin-1 overlaps the base range, but a merge
// does not replace glyphs the font already has, so the symbol face just fills gaps there.
const std::vector<ImWchar>& symbol_glyph_ranges() {
    static const std::vector<ImWchar> ranges = {
        0x00A0, 0x00FF,  // Latin-1: · × ² ³ µ
        0x2010, 0x2027,  // dashes, quotes, bullets, ellipsis
        0x20AC, 0x20AC,  // €
        0x2190, 0x21FF,  // arrows
        0x2260, 0x2265,  // ≠ ≤ ≥
        0x25A0, 0x25FF,  // ■ ▲ ▶ ▼
        0x2600, 0x26FF,  // ♠ ♥ ♦ ♣ ⚠
        0x2700, 0x27BF,  // ✓ ✗ ✕ ✚
        0,
    };
    return ranges;
}

FontSet install_fonts(ImGuiIO& io, float zoom) {
    // Written as a negation so that NaN falls back to 1 as well.
    if (!(zoom > 0.1f)) zoom = 1.0f;
    ImFontAtlas* atlas = io.Fonts;
    atlas->Clear();
    auto faces = embedded_fonts();
    auto face = [&](std::string_view key) {
        for (auto& f : faces)
            if (key == f.key) return f.bytes;
        // An unknown key falls back to the first face instead of failing.
        return faces[0].bytes;
    };
    auto symbols = span_of(norvik_font_Symbols, norvik_font_Symbols_end);
    static const ImWchar latin[] = {0x0020, 0x00FF, 0};
    auto style = [&](std::string_view key, float points) {
        ImFont* f = add(atlas, face(key), points * zoom, latin, false);
        add(atlas, symbols, points * zoom, symbol_glyph_ranges().data(), true);
        return f;
    };
    FontSet set;
    set.zoom = zoom;
    set.body = style("Geist-Medium", 14.5f);  // the first font is ImGui's default
    set.heading = style("Geist-Medium", 19.0f);
    set.button = style("Geist-Medium", 14.0f);
    set.monospace = style("GeistMono-Medium", 13.5f);
    set.small = style("Geist-Medium", 13.0f);
    set.mono_small = style("GeistMono", 12.0f);
    set.bold = style("Geist-Bold", 14.0f);
    // The widget sizes of the three families, each baked once.
    FontTable& table = font_tables()[atlas];
    // Drops the entries of an earlier bake, whose fonts went with Clear().
    table = FontTable{};
    static const float prop_sizes[] = {12.0f, 12.5f, 13.0f, 13.5f, 14.0f, 16.0f, 18.0f};
    static const float semi_sizes[] = {11.5f, 13.0f, 13.5f, 14.0f};
    static const float mono_sizes[] = {11.0f, 11.5f, 12.0f, 13.0f, 13.5f, 14.0f, 14.5f, 19.0f, 23.0f};
    // The table holds sizes in points, not baked pixels, so font_of can compare them without
    // knowing the zoom.
    for (float s : prop_sizes) table.fonts.push_back({Family::Proportional, s, style("Geist", s)});
    for (float s : semi_sizes) table.fonts.push_back({Family::Semibold, s, style("Geist-SemiBold", s)});
    for (float s : mono_sizes) table.fonts.push_back({Family::Mono, s, style("GeistMono", s)});
    table.zoom = zoom;
    add_brand_rects(*atlas, table, zoom);
    atlas->Build();
    fill_brand_rects(*atlas, table);
    // At zoom 1.5 the 14.5 point body font is baked at 21.75 pixels, and this factor brings it
    // back to 14.5 for layout.
    io.FontGlobalScale = 1.0f / zoom;
    io.FontDefault = set.body;
    return set;
}

std::map<const ImFontAtlas*, FontTable>& font_tables() {
    static std::map<const ImFontAtlas*, FontTable> t;
    return t;
}

ImFont* font_of(Family family, float size) {
    auto& tables = font_tables();
    auto it = tables.find(ImGui::GetIO().Fonts);
    if (it == tables.end()) return ImGui::GetFont();
    ImFont* best = nullptr;
    float best_d = 1e9f;
    for (const auto& f : it->second.fonts) {
        if (f.family != family) continue;
        float d = std::fabs(f.size - size);
        // On a tie the earlier entry wins: 15 points proportional lies midway between 14 and 16
        // and gets 14.
        if (d < best_d) best = f.font, best_d = d;
    }
    return best ? best : ImGui::GetFont();
}

std::vector<unsigned> missing_glyphs(const ImFont* font, std::string_view text) {
    std::vector<unsigned> out;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        unsigned int c = 0;
        int n = ImTextCharFromUtf8(&c, p, end);
        // Stops when the decoder makes no progress, which would otherwise loop forever.
        if (n <= 0) break;
        p += n;
        if (c < 0x20) continue;
        // A character that occurs twice is reported twice.
        if (!const_cast<ImFont*>(font)->FindGlyphNoFallback(ImWchar(c))) out.push_back(c);
    }
    return out;
}

}  // namespace norvik::ui
