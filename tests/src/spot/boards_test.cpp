/*
 * Checks the built-in flop lists and the readers that turn text into flops, single cards and
 * boards of three to five cards. The lists are compared through suit_class, which maps flops that
 * differ just by a renaming of suits to the same key, and through their written text. The line
 * reader drops bad lines silently and goes on, while the board parser explains why it refused.
 */
#include "src/spot/boards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using norvik::Flop;
using poker_eval::Card;

std::string flop_text(const Flop& f) { return norvik::board_text(f); }

// Class of a flop under suit renaming, by brute force: the smallest sorted card triple
// over all 24 permutations of the suits.
std::array<Card, 3> suit_class(const Flop& f) {
    // Has to start in ascending order: next_permutation returns false once it wraps round to the
    // sorted order, so a later start would skip some of the 24 renamings.
    std::array<int, 4> perm = {0, 1, 2, 3};
    // 255 is above any card number, so the first candidate replaces it.
    std::array<Card, 3> best = {255, 255, 255};
    do {
        std::array<Card, 3> m;
        // The rank stays and the suit is looked up in the permutation, so two cards of one suit
        // still share a suit afterwards. Sorting then removes the effect of the order in which the
        // cards were given.
        for (int i = 0; i < 3; ++i) m[i] = poker_eval::make_card(poker_eval::card_rank(f[i]), perm[poker_eval::card_suit(f[i])]);
        std::sort(m.begin(), m.end());
        best = std::min(best, m);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}

TEST(FlopLists, CountsSizesAndEnds) {
    struct Case {
        const char* name;
        // Bound by reference, so the getters must return lists that outlive this table.
        const std::vector<Flop>& list;
        std::string_view text;
        size_t count;
        std::string first, last;
    };
    const std::vector<Case> cases = {
        {"all", norvik::all_flops(), norvik::all_flops_text(), 1755, "2s2d2h", "TsTdTh"},
        {"25", norvik::flop_subset_25(), norvik::flop_subset_25_text(), 25, "Kh3h3d", "As9d8h"},
        {"74", norvik::flop_subset_74(), norvik::flop_subset_74_text(), 74, "4h2h2d", "AhQhKd"},
        {"184", norvik::flop_subset_184(), norvik::flop_subset_184_text(), 184, "3h2h9d", "TsTdTh"},
    };
    for (const auto& c : cases) {
        // Stops here on a wrong size, since front() and back() below are undefined on an empty
        // list.
        ASSERT_EQ(c.list.size(), c.count) << c.name;
        EXPECT_EQ(c.text.size(), c.count * 8) << c.name;
        EXPECT_EQ(flop_text(c.list.front()), c.first) << c.name;
        EXPECT_EQ(flop_text(c.list.back()), c.last) << c.name;
        // The text is exactly the flops, each line six characters and CR LF.
        std::string rebuilt;
        for (const auto& f : c.list) rebuilt += flop_text(f) + "\r\n";
        EXPECT_EQ(rebuilt, c.text) << c.name;
        // No two flops of a list are equal up to suits.
        std::set<std::array<Card, 3>> classes;
        for (const auto& f : c.list) classes.insert(suit_class(f));
        // Flops of the same class collapse into one set element, so a repeat would leave the set
        // smaller than the list.
        EXPECT_EQ(classes.size(), c.count) << c.name;
    }
    const std::vector<std::string> all_head = {"2s2d2h", "2s3d3h", "2s4d4h"};
    const std::vector<std::string> all_tail = {"TsKdKh", "TsQdQh", "TsTdTh"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(flop_text(norvik::all_flops()[i]), all_head[i]);
        // Indexes 1752 to 1754 are the last three of the 1755 flops.
        EXPECT_EQ(flop_text(norvik::all_flops()[1752 + i]), all_tail[i]);
    }
}

// The number of suits decides the canonical form. One suit is written in hearts with falling
// ranks. With two suits the pair of suited cards comes first in hearts, higher rank first, then
// the odd card in diamonds. Three suits are written s, d, h, with falling ranks or, if two ranks
// match, with the equal ranks last, as in 2s3d3h.
TEST(FlopLists, AllFlopsCoversEverySuitClassInCanonicalForm) {
    const auto& all = norvik::all_flops();
    std::set<std::array<Card, 3>> listed;
    int monotone = 0, two_tone = 0, rainbow = 0;
    for (const auto& f : all) {
        listed.insert(suit_class(f));
        std::set<int> suits = {poker_eval::card_suit(f[0]), poker_eval::card_suit(f[1]), poker_eval::card_suit(f[2])};
        std::string t = flop_text(f);
        int r0 = poker_eval::card_rank(f[0]), r1 = poker_eval::card_rank(f[1]), r2 = poker_eval::card_rank(f[2]);
        if (suits.size() == 1) {
            ++monotone;
            EXPECT_TRUE(t[1] == 'h' && r0 > r1 && r1 > r2) << t;
        } else if (suits.size() == 2) {
            ++two_tone;
            EXPECT_TRUE(t[1] == 'h' && t[3] == 'h' && t[5] == 'd' && r0 > r1) << t;
        } else {
            ++rainbow;
            // The first rank is left free here, so it may be above or below the pair, and three
            // equal ranks such as 2s2d2h pass too.
            bool paired = r1 == r2 && (t[1] == 's' && t[3] == 'd' && t[5] == 'h');
            bool distinct = r0 > r1 && r1 > r2 && t[1] == 's' && t[3] == 'd' && t[5] == 'h';
            EXPECT_TRUE(paired || distinct) << t;
        }
    }
    // The counts follow from the 13 ranks. One suit needs three different ranks: 286. Two suits
    // take 78 rank pairs for the hearts times 13 for the diamond: 1014. Three suits allow repeats:
    // 286 distinct, 156 paired and 13 triples make 455. Together they give 1755.
    EXPECT_EQ(monotone, 286);
    EXPECT_EQ(two_tone, 1014);
    EXPECT_EQ(rainbow, 455);

    // Every one of the 22,100 flops falls in a listed class.
    std::set<std::array<Card, 3>> every;
    // Starting each loop above the one before visits every set of three cards once: 52 * 51 * 50 /
    // 6 = 22,100.
    for (Card a = 0; a < 52; ++a)
        for (Card b = a + 1; b < 52; ++b)
            for (Card c = b + 1; c < 52; ++c) every.insert(suit_class(Flop{a, b, c}));
    // Set equality works both ways: no class is missing from the list and none is extra.
    EXPECT_EQ(every, listed);

    // Lines in ascending byte order of their text.
    std::vector<std::string> texts;
    for (const auto& f : all) texts.push_back(flop_text(f));
    // Byte order is not rank order: digits come before letters, and the letters run A, J, K, Q, T.
    // That is why the list ends with tens and not with aces.
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));

    // Each subset flop stands in the full list written the same way.
    std::set<std::string> text_set(texts.begin(), texts.end());
    // The 25 list goes from a king flop to an ace flop, so it is looked up by text here and not
    // expected to be sorted; the order check below is for the 184 list.
    for (const auto* subset : {&norvik::flop_subset_25(), &norvik::flop_subset_74(), &norvik::flop_subset_184()})
        for (const auto& f : *subset) EXPECT_TRUE(text_set.count(flop_text(f))) << flop_text(f);
    std::vector<std::string> t184;
    for (const auto& f : norvik::flop_subset_184()) t184.push_back(flop_text(f));
    EXPECT_TRUE(std::is_sorted(t184.begin(), t184.end()));
}

// A line counts when, after blanks at its ends are removed, exactly six characters remain that
// form three different cards in either letter case. Anything else is skipped without an error, and
// reading resumes after the next LF. A CR inside the line does not end it.
TEST(BoardLines, ReaderSkipsMalformedLines) {
    struct Case {
        std::string label;
        std::string text;
        std::vector<std::string> flops;
    };
    const std::vector<Case> cases = {
        {"blanks around", "  asKdQh \t\r\n", {"AsKdQh"}},
        {"inner blanks", "as kd qh\r\n", {}},
        {"repeated card", "asasqh\r\n", {}},
        {"repeated card other case", "AsaSQh\n", {}},
        {"five characters", "AsKdQ\r\n", {}},
        {"seven characters", "AsKdQhT\r\n", {}},
        {"over-long line", std::string(5000, 'A') + "\r\nAsKdQh", {"AsKdQh"}},
        {"X as rank", "XsKdQh\r\n", {}},
        {"digit 1 as rank", "1cKdQh\r\n", {}},
        {"bad suit", "AxKdQh\r\n", {}},
        {"non-ASCII", "\xC3\x84sKdQh\n", {}},
        {"no final line ending", "2c3c4c\r\n5d6d7d", {"2c3c4c", "5d6d7d"}},
        {"bare LF and empty lines", "\n\n2c3c4c\n\r\n", {"2c3c4c"}},
        {"lone CR inside", "2c3c\r4c\r\n", {}},
        {"empty", "", {}},
        {"order kept", "QhKdAs\r\nAsKdQh\r\n", {"QhKdAs", "AsKdQh"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& f : norvik::collect_boards(c.text)) got.push_back(flop_text(f));
        EXPECT_EQ(got, c.flops) << c.label;
    }
    // The cursor form yields the same and then stays at the end.
    norvik::BoardLineCursor cursor{"junk\r\nAsKdQh\r\n"};
    auto first = norvik::next_board_line(cursor);
    ASSERT_TRUE(first);
    EXPECT_EQ(flop_text(*first), "AsKdQh");
    EXPECT_FALSE(norvik::next_board_line(cursor));
    EXPECT_FALSE(norvik::next_board_line(cursor));
}

TEST(BoardCards, ParseBoardCard) {
    struct Case {
        std::string text;
        std::optional<int> card;
    };
    // The card numbers fit rank times 4 plus suit, with ranks from 2 as 0 and suits c, d, h, s as
    // 0 to 3: the ten of diamonds is 8 * 4 + 1 = 33. The non-ASCII row is two bytes long, so it
    // has the right length and must fail on its content.
    const std::vector<Case> cases = {{"As", 51}, {"as", 51}, {"AS", 51}, {"2c", 0}, {"tD", 33},
                                     {"1c", std::nullopt}, {"Ax", std::nullopt}, {"A", std::nullopt},
                                     {"Asd", std::nullopt}, {"\xC3\x84", std::nullopt}, {"", std::nullopt}};
    for (const auto& c : cases) {
        auto got = norvik::parse_board_card(c.text);
        if (c.card) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(int(*got), *c.card) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

// Blanks around the text are ignored and letter case is corrected in the written form. An odd
// number of characters, as in AsKdQ, gets the same message as a wrong card count. The duplicate
// error names the card in corrected case, although the text had "as".
TEST(BoardText, ParseAndWrite) {
    struct Case {
        std::string text;
        std::string want;  // written form, or the error
        bool ok;
    };
    const std::vector<Case> cases = {
        {"AsKdQh", "AsKdQh", true},
        {" askdqh2c\n", "AsKdQh2c", true},
        {"AsKdQh2c3c", "AsKdQh2c3c", true},
        {"AsKd", "bad board 'AsKd': expected 3 to 5 cards", false},
        {"AsKdQh2c3c4c", "bad board 'AsKdQh2c3c4c': expected 3 to 5 cards", false},
        {"AsKdQ", "bad board 'AsKdQ': expected 3 to 5 cards", false},
        {"1cKdQh", "bad rank '1' in '1c'", false},
        {"AsKxQh", "bad suit 'x' in 'Kx'", false},
        {"AsKdas", "card named twice: 'As'", false},
        {"", "bad board '': expected 3 to 5 cards", false},
    };
    for (const auto& c : cases) {
        auto got = norvik::parse_board(c.text);
        // Has to match before going on, because the next line reads either the board or the error
        // depending on the outcome.
        ASSERT_EQ(got.ok(), c.ok) << c.text;
        EXPECT_EQ(got.ok() ? norvik::board_text(*got) : got.error(), c.want) << c.text;
    }
}

}  // namespace
