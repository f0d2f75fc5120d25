/*
 * Paints a published progress snapshot over the whole display and reports whether it was clicked.
 * The body works from top to bottom: Dummy items reserve space and move the cursor, while shapes
 * and text go through the draw list at positions saved beforehand. At the end the cursor returns
 * to the start and one invisible button covers the area. Its click travels through the clicked
 * reference to show_progress_overlay, which returns it.
 */
#include "src/ui/overlay.h"

#include "src/ui/fonts.h"
#include "src/ui/probe.h"
#include "src/ui/widgets/format.h"
#include "src/ui/widgets/labels.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace norvik::ui {

// Two cells and the 8-point gap fill the row: 408 gives 200 each. A width of 100 would give 46 and
// is raised to 48.
float overlay_stat_width(float available) {
    if (!std::isfinite(available)) available = 640;
    return std::max((available - 8) * 0.5f, 48.0f);
}

// The finite test comes first because clamp would let NaN through. On a track of 300, 0.5 gives
// 150, 1.2 gives the full 300, and 0.003 gives 0.9, which becomes 0.
float overlay_fill_width(float fraction, float width) {
    float f = std::isfinite(fraction) ? std::clamp(fraction, 0.0f, 1.0f) : 0.0f;
    float w = f * width;
    return w > 1 ? w : 0;
}

Rgba overlay_dot_color(bool active) { return active ? palette::accent() : Rgba{212, 167, 62}; }

// clicked is only ever set to true, so the caller must start it at false.
void show_progress_overlay_body(const OverlaySnapshot& s, bool& clicked) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 start = ImGui::GetCursorScreenPos();
    float avail = sanitized_avail_width();
    float row_h = ImGui::GetFrameHeight();
    // 1. Header row.
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(std::max(avail, 1.0f), row_h));
    float cy = p.y + row_h / 2;
    dl->AddCircleFilled(ImVec2(p.x + 5, cy), 4.5f, overlay_dot_color(s.active).u32(), 16);
    paint_text(dl, ImVec2(p.x + 10 + 7, cy), ImVec2(0, 0.5f), s.title, Family::Proportional, 16, palette::text());
    if (s.progress) {
        // Cleaned up as in overlay_fill_width, so text and bar agree: 0.427 reads 43%, NaN reads
        // 0%.
        float f = std::isfinite(*s.progress) ? std::clamp(*s.progress, 0.0f, 1.0f) : 0.0f;
        paint_text(dl, ImVec2(p.x + avail, cy), ImVec2(1, 0.5f), fmt::format("{:.0f}%", f * 100), Family::Mono, 14,
                   palette::accent());
    }
    ImGui::Dummy(ImVec2(0, std::max(11 - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
    // 3. Stat cells.
    float c = overlay_stat_width(avail);
    if (!s.stats.empty()) {
        ImVec2 q = ImGui::GetCursorScreenPos();
        // Heights come from a sample letter, not the texts, so all cells match: 7 + 12 + 1 + 14 +
        // 7 = 41.
        float ch = font_of(Family::Mono, 12)->CalcTextSizeA(12, FLT_MAX, 0, "A").y;
        float vh = font_of(Family::Mono, 14)->CalcTextSizeA(14, FLT_MAX, 0, "A").y;
        float h = 7 + ch + 1 + vh + 7;
        float x = q.x;
        for (const auto& [cap, val] : s.stats) {
            float w = c;  // content c − 20 plus 10 on each side
            dl->AddRectFilled(ImVec2(x, q.y), ImVec2(x + w, q.y + h), palette::field_bg().u32(), 6);
            paint_text(dl, ImVec2(x + 10, q.y + 7), ImVec2(0, 0), cap, Family::Mono, 12, palette::accent());
            paint_text(dl, ImVec2(x + 10, q.y + 7 + ch + 1), ImVec2(0, 0), val, Family::Mono, 14, palette::text());
            x += w + 8;
        }
        // x has run one gap past the last cell, hence the −8: two cells of 200 reserve 408.
        ImGui::Dummy(ImVec2(std::max(x - 8 - q.x, 1.0f), h));
    }
    // 4. Detail.
    if (s.detail) {
        ImGui::Dummy(ImVec2(0, std::max(8 - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
        text_label(*s.detail, Family::Mono, 13, palette::text());
    }
    // 5. Bar.
    if (s.progress) {
        ImGui::Dummy(ImVec2(0, std::max(9 - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
        ImVec2 b = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(std::max(avail, 1.0f), 7));
        dl->AddRectFilled(b, ImVec2(b.x + avail, b.y + 7), palette::field_bg().u32(), 3.5f);
        float w = overlay_fill_width(*s.progress, avail);
        if (w > 0) dl->AddRectFilled(b, ImVec2(b.x + w, b.y + 7), palette::accent().u32(), 3.5f);
    }
    // 6. The hint.
    ImGui::Dummy(ImVec2(0, std::max(9 - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
    text_label("click to open NORVIK", Family::Mono, 12, palette::text());
    // 7. One click target over everything the body used.
    ImVec2 end(start.x + std::max(avail, 1.0f), ImGui::GetCursorScreenPos().y);
    // The end was measured first, since this rewinds the cursor it was read from.
    ImGui::SetCursorScreenPos(start);
    // ImGui asserts on a button of zero size, so both sides are at least 1. The items beneath take
    // no clicks of their own.
    if (ImGui::InvisibleButton("##overlay_click", ImVec2(std::max(avail, 1.0f), std::max(end.y - start.y, 1.0f))))
        clicked = true;
    // Must directly follow the button, as it records the item submitted last.
    probe_last_item("overlay");
}

bool show_progress_overlay() {
    auto snap = published_overlay();
    // Leaves before any Begin or push, so there is nothing to undo.
    if (!snap) return false;
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    Rgba fill = DARK_MODE.load() ? Rgba{22, 25, 32} : Rgba{255, 255, 255};
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill.vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 14));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::Begin("##overlay", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoScrollbar);
    bool clicked = false;
    show_progress_overlay_body(*snap, clicked);
    ImGui::End();
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
    return clicked;
}

}  // namespace norvik::ui
