/*
 * Draws the text blocks and simple layout rows that cards are built from. Two techniques are
 * mixed: ImGui items, which take up layout space and can be hovered, and direct painting on the
 * window's draw list, which does neither. Painted blocks therefore read the cursor position first,
 * reserve their area with a Dummy, and then paint over it. Text measuring and drawing use the same
 * font and size, so reserved areas fit what is painted.
 */
#include "src/ui/widgets/labels.h"

#include "src/ui/probe.h"
#include "src/ui/widgets/format.h"

#include <imgui_internal.h>
#include <unicode/unistr.h>

namespace norvik::ui {

std::string upper_case(std::string_view text) {
    std::string out;
    // Goes through UTF-16 and ICU's case mapping in its default locale. The result can be longer
    // than the input: "ß" becomes "SS", so measure the returned text and not the original.
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size()))).toUpper().toUTF8String(out);
    return out;
}

float text_width(std::string_view text, Family family, float size, float spacing) {
    ImFont* f = font_of(family, size);
    float w = f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
    // Spacing is counted after every character, the last one included, as text_label advances:
    // four characters at 0.9 add 3.6.
    return w + spacing * float(utf8_length(text));
}

void paint_text(ImDrawList* dl, ImVec2 at, ImVec2 anchor, std::string_view text, Family family, float size, Rgba color) {
    ImFont* f = font_of(family, size);
    ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
    // The anchor is the part of the text box that lands on the point: (0, 0) is its top left, (1,
    // 0.5) the middle of its right edge. The position is then rounded to whole pixels. No layout
    // space is taken.
    ImVec2 p(at.x - ts.x * anchor.x, at.y - ts.y * anchor.y);
    dl->AddText(f, size, ImVec2(std::round(p.x), std::round(p.y)), color.u32(), text.data(), text.data() + text.size());
}

Response text_label(std::string_view text, Family family, float size, Rgba color, float spacing) {
    Response r;
    ImFont* f = font_of(family, size);
    // Unspaced text is an ordinary ImGui text item; ImGui has no letter spacing, so the other
    // branch paints each glyph itself.
    if (spacing == 0) {
        ImGui::PushFont(f);
        ImGui::PushStyleColor(ImGuiCol_Text, color.vec4());
        ImGui::SetWindowFontScale(1.0f);
        // Turns the wanted size into a window scale: a font loaded at 24 and shown at 12 needs
        // 0.5. Dividing by the global scale cancels it, so the label keeps the asked size.
        float scale = size / (f->FontSize * ImGui::GetIO().FontGlobalScale);
        ImGui::SetWindowFontScale(scale);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        // The scale belongs to the window and would otherwise carry over to whatever is drawn
        // next.
        ImGui::SetWindowFontScale(1.0f);
        ImGui::PopStyleColor();
        ImGui::PopFont();
    } else {
        // Letter spacing: glyph by glyph on the painter.
        float h = f->CalcTextSizeA(size, FLT_MAX, 0, "A").y;
        ImVec2 sz(text_width(text, family, size, spacing), h);
        ImVec2 pos = ImGui::GetCursorScreenPos();
        // Reserves the whole label as one item; the glyphs painted below add none, so the
        // rectangle and hover state read at the end are this item's.
        ImGui::Dummy(sz);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        float x = pos.x;
        const char* p = text.data();
        const char* end = p + text.size();
        while (p < end) {
            unsigned c = 0;
            int n = ImTextCharFromUtf8(&c, p, end);
            // Without progress in the bytes the loop would never end.
            if (n <= 0) break;
            // Only the drawn position is rounded. x keeps its fraction, so rounding errors do not
            // add up along the word.
            dl->AddText(f, size, ImVec2(std::round(x), pos.y), color.u32(), p, p + n);
            x += f->CalcTextSizeA(size, FLT_MAX, 0, p, p + n).x + spacing;
            p += n;
        }
    }
    r.min = ImGui::GetItemRectMin(), r.max = ImGui::GetItemRectMax();
    r.hovered = ImGui::IsItemHovered();
    return r;
}

Response section_label(std::string_view text) {
    return text_label(upper_case(text), Family::Semibold, 11.5f, palette::caption(), 0.9f);
}

void caption_row(std::string_view caption) {
    section_label(caption);
    ImGui::SameLine();
    ImGui::Dummy(ImVec2(std::max(ImGui::GetContentRegionAvail().x, 0.0f), 1));  // the empty right-aligned part
}

void section_heading(const std::string& figure, std::string_view caption) {
    // The group makes both lines one item for a following SameLine or hover query.
    ImGui::BeginGroup();
    text_label(figure, Family::Proportional, 18, palette::text());
    text_label(upper_case(caption), Family::Mono, 12, palette::text_dim());
    ImGui::EndGroup();
}

Response heading_with_note(std::string_view note, const std::string& title) {
    text_label(title, Family::Mono, 13, palette::text());
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    // The response covers only the note, not the title above it.
    return text_label(note, Family::Mono, 12, palette::text_muted());
}

void legend_swatch(Rgba color, std::string_view label) {
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(12, 12));
    ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + 12, p.y + 12), color.u32(), 3);
    ImGui::SameLine(0, 4);
    text_label(label, Family::Mono, 12, palette::text_muted());
    // Leaves the cursor on the same line so that the next swatch follows 12 pixels on; after the
    // last one the caller has to start a new line.
    ImGui::SameLine(0, 12);
}

Response caption_with_frame(std::string_view caption, const std::string& value) {
    text_label(caption, Family::Mono, 12, palette::text_muted());
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    // As in heading_with_note, only the lower text answers to hovering.
    return text_label(value, Family::Mono, 13, palette::text());
}

RowRect accent_callout(std::string_view caption, std::string_view value, std::string_view detail) {
    float w = sanitized_avail_width();
    ImVec2 size = guard_size(ImVec2(w, 72));
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(std::max(size.x, 1.0f), size.y));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + 2, p.y + size.y), palette::accent_border().u32());
    // Two pixels of bar and twelve of gap.
    float x = p.x + 14;
    paint_text(dl, ImVec2(x, p.y + 8), ImVec2(0, 0), caption, Family::Mono, 12, palette::text_dim());
    paint_text(dl, ImVec2(x, p.y + 24), ImVec2(0, 0), value, Family::Mono, 23, palette::text());
    // Anchored by its bottom edge, 8 above the end of the block. With the block's top at 200 that
    // is 200 + 72 - 8 = 264.
    paint_text(dl, ImVec2(x, p.y + size.y - 8), ImVec2(0, 1), detail, Family::Mono, 12, palette::text_muted());
    // The height of "A" stands for one line, so the returned rectangle assumes a detail text
    // without line breaks.
    float tw = text_width(detail, Family::Mono, 12), th = font_of(Family::Mono, 12)->CalcTextSizeA(12, FLT_MAX, 0, "A").y;
    return {x, p.y + size.y - 8 - th, x + tw, p.y + size.y - 8};
}

Response path_box(std::string_view text) {
    ImVec2 p = ImGui::GetCursorScreenPos();
    float w = sanitized_avail_width();
    // Padding of 8 on each side. At least 1, because ImGui takes a wrap width of 0 as no wrapping.
    float inner = std::max(w - 16, 1.0f);
    ImFont* f = font_of(Family::Mono, 12);
    ImVec2 ts = f->CalcTextSizeA(12, FLT_MAX, inner, text.data(), text.data() + text.size());
    // The height comes from the wrapped text, so a long path makes a taller box. Without a
    // positive width the box takes the text's width plus padding.
    ImVec2 size(w > 0 ? w : ts.x + 16, ts.y + 12);
    ImGui::Dummy(size);
    Response r;
    r.min = p, r.max = ImVec2(p.x + size.x, p.y + size.y);
    r.hovered = ImGui::IsItemHovered();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(r.min, r.max, palette::raised().u32(), 4);
    dl->AddRect(r.min, r.max, palette::divider().u32(), 4);
    // Must wrap at the width used for measuring, or the lines would not match the box height.
    dl->AddText(f, 12, ImVec2(p.x + 8, p.y + 6), palette::text_dim().u32(), text.data(), text.data() + text.size(), inner);
    probe_last_item(text, text);
    // The view need not end in a null byte, so its length is passed along.
    if (r.hovered) ImGui::SetTooltip("%.*s", int(text.size()), text.data());
    return r;
}

void draw_divider(Rgba color) {
    float w = sanitized_avail_width();
    ImVec2 size = guard_size(ImVec2(w, 1));
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(std::max(size.x, 1.0f), 1));
    ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + size.x, p.y + 1), color.u32());
}

std::array<RowRect, 2> two_column_rects(float left, float top, float w) {
    // For w = 308 each column is 150 wide: 0 to 150 and 158 to 308 from the left edge. Nothing is
    // clamped: w = 4 gives c = -2, and both columns end left of where they start.
    float c = (w - 8) / 2;
    return {RowRect{left, top, left + c, top + 34}, RowRect{left + c + 8, top, left + 2 * c + 8, top + 34}};
}

std::array<RowRect, 2> allocate_two_column_row() {
    float w = sanitized_avail_width();
    ImVec2 size = guard_size(ImVec2(w, 34));
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(std::max(size.x, 1.0f), 34));
    // Uses the unclamped width, although the reserved item is at least one pixel wide.
    return two_column_rects(p.x, p.y, size.x);
}

}  // namespace norvik::ui
