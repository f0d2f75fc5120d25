/*
 * Plays mouse, wheel and key input against the range editor, its Import range window and the menu
 * entries that load files, then checks the weights, files and messages left behind. EditorHarness
 * opens the editor and draws it, so its cells and buttons can be found before the first click.
 * Player 0 is OOP and player 1 is IP; each has an own weight array in the app, which the tests
 * turn back into a range to count combos. Tests that touch the disk work in a temporary folder and
 * remove it at the end.
 */
#include "tests/ui/harness.h"

#include "common/fs.h"
#include "poker_eval/card.h"
#include "src/app/range_editor.h"
#include "src/spot/bet_sizing.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>

using namespace norvik;
using namespace norvik::ui;
namespace fs = std::filesystem;

namespace {

constexpr int kEsc = 256, kDel = 261;

struct EditorHarness : Harness {
    EditorHarness() {
        // The base constructor has already created the ImGui context, so its settings can be
        // changed here.
        ImGuiIO& io = ImGui::GetIO();
        io.KeyMap[ImGuiKey_Escape] = kEsc;
        io.KeyMap[ImGuiKey_Delete] = kDel;
        // ImGui's text fields look up select-all through this mapping, so Ctrl+A would do nothing
        // in them without it.
        io.KeyMap[ImGuiKey_A] = 'A';
        app.range_editor_open = true;
        frames(2);
    }
    Range range(uint8_t p = 0) { return range_from_weights(p == 0 ? app.oop_range : app.ip_range); }
    // Searches the 13 × 13 grid for the class by name and averages its weights. An unknown name
    // gives -1, which no real weight can equal, so a misspelt class fails its check.
    float avg(const char* cls, uint8_t p = 0) {
        for (int r = 0; r < 13; ++r)
            for (int c = 0; c < 13; ++c)
                if (poker_eval::class_name(r, c) == cls) return cell_summary(range(p), r, c).avg;
        return -1;
    }
    // Writes the weights straight into the app without going through the editor; the text must
    // parse, as the result is unwrapped unchecked.
    void set(std::string_view text, uint8_t p = 0) { store_weights(parse_range(text).value(), p == 0 ? app.oop_range : app.ip_range); }
    ImVec2 centre(const char* label) {
        const ProbeItem* it = probe().find(label);
        // EXPECT rather than ASSERT, since the function returns a value; a missing label is
        // reported and the origin is returned.
        EXPECT_NE(it, nullptr) << label;
        return it ? ImVec2((it->rect[0] + it->rect[2]) / 2, (it->rect[1] + it->rect[3]) / 2) : ImVec2(0, 0);
    }
    // The window drawn last (Import range) records its items last.
    void click_last(std::string_view label) {
        const ProbeItem* last = nullptr;
        for (const auto& it : probe().items())
            if (it.label == label) last = &it;
        ASSERT_NE(last, nullptr) << label;
        click_at((last->rect[0] + last->rect[2]) / 2, (last->rect[1] + last->rect[3]) / 2);
    }
    void wheel_over(const char* label, float v) {
        ImGui::GetIO().MousePos = centre(label);
        // ImGui clears the wheel value at the end of each frame, so the scroll is applied once;
        // the second frame records the items at their new places.
        ImGui::GetIO().MouseWheel = v;
        frames(2);
    }
    void type(std::string_view text) {
        // One byte per frame, so the text must be ASCII. The editor sees every half-typed state,
        // as it would with a person typing.
        for (char c : text) {
            ImGui::GetIO().AddInputCharacter(unsigned(c));
            frame();
        }
    }
};

fs::path temp_dir(const char* name) {
    // The process id keeps parallel runs apart, and removing the folder first clears what an
    // aborted run may have left.
    fs::path d = fs::temp_directory_path() / fmt::format("norvik_editor_panel_{}_{}", name, ::getpid());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

}  // namespace

TEST(RangeEditorPanel, DragPaintsExactlyTheCellsCrossedAtTheBrushWeight) {
    EditorHarness h;
    h.click("0.25");
    ImGuiIO& io = ImGui::GetIO();
    // The pointer rests on the first cell for a frame before the button goes down, so the stroke
    // starts there.
    io.MousePos = h.centre("cell AKs");
    h.frame();
    io.MouseDown[0] = true;
    for (const char* c : {"cell AKs", "cell AQs", "cell AJs"}) {
        io.MousePos = h.centre(c);
        h.frame();
    }
    io.MouseDown[0] = false;
    h.frames(2);
    for (const char* c : {"AKs", "AQs", "AJs"}) EXPECT_FLOAT_EQ(h.avg(c), 0.25f) << c;
    // A suited class has 4 combos, so three classes at 0.25 count as 3. Clearing one of them below
    // leaves 2.
    EXPECT_DOUBLE_EQ(combo_count(h.range()), 3 * 4 * 0.25);
    // The secondary button clears what it crosses.
    io.MousePos = h.centre("cell AQs");
    io.MouseDown[1] = true;
    h.frame();
    io.MouseDown[1] = false;
    h.frames(2);
    EXPECT_FLOAT_EQ(h.avg("AQs"), 0.0f);
    EXPECT_DOUBLE_EQ(combo_count(h.range()), 2);
}

TEST(RangeEditorPanel, BlankRangeTextKeepsTheRangeAndParseEmptiesIt) {
    EditorHarness h;
    h.click("range text");
    h.type("AA, KK");
    EXPECT_DOUBLE_EQ(combo_count(h.range()), 12);
    h.type(", AK");  // does not parse yet: silent, kept
    EXPECT_DOUBLE_EQ(combo_count(h.range()), 12);
    EXPECT_FALSE(h.app.range_editor.parse_dialog_error);
    // Selecting all and deleting empties the field, yet the 12 combos stay. Only the Parse button
    // takes blank text as an empty range.
    h.key('A', true);
    h.key(kDel, false);
    EXPECT_EQ(h.app.range_editor.parse_dialog_text, "");
    EXPECT_DOUBLE_EQ(combo_count(h.range()), 12);
    h.click("Parse");
    EXPECT_DOUBLE_EQ(combo_count(h.range()), 0);
    // Escape while typing closes the editor.
    h.click("range text");
    h.type("Q");
    h.key(kEsc, false);
    EXPECT_FALSE(h.app.range_editor_open);
}

TEST(RangeEditorPanel, ImportReplaceAndMerge) {
    EditorHarness h;
    h.set("AA:0.25, QQ");
    // The text and the open flag are set directly; the frames that follow draw the window so its
    // buttons can be clicked.
    h.app.range_editor.parse_dialog_text = "KK";
    h.app.import_range_open = true;
    h.frames(2);
    h.click("Replace");
    EXPECT_FALSE(h.app.import_range_open);
    // Only the 6 combos of KK remain: the old AA and QQ are gone, not mixed in.
    EXPECT_DOUBLE_EQ(combo_count(h.range()), 6);
    EXPECT_FLOAT_EQ(h.avg("KK"), 1.0f);
    h.set("AA:0.25, QQ");
    h.app.range_editor.parse_dialog_text = "AA:0.5";
    h.app.import_range_open = true;
    h.frames(2);
    h.click("Merge");
    // AA ends at the imported 0.5, not at the sum 0.75, and QQ, which the text doesn't mention,
    // keeps its full weight.
    EXPECT_FLOAT_EQ(h.avg("AA"), 0.5f);
    EXPECT_FLOAT_EQ(h.avg("QQ"), 1.0f);
}

TEST(RangeEditorPanel, ABadLibraryFileOpensImportAndSaveLandsInTheSeatFolder) {
    fs::path d = temp_dir("lib");
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the editor reads the folder.
    std::ofstream(d / "bad.txt") << "AKx";
    std::ofstream(d / "good.txt") << "AA, KK";
    EditorHarness h;
    h.app.settings.ranges_folder = d;
    h.frames(2);
    h.wheel_over("Parse", -40);  // the card column scrolls to its LIBRARY section
    h.click("file good.txt");
    EXPECT_DOUBLE_EQ(combo_count(h.range()), 12);
    ASSERT_TRUE(h.app.range_editor.range_files[0]);
    // The editor remembers the file by its path relative to the library folder, not by the full
    // path.
    EXPECT_EQ(h.app.range_editor.range_files[0]->generic_string(), "good.txt");
    h.click("file bad.txt");
    EXPECT_TRUE(h.app.import_range_open);
    EXPECT_EQ(h.app.range_editor.parse_dialog_text, "AKx");
    auto err = h.app.range_editor.parse_dialog_error.value_or("");
    EXPECT_EQ(err.rfind("Parse failed: ", 0), 0u) << err;
    EXPECT_NE(err.find(". Edit and retry."), std::string::npos) << err;
    EXPECT_DOUBLE_EQ(combo_count(h.range()), 12);  // nothing lost
    // The editor has a Cancel of its own, so the one recorded last is picked to close only the
    // import window.
    h.click_last("Cancel");
    EXPECT_FALSE(h.app.import_range_open);
    h.wheel_over("Parse", 40);
    // The default choice saves the button's call-versus-3-bet range in its seat folder.
    h.click("Save to library");
    // Only the two text files were put in the folder, so saving has to create the seat's
    // sub-folder itself.
    fs::path saved = d / "bu" / "BU_call_vs_SB_3bet.txt";
    ASSERT_TRUE(fs::exists(saved));
    // Parsing the saved text must give back the same range, so the written form loses nothing.
    EXPECT_EQ(parse_range(read_file(saved).value()).value(), h.range());
    EXPECT_EQ(h.app.range_editor.library_save_status->message, "Saved bu/BU_call_vs_SB_3bet.txt");
    fs::remove_all(d);
}

TEST(RangeEditorPanel, RangeMenuOpensAFileIntoTheEditedPlayerOrIntoImportRange) {
    fs::path d = temp_dir("menu");
    std::ofstream(d / "good.range") << "QQ";
    std::ofstream(d / "bad.txt") << "AA, AKx";
    // Answers are used up in the order queued, one for each time a dialog opens.
    auto dialogs = std::make_shared<FakeFileDialogs>();
    dialogs->answer(std::optional<fs::path>{d / "good.range"});
    dialogs->answer(std::optional<fs::path>{d / "bad.txt"});
    dialogs->answer(std::optional<fs::path>{});  // cancelled
    AppOptions o = Harness::options();
    o.dialogs = dialogs;
    Harness h(std::move(o));
    // The menu loads into the player being edited, here IP. The OOP weights are filled with 0.25
    // to show that they stay untouched.
    h.app.range_editor.editing_player = 1;
    std::vector<float> oop(1326, 0.25f);
    h.app.oop_range = oop;
    h.frames(2);
    auto open_entry = [&] {
        if (!probe().find("New spot")) h.click("•••");
        const ProbeItem* it = probe().find("Range");
        ASSERT_NE(it, nullptr);
        ImGui::GetIO().MousePos = ImVec2((it->rect[0] + it->rect[2]) / 2, (it->rect[1] + it->rect[3]) / 2);
        h.frames(3);
        h.click("Open from file…");
    };
    open_entry();
    ASSERT_EQ(dialogs->requests().size(), 1u);
    EXPECT_EQ(dialogs->requests()[0].filters, (std::vector<FileFilter>{{"Range text", {"txt", "range"}}}));
    EXPECT_EQ(combo_count(range_from_weights(h.app.ip_range)), 6);
    EXPECT_EQ(h.app.oop_range, oop);
    open_entry();
    EXPECT_TRUE(h.app.import_range_open);
    EXPECT_EQ(h.app.range_editor.parse_dialog_player, 1);
    EXPECT_EQ(h.app.range_editor.parse_dialog_text, "AA, AKx");
    EXPECT_EQ(h.app.range_editor.parse_dialog_error.value_or("").rfind("Parse failed: ", 0), 0u);
    // The AA in the bad file is valid by itself, yet the count stays at the 6 combos of QQ: a text
    // with one bad part is not applied at all.
    EXPECT_EQ(combo_count(range_from_weights(h.app.ip_range)), 6);
    h.app.import_range_open = false;
    open_entry();
    EXPECT_EQ(combo_count(range_from_weights(h.app.ip_range)), 6);
    EXPECT_EQ(h.app.oop_range, oop);
    fs::remove_all(d);
}

TEST(RangeEditorPanel, BetSizingMenuAppliesAProfileFileAndRefusesABadOne) {
    fs::path d = temp_dir("profile");
    TreeConfig cfg{};
    cfg.flop_bets[0] = "50";
    // The good profile is written with the app's own save function, so the test also covers a full
    // round trip through the file.
    ASSERT_TRUE(save_profile(profile_from_config("Wide flop", cfg), d / "wide.json").ok());
    std::ofstream(d / "bad.json") << "{not json";
    auto dialogs = std::make_shared<FakeFileDialogs>();
    // The bad file comes first, so the checks after it compare against settings that no profile
    // has touched.
    dialogs->answer(std::optional<fs::path>{d / "bad.json"});
    dialogs->answer(std::optional<fs::path>{d / "wide.json"});
    AppOptions o = Harness::options();
    o.dialogs = dialogs;
    Harness h(std::move(o));
    h.frames(2);
    auto open_entry = [&] {
        if (!probe().find("New spot")) h.click("•••");
        const ProbeItem* it = probe().find("Bet sizing");
        ASSERT_NE(it, nullptr);
        ImGui::GetIO().MousePos = ImVec2((it->rect[0] + it->rect[2]) / 2, (it->rect[1] + it->rect[3]) / 2);
        h.frames(3);
        h.click("Open profile from file…");
    };
    TreeConfig before = h.app.tree_config;
    open_entry();
    EXPECT_EQ(h.app.profile_name, "no profile");
    EXPECT_EQ(h.app.tree_config.flop_bets, before.flop_bets);
    ASSERT_TRUE(h.app.status);
    EXPECT_EQ(h.app.status->kind, norvik::StatusKind::Error);
    open_entry();
    EXPECT_EQ(dialogs->requests()[1].filters, (std::vector<FileFilter>{{"JSON profile", {"json"}}}));
    EXPECT_EQ(h.app.profile_name, "Wide flop");
    EXPECT_EQ(h.app.tree_config.flop_bets[0], "50");
    fs::remove_all(d);
}

TEST(RangeEditorPanel, AClickInImportRangeOverTheGridPaintsNothing) {
    EditorHarness h;
    h.app.import_range_open = true;
    h.frames(2);
    ImVec2 at = h.centre("import text");
    // Looks for a grid cell under the point to be clicked; if the layout moved the field off the
    // grid, the test would otherwise pass without proving anything.
    bool over_cell = false;
    for (const auto& it : probe().items())
        if (it.label.rfind("cell ", 0) == 0 && at.x >= it.rect[0] && at.x <= it.rect[2] && at.y >= it.rect[1] && at.y <= it.rect[3])
            over_cell = true;
    ASSERT_TRUE(over_cell);  // the click below lands over a grid cell
    h.click("import text");
    h.click_last("import IP");
    // The OOP range starts empty, so a single painted cell would show here.
    EXPECT_EQ(combo_count(h.range()), 0);
    EXPECT_EQ(h.app.range_editor.parse_dialog_player, 1);
}

TEST(RangeEditorPanel, TheHeaderSwitchesThePlayerAndCancelKeepsThePaint) {
    EditorHarness h;
    h.click("IP");
    h.click("cell KK");
    EXPECT_FLOAT_EQ(h.avg("KK", 1), 1.0f);
    EXPECT_EQ(combo_count(h.range(0)), 0);
    // Painting writes the weights at once, so Cancel only closes the editor and undoes nothing.
    h.click("Cancel");
    EXPECT_FALSE(h.app.range_editor_open);
    EXPECT_FLOAT_EQ(h.avg("KK", 1), 1.0f);
    h.app.range_editor_open = true;
    h.frames(2);
    h.click("×");
    EXPECT_FALSE(h.app.range_editor_open);
}
