/*
 * Converts between single cards, combination indices, hand-class grid cells and their text. Text
 * is looked up in kRankChars and kSuitChars, whose positions are the rank and suit numbers.
 * combo_cards undoes the triangular numbering and feeds both combo_text and combo_class. Grid
 * indices run opposite to ranks, hence the repeated 12 - x. Out-of-range indices panic, while
 * malformed text comes back as an error result.
 */
#include "poker_eval/card.h"

namespace poker_eval {

namespace {
int rank_index(char c) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    for (int r = 0; r < 13; ++r)
        if (kRankChars[r] == c) return r;
    return -1;
}
int suit_index(char c) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (int s = 0; s < 4; ++s)
        if (kSuitChars[s] == c) return s;
    return -1;
}
}  // namespace

std::pair<Card, Card> combo_cards(Combo index) {
    if (index >= kNumCombos) norvik::panic("combo index {} out of range", index);
    // Finds the largest c2 whose block start c2 * (c2 - 1) / 2 does not exceed the index; the
    // remainder is the lower card. Index 5 stops at c2 = 3, whose block starts at 3, leaving c1 =
    // 2.
    int c2 = 1;
    while ((c2 + 1) * c2 / 2 <= int(index)) ++c2;
    int c1 = int(index) - c2 * (c2 - 1) / 2;
    return {Card(c1), Card(c2)};
}

std::string card_text(Card c) {
    if (c >= kNumCards) return "??";
    return {kRankChars[card_rank(c)], kSuitChars[card_suit(c)]};
}

std::string combo_text(Combo index) {
    auto [lo, hi] = combo_cards(index);
    return card_text(hi) + card_text(lo);
}

norvik::Result<Card> parse_card(std::string_view text) {
    // Callers pass exactly two characters; anything else cannot name a card.
    if (text.size() != 2) return norvik::err("bad card '{}'", text);
    int r = rank_index(text[0]);
    if (r < 0) return norvik::err("bad rank '{}' in '{}'", text[0], text);
    int s = suit_index(text[1]);
    if (s < 0) return norvik::err("bad suit '{}' in '{}'", text[1], text);
    return make_card(r, s);
}

norvik::Result<int> parse_rank_char(char c) {
    int r = rank_index(c);
    if (r < 0) return norvik::err("bad rank char '{}'", c);
    return 12 - r;
}

std::vector<Combo> class_combos(int row, int col) {
    if (row < 0 || row > 12 || col < 0 || col > 12) norvik::panic("hand class ({}, {}) out of range", row, col);
    std::vector<Combo> out;
    int R = 12 - row, C = 12 - col;
    if (row == col) {
        out.reserve(6);
        for (int s1 = 0; s1 < 4; ++s1)
            for (int s2 = s1 + 1; s2 < 4; ++s2) out.push_back(combo_index(make_card(R, s1), make_card(R, s2)));
    } else if (row < col) {
        out.reserve(4);
        for (int s = 0; s < 4; ++s) out.push_back(combo_index(make_card(R, s), make_card(C, s)));
    } else {
        // Below the diagonal the column holds the higher rank, so C takes the outer suit loop to
        // keep the documented order. Cell (1, 0) is AKo: C = 12, R = 11.
        out.reserve(12);
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                if (a != b) out.push_back(combo_index(make_card(C, a), make_card(R, b)));
    }
    return out;
}

std::string class_name(int row, int col) {
    if (row < 0 || row > 12 || col < 0 || col > 12) norvik::panic("hand class ({}, {}) out of range", row, col);
    std::string s{kRankChars[12 - std::min(row, col)], kRankChars[12 - std::max(row, col)]};
    if (row < col) s += 's';
    else if (row > col) s += 'o';
    return s;
}

std::pair<int, int> combo_class(Combo index) {
    auto [lo, hi] = combo_cards(index);
    int rh = card_rank(hi), rl = card_rank(lo);
    if (rh == rl) return {12 - rh, 12 - rh};
    if (card_suit(hi) == card_suit(lo)) return {12 - rh, 12 - rl};  // suited: row < col
    // Offsuit swaps the two coordinates, putting the lower rank in the row: AKo gives (1, 0), AKs
    // (0, 1).
    return {12 - rl, 12 - rh};
}

}  // namespace poker_eval
