// Painted elements the solver views repeat: the playing-card chip, the labels of a grid
// cell, the sortable header cell, the street header and two progress rows. Colour choice,
// the sort cycle and the progress fractions are pure and tested without a window. Card
// codes outside 0..51 and streets outside 0..2 are drawn as a neutral chip or the flop,
// never read past a table.
#pragma once

#include "src/app/theme.h"
#include "src/ui/widgets/buttons.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace norvik::ui {

struct SortState {
    bool descending = false;
    uint8_t column = 0;  // 0: the table's natural order
    bool operator==(const SortState&) const = default;
};
// One click on column `key` (descending → ascending → natural order); key 0 never reacts.
void sort_click(SortState& s, uint8_t key);
// "Label  ▼" on the sorted column, else the label.
std::string sort_header_text(std::string_view label, uint8_t key, const SortState& s);

// The chip colour of a card for the deck mode and palette.
Rgba card_chip_color(uint8_t card, bool four_color);
// "2".."A" for a card's rank; "?" outside 0..51.
char card_rank_char(uint8_t card);
// "Ks", "7d"; "??" outside 0..51.
std::string card_text(uint8_t card);

Rgba street_color(int street);
const char* street_word(int street);

// done / total capped at 1; 0 when total ≤ 0.
float progress_fraction(int32_t done, int32_t total);

void draw_card_chip(uint8_t card, bool four_color, float width, float height);
void paint_grid_cell_labels(ImVec2 min, ImVec2 max, std::string_view main, std::string_view secondary, Rgba fill);
void sortable_header_cell(std::string_view label, float width, uint8_t key, SortState& state);
void street_header_row(int street);
void progress_bar_row(std::string_view label, float fraction, Rgba bar);
void labeled_progress_row(std::string_view label, int32_t done, int32_t total, bool in_bb);

}  // namespace norvik::ui
