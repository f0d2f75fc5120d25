// The shared widgets' pure rules (formatters, colour sets, the numeric field's edit buffer,
// path shortening, the sort cycle, card colours, overlay figures) and, through the headless
// harness, the widgets as a person clicks them.
#include "tests/ui/harness.h"

#include "src/app/overlay_state.h"
#include "src/ui/overlay.h"
#include "src/ui/top_bar.h"
#include "src/ui/widgets/cards.h"
#include "src/ui/widgets/fields.h"
#include "src/ui/widgets/folder_row.h"
#include "src/ui/widgets/format.h"
#include "src/ui/widgets/labels.h"
#include "src/ui/brand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace norvik;
using namespace norvik::ui;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sets the two global palette flags for one scope and puts the previous values back at its end,
// also when an ASSERT leaves the test early. exchange hands back the old value as it stores the
// new one. Nested instances must end in reverse order, as locals do, or an outer value is lost.
struct PaletteFlags {
    PaletteFlags(bool dark, bool bar) : d(DARK_MODE.exchange(dark)), b(ON_ACCENT_BAR.exchange(bar)) {}
    ~PaletteFlags() { DARK_MODE = d, ON_ACCENT_BAR = b; }
    bool d, b;
};

// Fills just the kind, the amount and the player, and leaves the other fields of the edge at their
// defaults. The player defaults to Oop, so the tests below name it where it is Ip.
gto::ActionEdge edge(gto::ActionKind::Tag k, int32_t amount, gto::Player p = gto::Player::Oop) {
    gto::ActionEdge e;
    e.kind.tag = k;
    e.amount = amount;
    e.player = p;
    return e;
}
}  // namespace

TEST(Format, AmountsThousandsAndLineSteps) {
    // With bb set, an amount counts hundredths of a big blind and trailing zeros are dropped:
    // 12340 gives 123.4 and 200 gives 2. INT32_MIN is there because its positive counterpart does
    // not fit in int32_t, so the sign cannot be split off by a plain negation in that type.
    struct Case {
        int32_t amount;
        bool bb;
        const char* want;
    } cases[] = {{250, false, "250"}, {-40, false, "-40"}, {123456, false, "123456"}, {250, true, "2.5"},
                 {200, true, "2"},    {5, true, "0.05"},   {0, true, "0"},          {1000, true, "10"},
                 {-50, true, "-0.5"}, {10000, true, "100"}, {12345, true, "123.45"}, {12340, true, "123.4"},
                 {INT32_MIN, true, "-21474836.48"}};
    for (const auto& c : cases) EXPECT_EQ(format_amount(c.amount, c.bb), c.want) << c.amount << " bb=" << c.bb;
    struct T {
        uint64_t n;
        const char* want;
    } th[] = {{1234567, "1,234,567"}, {1000, "1,000"}, {999, "999"}, {0, "0"}, {1000000, "1,000,000"}};
    for (const auto& c : th) EXPECT_EQ(format_thousands(c.n), c.want);
    // A step reads player, action, amount. A check has no amount to show, and without big blinds
    // the raise prints its raw 900.
    EXPECT_EQ(format_line_step(edge(gto::ActionKind::Bet, 250), true), "OOP BET 2.5");
    EXPECT_EQ(format_line_step(edge(gto::ActionKind::Check, 0, gto::Player::Ip), true), "IP CHECK");
    EXPECT_EQ(format_line_step(edge(gto::ActionKind::Raise, 900, gto::Player::Ip), false), "IP RAISE 900");
}

TEST(Format, FocusedActionPrefersExactThenNearestEarlierOnATie) {
    std::vector<gto::ActionEdge> node = {edge(gto::ActionKind::Check, 0), edge(gto::ActionKind::Bet, 250),
                                         edge(gto::ActionKind::Bet, 350), edge(gto::ActionKind::Bet, 350, gto::Player::Ip)};
    // Kind and player must both match before amounts are compared. A bet of 300 lies 50 from both
    // 250 and 350, so index 1 wins; 340 lies 10 from 350, so index 2 wins. The Ip bet of 350 skips
    // the equal Oop amount at index 2, and a raise of 350 matches no bet.
    struct Case {
        std::optional<gto::ActionEdge> focused;
        std::optional<size_t> want;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {edge(gto::ActionKind::Bet, 300), 1},          // tie: the earlier one
        {edge(gto::ActionKind::Bet, 340), 2},
        {edge(gto::ActionKind::Bet, 350, gto::Player::Ip), 3},
        {edge(gto::ActionKind::Check, 0), 0},
        {edge(gto::ActionKind::Check, 0, gto::Player::Ip), std::nullopt},
        {edge(gto::ActionKind::Raise, 350), std::nullopt},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(find_action_index(cases[i].focused, node), cases[i].want) << i;
    EXPECT_EQ(find_action_index(edge(gto::ActionKind::Check, 0), {}), std::nullopt);
}

TEST(Format, NonFiniteGuardLogsOncePerSiteAndFallsBack) {
    // The counter may already have been raised elsewhere in the same process, so the checks
    // compare against this starting value and not against zero.
    size_t before = non_finite_sites_logged();
    // The source location is written once in the loop body, so five calls report the same place
    // and add one to the count.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(guard_width(NAN, 300, std::source_location::current()), 300);  // one site
    EXPECT_EQ(non_finite_sites_logged(), before + 1);
    // A fallback of 0 or NaN is unusable as a width, so 640 stands in for it. These two calls sit
    // at two new sites and bring the count to three; the finite 120 below passes through without
    // its NaN fallback mattering or being logged.
    EXPECT_EQ(guard_width(INFINITY, 0), 640);
    EXPECT_EQ(guard_width(INFINITY, NAN), 640);
    EXPECT_EQ(guard_width(120, NAN), 120);
    EXPECT_EQ(non_finite_sites_logged(), before + 3);
    // Each axis is guarded separately: the NaN width becomes 0 while the finite height of 5
    // survives.
    EXPECT_EQ(guard_size(ImVec2(NAN, 5)).x, 0);
    EXPECT_EQ(guard_size(ImVec2(NAN, 5)).y, 5);
}

TEST(Widgets, ButtonColoursPerVariantInDarkLightAndOnTheBar) {
    // Expected values per variant. The loop compares a column just for the variants that use it,
    // so empty braces can be an expected value, as in the resting stroke of Primary, or a cell
    // that is not read, as in the fills of Danger.
    struct Case {
        ButtonVariant v;
        bool dark, bar;
        Rgba rest, hover, label;
        Stroke rest_stroke, pressed_stroke;
    } cases[] = {
        {ButtonVariant::Primary, true, true, {212, 161, 74}, {227, 179, 90}, palette::on_accent(), {}, {1, {227, 179, 90}}},
        {ButtonVariant::Primary, false, false, {109, 63, 217}, {91, 50, 200}, {}, {}, {1, {91, 50, 200}}},
        {ButtonVariant::Primary, false, true, {255, 74, 28}, {255, 106, 67}, {}, {}, {1, {255, 106, 67}}},
        {ButtonVariant::Ghost, false, false, {0, 0, 0, 0}, {}, {}, {}, {}},
        {ButtonVariant::Danger, false, true, {}, {}, {165, 46, 69}, {1, {95, 110, 232}}, {1, {196, 58, 82}}},
        {ButtonVariant::Danger, true, false, {}, {}, {232, 119, 140}, {1, {51, 56, 68}}, {1, {196, 58, 82}}},
        {ButtonVariant::Secondary, false, false, {}, {}, {}, {1, {189, 189, 189}}, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Must be in place before button_style runs, because the same variant resolves differently
        // under the flags: a light Primary rests at 109,63,217 off the bar and at 255,74,28 on it.
        // The old flags return at the end of each pass.
        PaletteFlags f(c.dark, c.bar);
        // The fills and strokes are indexed by state: 0 at rest, 1 hovered, 2 pressed.
        ButtonStyle s = button_style(c.v);
        SCOPED_TRACE(i);
        if (c.v == ButtonVariant::Primary) {
            EXPECT_EQ(s.fills[0], c.rest);
            EXPECT_EQ(s.fills[1], c.hover);
            EXPECT_EQ(s.fills[2], c.rest);  // pressed = rest
            EXPECT_EQ(s.strokes[0], c.rest_stroke);
            EXPECT_EQ(s.strokes[1], Stroke{});
            EXPECT_EQ(s.strokes[2], c.pressed_stroke);
        }
        if (c.v == ButtonVariant::Ghost) {
            EXPECT_EQ(s.fills[0], c.rest);
            EXPECT_EQ(s.fills[2], s.fills[1]);  // pressed keeps the hover fill
            EXPECT_EQ(s.strokes[2], Stroke{});
            EXPECT_EQ(s.label, palette::text_muted());
        }
        if (c.v == ButtonVariant::Danger) {
            EXPECT_EQ(s.label, c.label);
            EXPECT_EQ(s.strokes[0], c.rest_stroke);
            // Hovering shows the pressed red at alpha 160. The outer parentheses are needed
            // because the preprocessor would otherwise split the macro's arguments at the commas
            // inside the braces.
            EXPECT_EQ(s.strokes[1], (Stroke{1, {196, 58, 82, 160}}));
            EXPECT_EQ(s.strokes[2], c.pressed_stroke);
        }
        if (c.v == ButtonVariant::Secondary) {
            EXPECT_EQ(s.strokes[0], c.rest_stroke);
        }
    }
    PaletteFlags f(false, true);
    EXPECT_EQ(toggle_chip_style(false).fills[0], (Rgba{255, 255, 255}));  // surface, no bar value
    EXPECT_EQ(segment_style(false).strokes[0], Stroke{});
    EXPECT_EQ(button_style(ButtonVariant::Browse).label, palette::accent());
}

TEST(Fields, NumericEditBufferTypesLiveAndCommitsClamped) {
    auto parse = [](std::string_view t) { return parse_decimal(t); };
    // "1." while editing stores 1; leaving shows 1.00.
    float v = 5;
    std::optional<std::string> buf;
    // While editing, the typed text is kept in buf as it stands and the value follows it when it
    // parses. Keeping the text is what lets "1." stay on screen instead of being reformatted under
    // the cursor.
    numeric_edit_step(true, std::string("1."), buf, v, 0.0f, 100.0f, parse);
    EXPECT_EQ(v, 1.0f);
    EXPECT_EQ(buf, "1.");
    // Leaving the field commits what buf holds and then clears it. The text passed in this call
    // plays no part, so v stays 1.
    numeric_edit_step(false, std::string("ignored"), buf, v, 0.0f, 100.0f, parse);
    EXPECT_FALSE(buf);
    EXPECT_EQ(format_decimals(v, 2), "1.00");
    // 150 typed digit by digit into [0, 100]: 1, 15, stays 15, commits 100.
    v = 50;
    float seen[3];
    const char* typed[] = {"1", "15", "150"};
    // The comma ties the reading of v to the same loop body. At "150" the value is above the
    // maximum, so v stays at 15, but buf still holds the full text.
    for (int i = 0; i < 3; ++i) numeric_edit_step(true, std::string(typed[i]), buf, v, 0.0f, 100.0f, parse), seen[i] = v;
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[1], 15);
    EXPECT_EQ(seen[2], 15);
    // The commit parses the buffered "150" and clamps it to 100; committing the last live value
    // would have left 15.
    numeric_edit_step(false, std::string(), buf, v, 0.0f, 100.0f, parse);
    EXPECT_EQ(v, 100);
    // nan never reaches the value; inf commits the maximum; an emptied field keeps its value.
    struct Case {
        const char* text;
        float want;
    } commits[] = {{"nan", 7}, {"NaN", 7}, {"-nan", 7}, {"inf", 100}, {"-infinity", 0}, {"", 7}, {"1e400", 100}, {" 42 ", 42}};
    for (const auto& c : commits) {
        // Starting at 7, inside the range and away from both ends, tells the outcomes apart: 7
        // means the text was refused, 0 or 100 means it was clamped. "1e400" is too large for a
        // double and ends at 100 like "inf".
        float x = 7;
        std::optional<std::string> b;
        numeric_edit_step(true, std::string(c.text), b, x, 0.0f, 100.0f, parse);
        numeric_edit_step(false, std::string(), b, x, 0.0f, 100.0f, parse);
        EXPECT_EQ(x, c.want) << c.text;
        EXPECT_FALSE(std::isnan(x));
    }
}

TEST(Fields, ParsersAccessorsAndAmounts) {
    struct D {
        const char* text;
        std::optional<double> want;
    } ds[] = {{"2.5", 2.5}, {"+3", 3.0}, {"-1e2", -100.0}, {".5", 0.5}, {"1.", 1.0}, {"nan", std::nullopt},
              {"0x10", std::nullopt}, {"1,5", std::nullopt}, {"e5", std::nullopt}, {"inf", kInf}, {"", std::nullopt}};
    // Infinity parses on purpose, since the edit step clamps it to a bound, while NaN has no place
    // in a range and is refused. Hex, a decimal comma and an exponent without digits are refused
    // too.
    for (const auto& c : ds) EXPECT_EQ(parse_decimal(c.text), c.want) << c.text;
    struct U {
        const char* text;
        std::optional<uint32_t> want;
    } us[] = {{"+12", 12u}, {"-1", std::nullopt}, {"1,000", std::nullopt}, {"1.0", std::nullopt},
              {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {" 7 ", 7u}};
    // Surrounding blanks and a plus sign are accepted. 4294967295 is the largest 32-bit value, so
    // one more gives nothing instead of wrapping to 0.
    for (const auto& c : us) EXPECT_EQ(parse_u32(c.text), c.want) << c.text;
    int32_t i = 0;
    // Values beyond the type saturate: 3e9 becomes 2147483647. -0.7 gives 0, where rounding would
    // give -1, and NaN gives 0 because a plain cast of it is undefined in C++.
    EXPECT_EQ(drag_value_i32_accessor(i, 3e9), 2147483647);
    EXPECT_EQ(drag_value_i32_accessor(i, -0.7), 0);
    EXPECT_EQ(drag_value_i32_accessor(i, NAN), 0);
    uint32_t u = 5;
    EXPECT_EQ(drag_value_u32_accessor(u, -4), 0);
    // Without a new value the accessor reads the variable. u began at 5, so the 0 here shows that
    // the clamped -4 was stored by the call above.
    EXPECT_EQ(drag_value_u32_accessor(u, std::nullopt), 0);
    // A dragged amount keeps two decimals, unlike format_amount, which shows 250 as 2.5. The
    // parser goes the other way, from 20 big blinds to 2000 hundredths.
    EXPECT_EQ(amount_drag_formatter(true, 250), "2.50");
    EXPECT_EQ(amount_drag_formatter(false, 250.4), "250");
    EXPECT_EQ(amount_drag_parser(true, "20"), 2000.0);
    EXPECT_EQ(amount_drag_parser(true, "nan"), std::nullopt);
}

TEST(Widgets, FolderPathsShortenByCharacters) {
    // These sit on both sides of the limit: 44 characters show whole, while 45 become an ellipsis
    // and the last 42, which makes 43.
    std::string p44 = "/" + std::string(43, 'a'), p45 = "/" + std::string(44, 'b');
    EXPECT_EQ(folder_display_text(std::nullopt), "(not set)");
    EXPECT_EQ(folder_display_text(std::filesystem::path(p44)), p44);
    EXPECT_EQ(folder_display_text(std::filesystem::path(p45)), "…" + p45.substr(3));
    std::string wide = "/";
    // Each é takes two bytes, so a cut by bytes could split one or keep too few. The ellipsis
    // itself is three bytes, hence the substr(0, 3) below.
    for (int i = 0; i < 50; ++i) wide += "é";
    std::string shown = folder_display_text(std::filesystem::path(wide));
    EXPECT_EQ(utf8_length(shown), 43u);
    EXPECT_EQ(shown.substr(0, 3), "…");
    std::optional<std::filesystem::path> f;
    // An empty answer reports no change and leaves the folder alone; a path is stored and reported
    // as a change.
    EXPECT_FALSE(apply_folder_answer(std::optional<std::filesystem::path>{}, f));
    EXPECT_FALSE(f);
    EXPECT_TRUE(apply_folder_answer(std::optional<std::filesystem::path>{"/tmp/x"}, f));
    EXPECT_EQ(*f, "/tmp/x");
    EXPECT_EQ(folder_dialog_request("Ranges", f).title, "Choose Ranges folder");
}

TEST(Widgets, SortCycleCardColoursAndGeometry) {
    // Clicks on one column go descending, ascending, then back to the default state, which is
    // column 0 ascending. That is why "Hand" carries an arrow after the third click, and why
    // clicking column 0 from there leaves the state equal to the default.
    SortState s;
    const char* arrows[] = {"Freq  ▼", "Freq  ▲", "Freq"};
    for (const char* want : arrows) {
        sort_click(s, 2);
        EXPECT_EQ(sort_header_text("Freq", 2, s), want);
    }
    EXPECT_EQ(s, SortState{});
    EXPECT_EQ(sort_header_text("Hand", 0, s), "Hand  ▲");
    sort_click(s, 0);
    EXPECT_EQ(s, SortState{});
    {
        PaletteFlags f(true, false);
        EXPECT_EQ(card_chip_color(51, true), (Rgba{216, 218, 222}));
        EXPECT_EQ(card_chip_color(4, true), (Rgba{70, 168, 122}));
        EXPECT_EQ(card_chip_color(4, false), (Rgba{216, 218, 222}));
        EXPECT_EQ(card_chip_color(200, true), (Rgba{216, 218, 222}));  // guarded, never past the table
    }
    PaletteFlags f(false, true);
    EXPECT_EQ(card_chip_color(51, false), (Rgba{26, 28, 32}));
    // A card's index is its rank counted from the deuce times four, plus its suit: 12 * 4 + 3 = 51
    // is the ace of spades. An index outside the deck gives question marks.
    EXPECT_EQ(card_text(51), "As");
    EXPECT_EQ(card_text(99), "??");
    // A total of zero gives 0 instead of a division by zero, and a count past the total stops at
    // 1.
    EXPECT_EQ(progress_fraction(5, 0), 0);
    EXPECT_EQ(progress_fraction(9, 4), 1);
    // The gap between the columns is 8, so a width of 4 leaves (4 - 8) / 2 = -2 for each: the
    // first runs from 10 to 8 and the second from 16 to 14.
    auto cols = two_column_rects(10, 20, 4);
    EXPECT_EQ(cols[0], (RowRect{10, 20, 8, 54}));  // negative widths, as the formulas give them
    EXPECT_EQ(cols[1], (RowRect{16, 20, 14, 54}));
    EXPECT_EQ(upper_case("Board ß é1"), "BOARD SS É1");
}

TEST(Widgets, TopBarRulesAndBrandSteps) {
    EXPECT_EQ(sizing_chip_text(std::string(18, 'x')).value, std::string(18, 'x'));
    EXPECT_FALSE(sizing_chip_text(std::string(18, 'x')).hover);
    std::string n19 = "ééééééééééééééééééé";
    auto s = sizing_chip_text(n19);
    EXPECT_EQ(s.value, "ééééééééééééééééé…");
    EXPECT_EQ(s.hover, n19);
    RunnerStatus r{RunnerMessage::Kind::Running, 2, 5, 0, ""};
    // The badge shows the jobs still to do, 5 - 2 = 3, and disappears when none are left.
    EXPECT_EQ(jobs_badge(r), 3u);
    r.done = 5;
    EXPECT_EQ(jobs_badge(r), std::nullopt);
    struct B {
        float ppp;
        int step;
    } bs[] = {{1.0f, 0}, {1.25f, 1}, {1.26f, 1}, {1.27f, 2}, {2.0f, 3}, {2.5f, 4}, {3.5f, 5}};
    // A density slightly over a step still uses that step: 1.26 stays with 1.25, while 1.27 moves
    // on to the next one.
    for (const auto& b : bs) EXPECT_EQ(brand_scale_step(b.ppp), b.step) << b.ppp;
    for (int st = 0; st < kBrandSteps; ++st) {
        BrandBitmap bmp = render_brand_bitmap(st);
        // Four bytes per pixel. The cast comes first so that the whole product is computed in
        // size_t.
        EXPECT_EQ(bmp.rgba.size(), size_t(bmp.width) * bmp.height * 4);
    }
    EXPECT_EQ(render_brand_bitmap(0).rgba.size(), 17992u);
    EXPECT_EQ(render_brand_bitmap(5).rgba.size(), 161928u);
}

TEST(Overlay, SnapshotsAndGeometry) {
    OverlayInputs in;
    // The spot and job positions count from zero and are shown from one, so 2 of 10 reads 3/10 and
    // 1 of 5 reads 2/5. The runner takes precedence over the solver event set below, which shows
    // once the runner is reset.
    in.runner = OverlayRunner{true, 2, 10, 40, 200, 1, 5, std::array<uint8_t, 3>{47, 21, 0}};
    SolverEvent::Progress p;
    p.iteration = 10, p.max_iter = 100, p.exploit = NAN;
    in.last_event.v = p;
    auto s = build_overlay_snapshot(in);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->title, "Multi Job — paused");
    EXPECT_EQ(s->stats, (std::vector<std::pair<std::string, std::string>>{{"SPOT", "3/10"}, {"ITER", "40/200"}}));
    EXPECT_EQ(s->detail, "Job 2/5  ·  Ks 7d 2c");
    EXPECT_FLOAT_EQ(*s->progress, 0.2f);
    EXPECT_FALSE(s->active);
    in.runner.reset();
    s = build_overlay_snapshot(in);
    EXPECT_EQ(s->stats[1].second, "—");
    p.max_iter = 0;
    // The event holds its own copy of p, so the changed max_iter must be assigned again. With a
    // maximum of zero there is no fraction to show, and the snapshot has no progress.
    in.last_event.v = p;
    EXPECT_FALSE(build_overlay_snapshot(in)->progress);
    in.last_event = SolverEvent{};
    in.queue = OverlayQueue{1, 1, {OverlayQueueRow{1, 2, 6}}};
    s = build_overlay_snapshot(in);
    EXPECT_EQ(s->stats.size(), 1u);  // past its last row: FOLDER only, no bar
    EXPECT_FALSE(s->progress);
    in.queue.reset();
    EXPECT_FALSE(build_overlay_snapshot(in));
    // 0.004 * 288 = 1.152 is drawn, while 0.003 * 288 = 0.864 is less than one pixel and becomes
    // 0. Fractions outside 0 to 1 are held to the empty or the full bar.
    EXPECT_NEAR(overlay_fill_width(0.004f, 288), 1.152f, 1e-4);
    EXPECT_EQ(overlay_fill_width(0.003f, 288), 0);
    EXPECT_EQ(overlay_fill_width(1.7f, 288), 288);
    EXPECT_EQ(overlay_fill_width(-1, 288), 0);
    EXPECT_EQ(overlay_stat_width(NAN), 316);
    EXPECT_EQ(overlay_stat_width(50), 48);
    EXPECT_EQ(overlay_dot_color(false), (Rgba{212, 167, 62}));
}

// A window of widgets drawn after the main window in each harness frame.
namespace {
// Lives outside the drawing function because the widgets are declared anew in each frame. The
// segment starts at 1 so that a click on "Chips", value 0, is visible as a change.
struct Gallery {
    uint8_t segment = 1;
    int primary_clicks = 0;
};
void draw_gallery(Gallery& g, bool primary_enabled) {
    ImGui::SetNextWindowPos(ImVec2(420, 120));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("##gallery", nullptr, ImGuiWindowFlags_NoDecoration);
    show_segmented_row({{0, "Chips"}, {1, "Big blinds"}, {2, "Pot %"}}, g.segment);
    if (enabled_primary_button(primary_enabled, "Go").clicked) ++g.primary_clicks;
    ImGui::End();
}
}  // namespace

TEST(Widgets, SegmentedControlChangesInTheClickedFrameAndADisabledPrimaryNeverClicks) {
    Harness h;
    Gallery g;
    // One complete frame. The probe is started before the widgets are drawn, so that find can then
    // give their rectangles and enabled state.
    auto frame = [&](bool enabled) {
        ImGui::NewFrame();
        probe().begin_frame(1.0f);
        draw_gallery(g, enabled);
        ImGui::Render();
    };
    // A first frame without input lays the widgets out; until then there is no rectangle to aim
    // the pointer at.
    frame(false);
    const ProbeItem* chips = probe().find("Chips");
    ASSERT_NE(chips, nullptr);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((chips->rect[0] + chips->rect[2]) / 2, (chips->rect[1] + chips->rect[3]) / 2);
    // The pointer rests on the segment for a frame before the press, and press and release get a
    // frame each, because ImGui compares the button's state from frame to frame and would miss a
    // change undone in between.
    frame(false);
    io.MouseDown[0] = true;
    frame(false);
    io.MouseDown[0] = false;
    frame(false);  // the release frame
    EXPECT_EQ(g.segment, 0);
    const ProbeItem* go = probe().find("Go");
    ASSERT_NE(go, nullptr);
    EXPECT_FALSE(go->enabled);
    io.MousePos = ImVec2((go->rect[0] + go->rect[2]) / 2, (go->rect[1] + go->rect[3]) / 2);
    for (int i = 0; i < 2; ++i) {
        frame(false);
        io.MouseDown[0] = true;
        frame(false);
        io.MouseDown[0] = false;
        frame(false);
    }
    EXPECT_EQ(g.primary_clicks, 0);
    // The pointer is still over "Go", so enabling it is the one difference from the clicks above,
    // and a single press and release must count exactly once.
    frame(true);
    io.MouseDown[0] = true;
    frame(true);
    io.MouseDown[0] = false;
    frame(true);
    EXPECT_EQ(g.primary_clicks, 1);
}
