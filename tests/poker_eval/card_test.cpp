/*
 * Pins down three numberings that have to agree with one another. A card is four times its rank
 * plus its suit, with the deuce as rank 0. A combo is a triangular index over two cards, and a
 * hand class is a cell in a 13 by 13 grid. Parsing, text and index round trips are checked in both
 * directions.
 */
#include "poker_eval/card.h"

#include <gtest/gtest.h>

#include <set>

using namespace poker_eval;

TEST(Card, ParseCardTable) {
    struct Case { const char* text; int card; const char* error; };
    const Case cases[] = {
        {"as", 51, nullptr}, {"AS", 51, nullptr}, {"Ad", 49, nullptr}, {"2c", 0, nullptr},
        {"Td", 33, nullptr}, {"1c", -1, "bad rank '1' in '1c'"}, {"Ax", -1, "bad suit 'x' in 'Ax'"},
        {"xx", -1, "bad rank 'x' in 'xx'"},
    };
    for (const auto& c : cases) {
        auto r = parse_card(c.text);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.ok()) << c.text;
            EXPECT_EQ(*r, c.card) << c.text;
            EXPECT_EQ(card_text(*r), std::string(1, char(toupper(c.text[0]))) + char(tolower(c.text[1])));
        }
    }
    // Grid ranks count down from the ace, the reverse of card ranks: 't' is 4 here, while Td is
    // card 33 and 33 / 4 = 8.
    EXPECT_EQ(*parse_rank_char('t'), 4);
    EXPECT_EQ(*parse_rank_char('A'), 0);
    EXPECT_EQ(parse_rank_char('1').error(), "bad rank char '1'");
}

TEST(Card, ComboNumbering) {
    EXPECT_EQ(combo_index(1, 0), 0);
    EXPECT_EQ(combo_index(0, 2), 1);
    // With the higher card hi and the lower lo, the index is hi * (hi - 1) / 2 + lo: 51 * 50 / 2 +
    // 50 = 1325.
    EXPECT_EQ(combo_index(51, 50), 1325);
    EXPECT_EQ(combo_text(0), "2d2c");
    EXPECT_EQ(combo_text(1325), "AsAh");
    for (int i = 0; i < kNumCombos; ++i) {
        auto [a, b] = combo_cards(Combo(i));
        ASSERT_LT(a, b);
        ASSERT_EQ(combo_index(a, b), i);
    }
}

TEST(Card, HandClasses) {
    EXPECT_EQ(class_combos(0, 0), (std::vector<Combo>{1224, 1273, 1323, 1274, 1324, 1325}));
    EXPECT_EQ(class_combos(0, 1), (std::vector<Combo>{1172, 1221, 1271, 1322}));
    auto ako = class_combos(1, 0);
    ASSERT_EQ(ako.size(), 12u);
    EXPECT_EQ(combo_text(ako[0]), "AcKd");
    EXPECT_EQ(combo_text(ako[1]), "AcKh");
    EXPECT_EQ(combo_text(ako[2]), "AcKs");
    EXPECT_EQ(combo_text(ako[3]), "AdKc");
    EXPECT_EQ(class_name(12, 11), "32o");
    EXPECT_EQ(class_name(11, 12), "32s");
    EXPECT_EQ(class_name(0, 0), "AA");
    EXPECT_EQ(class_name(0, 1), "AKs");
    EXPECT_EQ(class_name(1, 0), "AKo");
    std::set<int> seen;
    for (int r = 0; r < 13; ++r)
        for (int c = 0; c < 13; ++c)
            for (Combo x : class_combos(r, c)) {
                // A failed insert means two cells claim one combo. Together with the final size
                // this proves a partition: 13 * 6 + 78 * 4 + 78 * 12 = 1326.
                EXPECT_TRUE(seen.insert(x).second);
                EXPECT_EQ(combo_class(x), std::make_pair(r, c));
            }
    EXPECT_EQ(seen.size(), 1326u);
}
