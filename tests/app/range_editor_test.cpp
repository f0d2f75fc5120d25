/*
 * Checks the logic of the range editor: the 13 by 13 grid of hand classes, quick selections, range
 * text, folder listings and the library of saved ranges. Many of the tests change a Range of combo
 * weights by painting, selecting or parsing, then read it back as a cell average or a combo total.
 * A pair has 6 combos, a suited class 4 and an offsuit class 12, and the expected totals follow
 * from that. Tests that use the disk work in a folder made by temp_dir and remove it at the end.
 */
#include "src/app/range_editor.h"

#include "poker_eval/card.h"

#include <gtest/gtest.h>

#include "common/fs.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>

using namespace norvik;
namespace fs = std::filesystem;

namespace {
// Only for text the test knows to be valid, since the result is unwrapped without a check.
Range parsed(std::string_view t) { return parse_range(t).value(); }

fs::path temp_dir(const char* name) {
    // The process id keeps test runs in parallel apart. The folder is emptied first in case an
    // earlier run with the same id stopped before its cleanup.
    fs::path d = fs::temp_directory_path() / fmt::format("norvik_range_editor_{}_{}", name, ::getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}
// The stream is a temporary, so the file is written and closed by the end of the statement and the
// next line can list it.
void touch(const fs::path& p) { std::ofstream(p) << "AA"; }
std::vector<std::string> names(const std::vector<fs::path>& ps) {
    std::vector<std::string> out;
    for (auto& p : ps) out.push_back(p.filename().string());
    return out;
}
}  // namespace

TEST(RangeEditorGrid, CellSummaryCountsAndPaint) {
    Range r;
    // Row 0 is the ace and column 1 the king. Above the diagonal a class is suited, so this is AKs
    // with 4 combos, and the mirrored cell 1, 0 is AKo with 12.
    auto aks = poker_eval::class_combos(0, 1);
    r[aks[0]] = r[aks[1]] = 1;
    CellSummary s = cell_summary(r, 0, 1);
    // Two of four combos at weight 1 average 2 / 4 = 0.5.
    EXPECT_FLOAT_EQ(s.avg, 0.5f);
    EXPECT_EQ(s.in_range, 2);
    EXPECT_EQ(s.combos, 4);
    paint_class(r, 0, 0, 2.0f);  // clamped
    EXPECT_FLOAT_EQ(cell_summary(r, 0, 0).avg, 1.0f);
    // Comparisons with NaN are false, so a plain clamp can let it through. It has to end up as
    // weight 0.
    paint_class(r, 0, 0, std::nanf(""));
    EXPECT_FLOAT_EQ(cell_summary(r, 0, 0).avg, 0.0f);
    EXPECT_EQ(cell_summary(r, 1, 0).combos, 12);
}

TEST(RangeEditorGrid, GeometryClampsAndGapsBelongToNoCell) {
    // Twelve gaps of 3 take 36 of the width and the 13 columns share the rest: 686 - 36 = 650, and
    // 650 / 13 = 50. Narrow widths and NaN give the smallest cell, 36 by 32, and very wide ones
    // stop at 64 by 52.
    struct Case {
        float width, cw, ch;
    } cases[] = {{0, 36, 32}, {36 + 13 * 50, 50, 41}, {5000, 64, 52}, {std::nanf(""), 36, 32}};
    for (auto c : cases) {
        auto g = grid_geometry(c.width);
        EXPECT_FLOAT_EQ(g.cw, c.cw) << c.width;
        EXPECT_FLOAT_EQ(g.ch, c.ch) << c.width;
    }
    // With gaps of 3, cells of 40 by 32 start every 43 across and 35 down. The far edge belongs to
    // the cell, so 40, 32 is still cell 0, 0, while x = 41.5 falls into the gap before 43. The
    // last column ends at 12 * 43 + 40 = 556, so 560 hits nothing.
    GridGeometry g{40, 32};
    using Cell = std::optional<std::pair<int, int>>;
    struct Hit {
        float x, y;
        Cell cell;
    } hits[] = {{0, 0, std::pair{0, 0}},           {40, 32, std::pair{0, 0}},  {41.5f, 10, std::nullopt},
                {43, 35, std::pair{1, 1}},         {-1, 5, std::nullopt},      {12 * 43 + 40, 12 * 35 + 32, std::pair{12, 12}},
                {13 * 43 + 1, 5, std::nullopt}};
    for (auto h : hits) EXPECT_EQ(cell_at(h.x, h.y, g), h.cell) << h.x << "," << h.y;
}

TEST(RangeEditorGrid, PaintStepOnlyWhenThePointerIsFree) {
    // The cell starts at 0.5. The primary button paints the brush weight 0.25 and the secondary
    // one erases to 0. With no button down, or with free false, the cell keeps its 0.5.
    struct Case {
        bool primary, secondary, free;
        float expect;
    } cases[] = {{true, false, true, 0.25f}, {false, true, true, 0.0f}, {true, false, false, 0.5f}, {false, false, true, 0.5f}};
    for (auto c : cases) {
        Range r;
        paint_class(r, 0, 2, 0.5f);
        paint_step(r, {std::pair{0, 2}, c.primary, c.secondary, c.free}, 0.25f);
        EXPECT_FLOAT_EQ(cell_summary(r, 0, 2).avg, c.expect);
    }
}

TEST(RangeEditorGrid, FillAndTextColours) {
    using ui::Rgba;
    EXPECT_EQ(cell_fill(ClassKind::Pair, 1, true, false), (Rgba{107, 74, 142}));
    EXPECT_EQ(cell_fill(ClassKind::Suited, 1, true, false), (Rgba{47, 122, 82}));
    EXPECT_EQ(cell_fill(ClassKind::Offsuit, 0, true, false), (Rgba{26, 29, 36}));
    EXPECT_EQ(cell_fill(ClassKind::Pair, 1, false, false), (Rgba{109, 63, 217}));
    EXPECT_EQ(cell_fill(ClassKind::Pair, 1, false, true), (Rgba{212, 255, 58}));
    // Halfway between the empty colour 26, 29, 36 and the full suited colour 47, 122, 82 lies
    // 36.5, 75.5, 59. The fractions are cut off, not rounded, which gives 36, 75, 59.
    EXPECT_EQ(cell_fill(ClassKind::Suited, 0.5f, true, false), (Rgba{36, 75, 59}));
    EXPECT_EQ(cell_text_colors({107, 74, 142}, 1).label, (Rgba{255, 255, 255}));
    // On the same white fill, weight 0.05 still gets the fainter text and 0.06 the darker one, so
    // the switch lies between them.
    EXPECT_EQ(cell_text_colors({255, 255, 255}, 0.05f).label, (Rgba{43, 43, 43}));
    EXPECT_EQ(cell_text_colors({255, 255, 255}, 0.05f).weight, (Rgba{61, 61, 61}));
    EXPECT_EQ(cell_text_colors({255, 255, 255}, 0.06f).label, (Rgba{17, 17, 17}));
    EXPECT_EQ(cell_text_colors({26, 29, 36}, 0).weight, (Rgba{150, 154, 165}));
}

TEST(RangeEditorSelect, GroupCountsAndPairsKeepOtherClasses) {
    Range r;
    paint_class(r, 0, 1, 0.5f);
    select_group(r, ClassGroup::Pairs);
    // Thirteen pairs of 6 combos make 78, and the 4 combos of AKs at weight 0.5 add 2.
    EXPECT_DOUBLE_EQ(combo_count(r), 78 + 2);
    EXPECT_FLOAT_EQ(cell_summary(r, 0, 1).avg, 0.5f);
    clear_range(r);
    struct Case {
        ClassGroup g;
        double total;
    } steps[] = {{ClassGroup::Pairs, 78}, {ClassGroup::Suited, 390}, {ClassGroup::Offsuit, 1326}};
    // The range is not cleared between steps, so the totals build up: 78, then 78 suited classes
    // of 4 add 312 for 390, then 78 offsuit classes of 12 add 936 for 1326.
    for (auto s : steps) {
        select_group(r, s.g);
        EXPECT_DOUBLE_EQ(combo_count(r), s.total);
    }
}

TEST(RangeEditorSelect, TopSharesSelectTheShareTheyName) {
    const auto& ranking = top_class_ranking();
    ASSERT_EQ(ranking.size(), 169u);
    // Together with the size check this shows that no class is missing or listed twice.
    EXPECT_EQ(std::set<std::string>(ranking.begin(), ranking.end()).size(), 169u);
    EXPECT_EQ(ranking[48], "22");
    struct Case {
        // The share is taken of the 169 classes, not of the 1326 combos: 10 percent is 16.9,
        // rounded to 17 classes, and 50 percent is 84.5, rounded up to 85. A combo total of -1
        // means that the total is not compared.
        double p;
        int classes;
        double combos;
    } cases[] = {{10, 17, 114}, {25, 42, -1}, {50, 85, -1}, {100, 169, 1326}, {0, 0, 0}};
    for (auto c : cases) {
        EXPECT_EQ(top_class_count(c.p), c.classes) << c.p;
        Range r;
        // Starting with a partial weight everywhere exposes a class that select_top leaves alone,
        // because its average would be neither 0 nor 1.
        r.weights.fill(0.3f);
        select_top(r, c.p);
        int full = 0;
        for (int row = 0; row < 13; ++row)
            for (int col = 0; col < 13; ++col) {
                float a = cell_summary(r, row, col).avg;
                EXPECT_TRUE(a == 0 || a == 1);
                full += a == 1;
            }
        EXPECT_EQ(full, c.classes) << c.p;
        if (c.combos >= 0) {
            EXPECT_DOUBLE_EQ(combo_count(r), c.combos) << c.p;
        }
    }
}

TEST(RangeEditorText, BrushChipTolerance) {
    // A difference of 0.005 still counts as the same weight, while 0.02 does not.
    EXPECT_TRUE(brush_chip_selected(0.755f, 0.75f));
    EXPECT_FALSE(brush_chip_selected(0.73f, 0.75f));
    EXPECT_TRUE(brush_chip_selected(1.0f, 1.0f));
}

TEST(RangeEditorText, LiveParsingAppliesOnlyTextThatParses) {
    struct Case {
        const char* text;
        bool applied;
        // A bare AK, as it stands on the way to AKs, does not parse, so the range keeps its 6 + 6
        // combos. Blank text is not applied either, so emptying the box in the middle of an edit
        // loses nothing.
        double combos;  // after the edit, from a range of AA and KK
    } cases[] = {{"AA, KK", true, 12}, {"AA, KK, AK", false, 12}, {"", false, 12}, {"  \n", false, 12}, {"QQ", true, 6}};
    for (auto c : cases) {
        Range r = parsed("AA, KK");
        // Starts with a message so that the test can tell an error that was cleared from one left
        // untouched.
        std::optional<std::string> err = "old";
        EXPECT_EQ(apply_range_text_live(c.text, r, err), c.applied) << c.text;
        EXPECT_DOUBLE_EQ(combo_count(r), c.combos) << c.text;
        EXPECT_EQ(err.has_value(), !c.applied) << c.text;  // silent: the old message stays
    }
    Range r = parsed("AA");
    std::optional<std::string> err;
    EXPECT_FALSE(apply_range_text_parse("AKx", r, err));
    ASSERT_TRUE(err);
    EXPECT_DOUBLE_EQ(combo_count(r), 6);
    // Unlike live parsing, the explicit parse takes empty text as an empty range, and it also
    // clears the error set by the failed attempt above.
    EXPECT_TRUE(apply_range_text_parse("", r, err));
    EXPECT_FALSE(err);
    EXPECT_DOUBLE_EQ(combo_count(r), 0);
}

TEST(RangeEditorImport, ReplaceAndMergeKeepTheMaximum) {
    std::optional<std::string> err;
    // Merging compares weights combo by combo: AA goes from 0.25 to 0.5, and QQ, absent from the
    // text, keeps 1. In the next case AA already has 1, so 0.5 does not lower it.
    Range r = parsed("AA:0.25, QQ");
    EXPECT_TRUE(import_merge("AA:0.5", r, err));
    EXPECT_FLOAT_EQ(cell_summary(r, 0, 0).avg, 0.5f);
    EXPECT_FLOAT_EQ(cell_summary(r, 2, 2).avg, 1.0f);
    r = parsed("AA");
    EXPECT_TRUE(import_merge("AA:0.5", r, err));
    EXPECT_FLOAT_EQ(cell_summary(r, 0, 0).avg, 1.0f);
    EXPECT_TRUE(import_replace("KK", r, err));
    EXPECT_DOUBLE_EQ(combo_count(r), 6);
    EXPECT_FLOAT_EQ(cell_summary(r, 1, 1).avg, 1.0f);
    // Kept for comparison, as a failed import must leave the whole range as it was.
    Range before = r;
    EXPECT_FALSE(import_replace("AKx", r, err));
    EXPECT_FALSE(import_merge("AKx", r, err));
    EXPECT_TRUE(err);
    EXPECT_EQ(r, before);
}

TEST(RangeEditorFolders, ListingFiltersAndSorts) {
    fs::path d = temp_dir("list");
    // The extension is matched without regard to case. The name .txt is all stem and no extension,
    // so it is left out along with notes.md.
    for (const char* f : {"notes.md", "A.TXT", "b.range", ".txt", "c.Txt"}) touch(d / f);
    fs::create_directories(d / "zeta");
    fs::create_directories(d / "Alpha");
    auto l = list_range_folder(d);
    EXPECT_EQ(names(l.files), (std::vector<std::string>{"A.TXT", "b.range", "c.Txt"}));
    EXPECT_EQ(names(l.folders), (std::vector<std::string>{"Alpha", "zeta"}));
    EXPECT_TRUE(list_range_folder(d / "zeta").files.empty());
    // A folder that does not exist gives an empty listing, not an error.
    EXPECT_TRUE(list_range_folder(d / "missing").folders.empty());
    struct Name {
        const char* n;
        bool ok;
    } cases[] = {{"a.txt", true}, {"a.RANGE", true}, {".txt", false}, {"a.txt.bak", false}, {"txt", false}, {"a..txt", true}};
    for (auto c : cases) EXPECT_EQ(is_range_file_name(c.n), c.ok) << c.n;
    fs::remove_all(d);
}

TEST(RangeEditorFolders, RelativePathsUseSlashAndCompareByComponents) {
    EXPECT_EQ(relative_range_path("/r/utg/UTG_RFI.txt", "/r"), "utg/UTG_RFI.txt");
    EXPECT_EQ(relative_range_path("/r/utg/UTG_RFI.txt", "/r/"), "utg/UTG_RFI.txt");
    // A path outside the root comes back unchanged.
    EXPECT_EQ(relative_range_path("/other/x.txt", "/r"), "/other/x.txt");
    // Comparing by components makes the doubled slash harmless, but case still counts, and a
    // relative path never equals an absolute one.
    EXPECT_TRUE(same_range_path("utg/UTG_RFI.txt", "utg//UTG_RFI.txt"));
    EXPECT_FALSE(same_range_path("utg/UTG_RFI.txt", "UTG/UTG_RFI.txt"));
    EXPECT_FALSE(same_range_path("utg/UTG_RFI.txt", "/r/utg/UTG_RFI.txt"));
    EXPECT_EQ(range_file_stem("utg/UTG_RFI.txt"), "UTG_RFI");
}

TEST(RangeEditorFolders, CacheRereadsAtMostOnceASecond) {
    fs::path d = temp_dir("cache");
    FolderTreeCache cache;
    EXPECT_TRUE(cache.get(d, 10.0).files.empty());
    touch(d / "a.txt");
    // The folder was read at 10.0, so at 10.5 the old listing is served although a file has
    // appeared. At 11.0 a full second has passed and the folder is read again.
    EXPECT_TRUE(cache.get(d, 10.5).files.empty());
    EXPECT_EQ(cache.get(d, 11.0).files.size(), 1u);
    fs::remove(d / "a.txt");
    // Clearing forces a new read at 11.1, only 0.1 seconds after the last one.
    cache.clear();
    EXPECT_TRUE(cache.get(d, 11.1).files.empty());
    fs::remove_all(d);
}

TEST(RangeEditorFolders, LoadingAFileGivesTheRangeOrTheImportMessage) {
    fs::path d = temp_dir("load");
    std::ofstream(d / "good.txt") << "AA, KK";
    std::ofstream(d / "bad.txt") << "AKx";
    auto good = load_range_file(d / "good.txt");
    ASSERT_TRUE(good.range);
    EXPECT_DOUBLE_EQ(combo_count(*good.range), 12);
    auto bad = load_range_file(d / "bad.txt");
    EXPECT_FALSE(bad.range);
    // The text that failed comes back with the error, so it can be shown for editing.
    EXPECT_EQ(bad.text, "AKx");
    EXPECT_EQ(bad.error.rfind("Parse failed: ", 0), 0u);
    EXPECT_NE(bad.error.find(". Edit and retry."), std::string::npos);
    fs::remove_all(d);
}

TEST(RangeEditorLibrary, ScenarioAndFileNames) {
    // Seats 0 to 5 are UTG, MP, CO, BU, SB and BB. The lower seat is the opener in whichever order
    // the two are given, as the first two rows show. The raises alternate: the opener makes the
    // 4-bet, the other seat the 3-bet and the 5-bet. The flag picks whose range it is: for a 4-bet
    // pot with seats 1 and 2, true gives MP's 4-bet range and false CO's call. The folder is that
    // player's seat in lower case.
    struct Case {
        PotType pot;
        uint8_t s0, s1;
        bool opener;
        const char* scenario;
        const char* path;
    } cases[] = {
        {PotType::ThreeBet, 3, 4, true, "BU's call range (vs SB's 3-bet)", "bu/BU_call_vs_SB_3bet.txt"},
        {PotType::ThreeBet, 4, 3, true, "BU's call range (vs SB's 3-bet)", "bu/BU_call_vs_SB_3bet.txt"},
        {PotType::ThreeBet, 3, 4, false, "SB's 3-bet range (vs BU's open)", "sb/SB_3bet_vs_BU_RFI.txt"},
        {PotType::Srp, 0, 5, false, "BB's call range (vs UTG's open)", "bb/BB_call_vs_UTG_RFI.txt"},
        {PotType::Srp, 2, 3, true, "CO's RFI range", "co/CO_RFI.txt"},
        {PotType::FourBet, 1, 2, true, "MP's 4-bet range (vs CO's 3-bet)", "mp/MP_4bet_vs_CO_3bet.txt"},
        {PotType::FourBet, 1, 2, false, "CO's call range (vs MP's 4-bet)", "co/CO_call_vs_MP_4bet.txt"},
        {PotType::FiveBet, 4, 5, true, "SB's call range (vs BB's 5-bet)", "sb/SB_call_vs_BB_5bet.txt"},
        {PotType::FiveBet, 4, 5, false, "BB's 5-bet range (vs SB's 4-bet)", "bb/BB_5bet_vs_SB_4bet.txt"},
    };
    for (auto c : cases) {
        LibraryChoice ch{c.pot, {c.s0, c.s1}, c.opener};
        EXPECT_TRUE(library_seats_valid(ch));
        EXPECT_EQ(library_scenario_text(ch), c.scenario);
        EXPECT_EQ(library_relative_path(ch), c.path);
    }
    EXPECT_FALSE(library_seats_valid({PotType::Srp, {2, 2}, true}));
}

TEST(RangeEditorLibrary, SaveWritesUnderTheHeroSeatAndReportsFailures) {
    fs::path d = temp_dir("save");
    Range r = parsed("AA, AKs:0.5");
    // The default choice is a 3-bet pot, BU against SB, seen from the opener, which gives the path
    // expected below.
    auto st = save_to_library(d, LibraryChoice{}, r);
    EXPECT_TRUE(st.ok);
    EXPECT_EQ(st.message, "Saved bu/BU_call_vs_SB_3bet.txt");
    EXPECT_EQ(parsed(read_file(d / "bu" / "BU_call_vs_SB_3bet.txt").value()), r);
    // A plain file in the way makes creating the folder fail even for a user whom permissions
    // would not stop.
    touch(d / "sb");  // the seat folder exists as a file
    auto bad = save_to_library(d, LibraryChoice{PotType::ThreeBet, {3, 4}, false}, r);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.message.rfind("Save failed: ", 0), 0u);
    fs::remove_all(d);
}
