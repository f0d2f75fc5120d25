/*
 * Checks the naming of seats, position pairs, pot types and preflop range files. Short lower-case
 * codes are parsed strictly, a pair key joins two of them with "vs", and the file lookup builds on
 * both. A pair has two orders that must not be mixed up: the order in its key, which decides the
 * file names, and the order of seat indices, which decides who is out of position. Most checks are
 * tables that also hold texts that must be refused.
 */
#include "src/spot/spots.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using norvik::PotType;
using norvik::Seat;

TEST(Seats, CodesAndIndices) {
    struct Case {
        std::string code;
        Seat seat;
        int index;
        std::string upper;
    };
    // Indices start at the small blind and end with the button at 5. In a pair, the seat with the
    // lower index is the one out of position.
    const std::vector<Case> cases = {{"utg", Seat::Utg, 2, "UTG"}, {"mp", Seat::Mp, 3, "MP"},
                                     {"co", Seat::Co, 4, "CO"},    {"bu", Seat::Bu, 5, "BU"},
                                     {"sb", Seat::Sb, 0, "SB"},    {"bb", Seat::Bb, 1, "BB"}};
    for (const auto& c : cases) {
        EXPECT_TRUE(norvik::is_seat_code(c.code)) << c.code;
        EXPECT_EQ(norvik::seat_from_code(c.code), c.seat) << c.code;
        EXPECT_EQ(norvik::seat_code(c.seat), c.code);
        EXPECT_EQ(norvik::seat_upper(c.seat), c.upper);
        EXPECT_EQ(norvik::seat_index(c.code), c.index) << c.code;
    }
    // Codes are matched exactly: no upper case, no trimming, no other spelling of a seat.
    for (std::string bad : {"UTG", "Bb", " bb", "bb ", "", "btn", "b"}) {
        EXPECT_FALSE(norvik::is_seat_code(bad)) << bad;
        EXPECT_EQ(norvik::seat_index(bad), std::nullopt) << bad;
    }
}

TEST(PositionPairs, Parse) {
    struct Case {
        std::string text;
        std::optional<norvik::PositionPair> want;
    };
    // The order of the seats is kept, so "bbvsutg" is valid and differs from "utgvsbb". A seat
    // against itself is refused, and so is anything left over after the second code.
    const std::vector<Case> cases = {
        {"utgvsbb", norvik::PositionPair{Seat::Utg, Seat::Bb}},
        {"bbvsutg", norvik::PositionPair{Seat::Bb, Seat::Utg}},
        {"sbvsbb", norvik::PositionPair{Seat::Sb, Seat::Bb}},
        {"UTGvsBB", std::nullopt},
        {"utg vs bb", std::nullopt},
        {"bbvsbb", std::nullopt},
        {"utgvs", std::nullopt},
        {"vsbb", std::nullopt},
        {"utgvsxx", std::nullopt},
        {"utgVSbb", std::nullopt},
        {"utgvsbbvsco", std::nullopt},
        {"", std::nullopt},
        {"srp", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(norvik::parse_pair(c.text), c.want) << c.text;
}

TEST(PositionPairs, Labels) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"covsbu", "CO vs BU"}, {"utgvsbb", "UTG vs BB"}, {"srp", "srp"}, {"bbvsbb", "bbvsbb"}, {"", ""}};
    // Text that is no valid pair comes back unchanged, so a label can be asked for any key without
    // a check beforehand.
    for (const auto& [text, label] : cases) EXPECT_EQ(norvik::pair_label(text), label) << text;
}

TEST(PositionPairs, AllPairsInTableOrderWithOopByIndex) {
    const std::vector<std::string> want = {"utgvsmp", "utgvsco", "utgvsbu", "utgvssb", "utgvsbb",
                                           "mpvsco",  "mpvsbu",  "mpvssb",  "mpvsbb",  "covsbu",
                                           "covssb",  "covsbb",  "buvssb",  "buvsbb",  "sbvsbb"};
    auto keys = norvik::all_position_pairs();
    // Six seats give 6 x 5 / 2 = 15 pairs, each listed once in a single direction. The comparison
    // fixes their order as well.
    EXPECT_EQ(keys, want);
    for (const auto& key : keys) {
        auto p = norvik::parse_pair(key);
        ASSERT_TRUE(p) << key;
        // Parsing a key and asking for it again has to give the same text, or lookups by key would
        // miss.
        EXPECT_EQ(p->key(), key);
        EXPECT_LT(norvik::seat_index(p->oop()), norvik::seat_index(p->ip())) << key;
        // The small blind has index 0, so it is out of position in every pair it belongs to.
        if (p->first == Seat::Sb || p->second == Seat::Sb) {
            EXPECT_EQ(p->oop(), Seat::Sb) << key;
        }
        // The button has the highest index and can therefore never be the seat out of position.
        EXPECT_NE(p->oop(), Seat::Bu) << key;
    }
}

TEST(PotTypes, Texts) {
    struct Case {
        PotType pot;
        uint8_t value;
        std::string stored, display;
    };
    const std::vector<Case> cases = {{PotType::Srp, 0, "srp", "SRP"},
                                     {PotType::ThreeBet, 1, "3bp", "3BP"},
                                     {PotType::FourBet, 2, "4bp", "4BP"},
                                     {PotType::FiveBet, 3, "5bp", "5BP"}};
    for (const auto& c : cases) {
        // The numbers are fixed as well as the names, because pot_type_from_index turns a plain
        // number back into a pot type.
        EXPECT_EQ(uint8_t(c.pot), c.value);
        EXPECT_EQ(norvik::pot_type_text(c.pot), c.stored);
        EXPECT_EQ(norvik::pot_type_display(c.pot), c.display);
        EXPECT_EQ(norvik::parse_pot_type(c.stored), c.pot);
        EXPECT_EQ(norvik::pot_type_from_index(c.value), c.pot);
    }
    // Only the stored lower-case form is parsed; the display form is for output.
    EXPECT_EQ(norvik::parse_pot_type("SRP"), std::nullopt);
    EXPECT_EQ(norvik::parse_pot_type("6bp"), std::nullopt);
    // 4 is the first value past the last pot type.
    EXPECT_EQ(norvik::pot_type_from_index(4), std::nullopt);
}

TEST(RangeFiles, Names) {
    struct Case {
        PotType pot;
        std::string first, second;
        std::string first_file, second_file;
    };
    // The last raiser alternates with the pot type: first opens in Srp, second makes the 3bet,
    // first the 4bet, second the 5bet. The other seat gets the call file, named after the raise it
    // faces.
    const std::vector<Case> cases = {
        {PotType::Srp, "bu", "bb", "BU_RFI.txt", "BB_call_vs_BU_RFI.txt"},
        {PotType::ThreeBet, "sb", "bb", "SB_call_vs_BB_3bet.txt", "BB_3bet_vs_SB_RFI.txt"},
        {PotType::FourBet, "utg", "co", "UTG_4bet_vs_CO_3bet.txt", "CO_call_vs_UTG_4bet.txt"},
        {PotType::FiveBet, "mp", "co", "MP_call_vs_CO_5bet.txt", "CO_5bet_vs_MP_4bet.txt"},
    };
    for (const auto& c : cases) {
        // The last argument picks the player by the order in the key, 0 for first and 1 for
        // second, not by position.
        EXPECT_EQ(norvik::range_file_name(c.pot, c.first, c.second, 0), c.first_file);
        EXPECT_EQ(norvik::range_file_name(c.pot, c.first, c.second, 1), c.second_file);
    }
}

TEST(RangeFiles, PathsByOopSeat) {
    const std::filesystem::path root = "/data/ranges";
    struct Case {
        std::string key;
        PotType pot;
        std::string oop, ip;
        std::filesystem::path oop_path, ip_path;
    };
    // In "buvsbb" the button comes first in the key, yet bb has the lower index. The paths are
    // therefore swapped against the key: the BB call file is the oop path and BU_RFI.txt the ip
    // path. Folders use the lower-case code, file names the upper-case one.
    const std::vector<Case> cases = {
        {"buvsbb", PotType::Srp, "bb", "bu", root / "bb" / "BB_call_vs_BU_RFI.txt", root / "bu" / "BU_RFI.txt"},
        {"sbvsbb", PotType::ThreeBet, "sb", "bb", root / "sb" / "SB_call_vs_BB_3bet.txt",
         root / "bb" / "BB_3bet_vs_SB_RFI.txt"},
        {"utgvsmp", PotType::FourBet, "utg", "mp", root / "utg" / "UTG_4bet_vs_MP_3bet.txt",
         root / "mp" / "MP_call_vs_UTG_4bet.txt"},
    };
    for (const auto& c : cases) {
        auto got = norvik::preflop_range_files(root, c.pot, c.key);
        ASSERT_TRUE(got.ok()) << c.key;
        EXPECT_EQ(got->pair, c.key);
        EXPECT_EQ(got->oop_seat, c.oop) << c.key;
        EXPECT_EQ(got->ip_seat, c.ip) << c.key;
        EXPECT_EQ(got->oop_path, c.oop_path) << c.key;
        EXPECT_EQ(got->ip_path, c.ip_path) << c.key;
        EXPECT_EQ(got->pot_type, c.pot);
    }
    // Each of these fails in parsing the pair, and the message repeats the text as given. For an
    // empty key it ends right after the colon and blank.
    for (std::string bad : {"xyz", "bbvsbb", "BUvsBB", ""}) {
        auto got = norvik::preflop_range_files(root, PotType::Srp, bad);
        ASSERT_FALSE(got.ok()) << bad;
        EXPECT_EQ(got.error(), "invalid position pair: " + bad);
    }
}

}  // namespace
