// The spot setup card in the headless harness: Pot, Stack, Rake % and Rake cap shown and
// typed with and without big blinds, the street blocks opening and closing, the bet-size
// editors' filter, normalisation, danger flag and hover texts, the profile picker and the
// Save bet sizing profile window, and values clamped where they enter, never when drawn.
#include "tests/ui/harness.h"

#include "src/spot/bet_size_text.h"
#include "src/spot/spot_limits.h"
#include "src/ui/spot_setup.h"
#include "src/ui/widgets/fields.h"
#include "tests/src/solve/solve_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

namespace fs = std::filesystem;
using namespace norvik;
using namespace norvik::ui;

namespace {

constexpr int kEnter = 257, kCtrlA = 'A';

struct SetupHarness : Harness {
    SetupHarness() {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyMap[ImGuiKey_Enter] = kEnter;
        io.KeyMap[ImGuiKey_A] = kCtrlA;
    }
    void type(std::string_view text) {
        for (char c : text) {
            ImGui::GetIO().AddInputCharacter(unsigned(c));
            frame();
        }
    }
    // Focus the field, replace its text, and leave it with Enter.
    void enter(const char* label, std::string_view text) {
        click(label);
        key(kCtrlA, true);
        type(text);
        key(kEnter, false);
        frames(2);
    }
    const ProbeItem* item(const char* label) { return probe().find(label); }
    // Scrolls the setup card so that `label` is inside the panel.
    void scroll_to(const char* label) {
        for (int i = 0; i < 20; ++i) {
            const ProbeItem* it = item(label);
            ASSERT_NE(it, nullptr) << label;
            if (it->rect[3] < 820 && it->rect[1] > 60) return;
            ImGui::GetIO().MousePos = ImVec2(640, 400);
            ImGui::GetIO().MouseWheel = it->rect[1] > 60 ? -2.0f : 2.0f;
            frames(2);
        }
    }
};

}  // namespace

TEST(SpotSetup, GameFieldsShowAndParseTables) {
    struct Show {
        bool bb;
        double v;
        const char* want;
    } shows[] = {{true, 1800, "18.00"}, {false, 1800, "1800"}, {true, 300, "3.00"}, {false, 300, "300"}};
    for (const auto& s : shows) EXPECT_EQ(amount_drag_formatter(s.bb, s.v), s.want);
    EXPECT_EQ(amount_drag_parser(true, " 20 "), 2000.0);
    EXPECT_EQ(amount_drag_parser(false, "20"), 20.0);
    EXPECT_EQ(amount_drag_parser(true, "2.5"), 250.0);
    EXPECT_FALSE(amount_drag_parser(true, "x"));
    EXPECT_EQ(format_rake_pct(0.05f), "5.00%");
    struct Rake {
        const char* text;
        std::optional<double> want;
    } rakes[] = {{"3", 0.03}, {"3%", 0.03}, {" 3 %% ", 0.03}, {"x", std::nullopt}, {"nan", std::nullopt}};
    for (const auto& r : rakes) {
        auto got = parse_rake_pct(r.text);
        ASSERT_EQ(got.has_value(), r.want.has_value()) << r.text;
        if (got) {
            EXPECT_NEAR(*got, *r.want, 1e-12) << r.text;
        }
    }
    EXPECT_EQ(format_one_decimal(75), "75");
    EXPECT_EQ(format_one_decimal(72.5), "72.5");
}

TEST(SpotSetup, TypingPotStackAndRakeStoresChipsAndClampsOnCommit) {
    struct Case {
        bool bb;
        const char* field;
        const char* typed;
        double want;
    } cases[] = {
        {true, "Pot", "20", 2000},       {false, "Pot", "20", 20},          {true, "Pot", "0", 1},
        {true, "Stack", "97.5", 9750},   {true, "Pot", "abc", 1800},        {true, "Rake %", "3%", 0.03},
        {true, "Rake %", "12", 0.1},     {true, "Rake cap", "2.5", 250},    {false, "Rake cap", "2.5", 2.5},
        {false, "Stack", "20000000", 1e7}, {true, "Target", "0.5%%", 0.5}, {true, "Target", "abc", 0.3},
        {true, "Iters", "3", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} bb={}", c.field, c.typed, c.bb));
        SetupHarness h;
        h.app.bb_display = c.bb;
        h.frames(2);
        h.enter(c.field, c.typed);
        const TreeConfig& t = h.app.tree_config;
        std::string f = c.field;
        double got = f == "Pot"      ? t.starting_pot
                     : f == "Stack"  ? t.effective_stack
                     : f == "Rake %" ? t.rake_rate
                     : f == "Target" ? t.target_exploit_pct
                     : f == "Iters"  ? t.max_iterations
                                     : t.rake_cap;
        EXPECT_NEAR(got, c.want, 1e-6);
    }
}

TEST(SpotSetup, StreetBlocksOpenAndCloseInTheClickedFrame) {
    SetupHarness h;
    h.frames(2);
    for (const char* l : {"Flop Bet OOP", "Turn Raise IP", "River Bet IP"}) EXPECT_NE(h.item(l), nullptr) << l;
    h.click("Flop block");
    EXPECT_EQ(h.item("Flop Bet OOP"), nullptr);
    EXPECT_EQ(h.item("Flop Raise IP"), nullptr);
    EXPECT_NE(h.item("Turn Bet OOP"), nullptr);  // the others stay open
    h.click("Flop block");
    EXPECT_NE(h.item("Flop Bet OOP"), nullptr);
    h.scroll_to("Tree options block");
    EXPECT_NE(h.item("Turn donk"), nullptr);
    h.click("Tree options block");
    EXPECT_EQ(h.item("Turn donk"), nullptr);
    EXPECT_EQ(h.item("Max raises"), nullptr);
}

TEST(SpotSetup, BetSizeEditorFiltersNormalisesAndExplainsOnHover) {
    SetupHarness h;
    auto& oop = h.app.tree_config.flop_bets[0];
    oop = "";
    h.frames(2);
    EXPECT_EQ(h.item("Flop Bet OOP")->hover, "Solves: no sizes (check / call only)\n% of pot, comma-separated, e.g. 33,75.");
    h.click("Flop Bet OOP");
    h.type("33 / 75");  // the slash is dropped, blanks become commas
    EXPECT_EQ(oop, "33,,75");
    EXPECT_EQ(h.item("Flop Bet OOP")->hover,
              "Some entries can't be read and will be ignored (decimals, 0, empty gaps).\nSolves: 33%, 75%\nUse whole "
              "percentages separated by commas, e.g. 33,75.");
    h.key(kEnter, false);
    h.frames(2);
    EXPECT_EQ(oop, "33,,75");  // never rewritten while something cannot be read
    h.enter("Flop Bet OOP", "+50%,075,");
    EXPECT_EQ(oop, "50,75");   // normalised once focus left
    EXPECT_EQ(h.item("Flop Bet OOP")->hover, "Solves: 50%, 75%\n% of pot, comma-separated, e.g. 33,75.");
    h.enter("Flop Raise IP", "60;100");
    EXPECT_EQ(h.app.tree_config.flop_raises[1], "60,100");
}

TEST(SpotSetup, AnEmptyRaiseListSaysWhatTheTreeBuildsAtTheRaiseCap) {
    // The tree forces the raise that reaches the cap all-in, also without raise sizes; with
    // no cap (0) or the option off an empty list builds no raise. Bet lists never change.
    const std::string check_call = "Solves: no sizes (check / call only)\n% of pot, comma-separated, e.g. 33,75.";
    const std::string all_in = "Solves: all-in only (the street's last allowed raise)\n% of pot, comma-separated, e.g. 33,75.";
    struct Case {
        bool last_raise_all_in;
        uint32_t max_raises;
        std::string raise_hover;
    } cases[] = {{true, 2, all_in}, {true, 1, all_in}, {true, 0, check_call}, {false, 2, check_call}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("last raise all-in {} cap {}", c.last_raise_all_in, c.max_raises));
        SetupHarness h;
        TreeConfig& t = h.app.tree_config;
        t.flop_bets[0] = t.flop_raises[1] = t.river_raises[0] = "";
        t.last_raise_is_all_in = c.last_raise_all_in, t.max_raises_per_street = c.max_raises;
        h.frames(2);
        EXPECT_EQ(h.item("Flop Raise IP")->hover, c.raise_hover);
        EXPECT_EQ(h.item("River Raise OOP")->hover, c.raise_hover);
        EXPECT_EQ(h.item("Flop Bet OOP")->hover, check_call);
        EXPECT_EQ(h.item("Flop Raise OOP")->hover, "Solves: " + bet_size_summary(t.flop_raises[0]) +
                                                      "\n% of pot, comma-separated, e.g. 33,75.");
    }
}

TEST(SpotSetup, ValuesAreClampedWhereTheyEnterNeverWhenABlockIsDrawn) {
    SetupHarness h;
    // A value that bypassed every entry point stays as it is while the blocks are drawn:
    // what the solver gets never depends on which blocks are open.
    h.app.tree_config.auto_all_in_threshold = 30;
    h.app.tree_config.max_raises_per_street = 25;
    h.frames(2);
    h.scroll_to("Tree options block");
    h.frames(2);
    EXPECT_EQ(h.app.tree_config.auto_all_in_threshold, 30.0f);
    EXPECT_EQ(h.app.tree_config.max_raises_per_street, 25u);
    // An opened solution is clamped as it arrives, with Tree options closed.
    h.click("Tree options block");
    EXPECT_EQ(h.item("All-in at"), nullptr);
    OpenedSolution o{norvik::testing::solve_small_spot(norvik::testing::small_solver_input(3)), SolutionMeta{}};
    o.meta.config.auto_all_in_threshold = 20, o.meta.config.max_raises_per_street = 40, o.meta.config.rake_rate = 0.3f;
    o.meta.config.max_iterations = 5;
    o.meta.oop_range = o.meta.ip_range = "AA";
    SolutionOpenResult r{h.app.open_generation, "x.nrx", std::move(o), ""};
    h.app.apply_opened_solution(std::move(r), h.now);
    const TreeConfig& c = h.app.tree_config;
    EXPECT_EQ(c.auto_all_in_threshold, 50.0f);
    EXPECT_EQ(c.max_raises_per_street, 20u);
    EXPECT_EQ(c.rake_rate, 0.1f);
    EXPECT_EQ(c.max_iterations, 10u);
    const TreeConfig closed = c;
    h.click("Tree options block");  // open again: drawing it changes nothing
    h.frames(3);
    EXPECT_EQ(h.app.tree_config, closed);
}

TEST(SpotSetup, ProfilePickerListsTheLibraryAndTheSaveWindowWritesIntoIt) {
    fs::path d = fs::temp_directory_path() / fmt::format("norvik_setup_profiles_{}", ::getpid());
    fs::remove_all(d);
    BetSizingProfile p;
    p.name = "small";
    p.flop_bets = {"25", "25"}, p.turn_bets = {"50", "50"}, p.river_bets = {"75", "75"};
    ASSERT_TRUE(save_profile(p, d / "srp" / "small.json").ok());
    SetupHarness h;
    h.app.settings.profiles_folder = d;
    h.frames(2);
    h.scroll_to("profile picker");
    h.click("profile picker");
    h.frames(2);
    ASSERT_NE(h.item("profile srp/small.json"), nullptr);
    h.click("profile srp/small.json");
    EXPECT_EQ(h.app.profile_name, "small");
    EXPECT_EQ(h.app.tree_config.flop_bets, p.flop_bets);
    // "Save…" opens the window on that name; a refused name keeps it open with the reason.
    h.click("Save…");
    ASSERT_TRUE(h.app.save_profile_open);
    EXPECT_EQ(h.app.save_profile_name, "small");
    h.app.save_profile_name = ".hidden";
    h.frames(2);
    h.click("Save to library");
    EXPECT_TRUE(h.app.save_profile_open);
    EXPECT_TRUE(h.app.save_profile_error);
    h.app.save_profile_name = "my sizes";
    h.frames(2);
    h.click("Save to library");
    EXPECT_FALSE(h.app.save_profile_open);
    EXPECT_TRUE(fs::exists(d / "my_sizes.json"));
    EXPECT_EQ(h.app.profile_name, "my_sizes");
    // Without a folder "Save to library" is disabled and says why.
    h.app.settings.profiles_folder.reset();
    h.app.open_save_profile_window();
    h.frames(2);
    const ProbeItem* lib = h.item("Save to library");
    ASSERT_NE(lib, nullptr);
    EXPECT_FALSE(lib->enabled);
    EXPECT_FALSE(lib->hover.empty());
    fs::remove_all(d);
}
