/*
 * Paints small table and progress elements straight into the current window's draw list, with the
 * rules for their text and colours kept in functions that draw nothing. Most painters read the
 * cursor, reserve room with an ImGui item and then paint at the saved position, because reserving
 * moves the cursor. The grid cell instead paints into a rectangle its caller supplies and reserves
 * nothing. Sort state belongs to the caller and changes only when a header cell is clicked.
 */
#include "src/ui/widgets/cards.h"

#include "src/ui/probe.h"
#include "src/ui/widgets/format.h"
#include "src/ui/widgets/labels.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace norvik::ui {

// From the natural order, three clicks on key 2 give column 2 descending, column 2 ascending, then
// column 0. By the third click `descending` is already false, so the state equals a default
// SortState again.
void sort_click(SortState& s, uint8_t key) {
    // Without this return, key 0 clicked while column 2 is sorted would store column 0 with
    // `descending` set.
    if (key == 0) return;
    if (key == s.column) {
        if (s.descending) s.descending = false;
        else s.column = 0;
    } else {
        s.column = key;
        s.descending = true;
    }
}

std::string sort_header_text(std::string_view label, uint8_t key, const SortState& s) {
    if (key != s.column) return std::string(label);
    return fmt::format("{}  {}", label, s.descending ? "▼" : "▲");
}

// The low two bits of a card are its suit: 0 clubs, 1 diamonds, 2 hearts, 3 spades. A two-colour
// deck folds clubs into spades and diamonds into hearts, so card 49 (49 & 3 = 1, a diamond) is
// blue with four colours and red with two. Codes from 52 up take the spade colour.
Rgba card_chip_color(uint8_t card, bool four) {
    bool dark = DARK_MODE.load();
    int suit = card < 52 ? card & 3 : 3;
    if (!four && suit == 0) suit = 3;
    if (!four && suit == 1) suit = 2;
    switch (suit) {
        case 0: return dark ? Rgba{70, 168, 122} : Rgba{42, 138, 93};
        case 1: return dark ? Rgba{90, 143, 217} : Rgba{44, 109, 191};
        case 2: return dark ? Rgba{226, 85, 99} : Rgba{198, 48, 66};
        default: return dark ? Rgba{216, 218, 222} : Rgba{26, 28, 32};
    }
}

// The rank is the code divided by four: card 0 gives '2' and card 51 gives index 12, 'A'.
char card_rank_char(uint8_t card) {
    static const char ranks[] = "23456789TJQKA";
    return card < 52 ? ranks[card >> 2] : '?';
}

// Card 47 has rank index 11 and suit 3, which reads "Ks".
std::string card_text(uint8_t card) {
    static const char suits[] = "cdhs";
    if (card >= 52) return "??";
    return {card_rank_char(card), suits[card & 3]};
}

Rgba street_color(int street) {
    switch (street) {
        case 1: return {80, 142, 232};
        case 2: return {232, 138, 56};
        default: return {40, 178, 90};
    }
}

const char* street_word(int street) {
    switch (street) {
        case 1: return "TURN";
        case 2: return "RIVER";
        default: return "FLOP";
    }
}

// The division is done in float, so 1 of 4 gives 0.25 and not 0. Only the top is capped: a
// negative `done` gives a negative fraction, which labeled_progress_row keeps from painting with
// its `f > 0` test.
float progress_fraction(int32_t done, int32_t total) {
    if (total <= 0) return 0.0f;
    return std::min(float(done) / float(total), 1.0f);
}

// Only the rank is written; the suit shows through the fill colour alone. The rank is sized from
// the chip, so a height of 40 gives 22-point text.
void draw_card_chip(uint8_t card, bool four, float width, float height) {
    ImVec2 size = guard_size(ImVec2(width, height));
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), card_chip_color(card, four).u32(), 4);
    char rank[2] = {card_rank_char(card), 0};
    paint_text(dl, ImVec2(p.x + size.x / 2, p.y + size.y / 2), ImVec2(0.5f, 0.5f), rank, Family::Proportional,
               0.55f * size.y, {255, 255, 255});
}

// The two lines are placed from the centre, not the edges: in a cell from y 0 to 60 they are
// centred at 22 and 40.
void paint_grid_cell_labels(ImVec2 min, ImVec2 max, std::string_view main, std::string_view secondary, Rgba fill) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(min, max, fill.u32(), 4);
    float cx = (min.x + max.x) / 2, cy = (min.y + max.y) / 2;
    paint_text(dl, ImVec2(cx, cy - 8), ImVec2(0.5f, 0.5f), main, Family::Mono, 13.5f, {255, 255, 255});
    paint_text(dl, ImVec2(cx, cy + 10), ImVec2(0.5f, 0.5f), secondary, Family::Mono, 11.5f, {255, 255, 255, 220});
}

// The heading text is made before the click is handled, so a click shows its new arrow on the next
// frame.
void sortable_header_cell(std::string_view label, float width, uint8_t key, SortState& state) {
    std::string text = sort_header_text(label, key, state);
    float w = std::max(guard_size(width), 1.0f);
    ImVec2 p = ImGui::GetCursorScreenPos();
    // Every header uses the name "##sort", so the key is what tells their ImGui IDs apart.
    ImGui::PushID(key);
    bool clicked = ImGui::InvisibleButton("##sort", ImVec2(w, 22));
    ImGui::PopID();
    bool hovered = ImGui::IsItemHovered();
    probe_last_item(text);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 q(p.x + w, p.y + 22);
    if (key != 0 && hovered) dl->AddRectFilled(p, q, palette::raised().u32(), 3);
    Rgba c = key == state.column ? palette::text() : palette::text_dim();
    if (key == 0) paint_text(dl, ImVec2(p.x + 2, p.y + 11), ImVec2(0, 0.5f), text, Family::Mono, 12, c);
    else paint_text(dl, ImVec2(q.x - 2, p.y + 11), ImVec2(1, 0.5f), text, Family::Mono, 12, c);
    if (clicked) sort_click(state, key);
}

void street_header_row(int street) {
    // ImGui adds the item spacing after the Dummy, so only the remainder is reserved: a spacing of
    // 2 needs 1 more to reach 3, and a spacing of 3 or more needs none.
    ImGui::Dummy(ImVec2(0, std::max(3 - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
    float w = sanitized_avail_width();
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(std::max(w, 1.0f), 20));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    Rgba c = street_color(street), band = c;
    // The band is a faint copy of the street colour; the edge bar and the text keep it at full
    // strength.
    band.a = 35;
    dl->AddRectFilled(ImVec2(p.x, p.y + 4), ImVec2(p.x + w, p.y + 16), band.u32(), 2);
    dl->AddRectFilled(ImVec2(p.x, p.y + 4), ImVec2(p.x + 3, p.y + 16), c.u32());
    paint_text(dl, ImVec2(p.x + 10, p.y + 10), ImVec2(0, 0.5f), fmt::format("→ {}", street_word(street)), Family::Mono,
               11, c);
    ImGui::Dummy(ImVec2(0, std::max(2 - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

void progress_bar_row(std::string_view label, float fraction, Rgba bar) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 p = ImGui::GetCursorScreenPos();
    float row_h = 16;
    ImGui::Dummy(ImVec2(100, row_h));
    paint_text(dl, ImVec2(p.x + 50, p.y + row_h / 2), ImVec2(0.5f, 0.5f), label, Family::Mono, 12, palette::text_muted());
    ImGui::SameLine();
    // The 60 held back leave room for the gap of 12 and the percentage, so 400 available gives a
    // bar of 340.
    float w = std::max(guard_size(sanitized_avail_width() - 60), 1.0f);
    ImVec2 b = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(w, row_h));
    float y = b.y + (row_h - 8) / 2;
    dl->AddRectFilled(ImVec2(b.x, y), ImVec2(b.x + w, y + 8), palette::field_bg().u32(), 4);
    // The bar is clamped but the text is not: a fraction of 1.25 fills the bar and reads "125%".
    // NaN and infinity count as 0 in both.
    float f = std::isfinite(fraction) ? std::clamp(fraction, 0.0f, 1.0f) : 0.0f;
    if (f > 0) dl->AddRectFilled(ImVec2(b.x, y), ImVec2(b.x + w * f, y + 8), bar.u32(), 4);
    ImGui::SameLine(0, 12);
    text_label(fmt::format("{:.0f}%", std::isfinite(fraction) ? fraction * 100 : 0.0f), Family::Mono, 13, palette::text());
}

void labeled_progress_row(std::string_view label, int32_t done, int32_t total, bool in_bb) {
    float f = progress_fraction(done, total);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(38, 22));
    paint_text(dl, ImVec2(p.x + 19, p.y + 11), ImVec2(0.5f, 0.5f), label, Family::Mono, 13, palette::text_muted());
    ImGui::SameLine();
    text_label(format_amount(done, in_bb), Family::Mono, 19, palette::text());
    ImGui::SameLine(0, 4);
    text_label(fmt::format("/ {}", format_amount(total, in_bb)), Family::Mono, 12, palette::text_dim());
    ImGui::SameLine();
    std::string pct = fmt::format("{:.0f}%", f * 100);
    float pw = text_width(pct, Family::Mono, 12);
    // Right-aligns the percentage, but never left of the cursor. With the cursor at 200 and a text
    // 30 wide, 100 available starts it at 270, while 20 available starts it at 200.
    float right = ImGui::GetCursorScreenPos().x + std::max(ImGui::GetContentRegionAvail().x, pw);
    ImGui::SetCursorScreenPos(ImVec2(right - pw, ImGui::GetCursorScreenPos().y));
    text_label(pct, Family::Mono, 12, palette::text_muted());
    // The percentage ended the line, so the width is read again here for a bar spanning the whole
    // row.
    float w = sanitized_avail_width();
    ImVec2 b = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(std::max(w, 1.0f), 4));
    dl->AddRectFilled(b, ImVec2(b.x + w, b.y + 4), palette::field_bg().u32(), 2);
    if (f > 0) dl->AddRectFilled(b, ImVec2(b.x + w * f, b.y + 4), palette::accent().u32(), 2);
}

}  // namespace norvik::ui
