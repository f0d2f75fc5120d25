/*
 * Shows one node of the solved tree: a main column with either the 13 × 13 hand grid or the game
 * tree, and a side column with the line, the stacks, the action frequencies and the inspector.
 * Each frame show_strategy_view replays app.browsed_line into line states and hands them to the
 * cards. The cards talk to each other through the application object: the grid sets
 * browser.hovered and browser.pinned, which the inspector reads, and the frequency rows set
 * focused_action, which the grid and the inspector use. Clicks inside loops are remembered and
 * applied after the loop. Child areas are sized from the heights measured in the previous frame,
 * so the main column must be drawn before the side column and a changed height asks for another
 * frame.
 */
#include "src/ui/strategy_view.h"

#include "src/app/browser.h"
#include "src/app/theme.h"
#include "src/ui/probe.h"
#include "src/ui/tree_explorer.h"
#include "src/ui/widgets.h"
#include "src/ui/widgets/buttons.h"
#include "src/ui/widgets/cards.h"
#include "src/ui/widgets/format.h"
#include "src/ui/widgets/labels.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace norvik::ui {
namespace {

Rgba rgba(BrowserRgb c, uint8_t a = 255) { return Rgba{c.r, c.g, c.b, a}; }
ImU32 col(BrowserRgb c, uint8_t a = 255) { return IM_COL32(c.r, c.g, c.b, a); }

Rgba secondary_text() { return Tri{{185, 192, 204}, {43, 43, 43}, {221, 225, 251}}.get(); }

// Content heights of the fixed-width columns, from the previous frame (a child area needs
// its height before its content is drawn).
std::unordered_map<ImGuiID, float>& column_heights() {
    // The map is keyed by ImGui ID and lasts for the whole run. Looking up a new key inserts 0,
    // which the callers raise to a minimum height.
    static std::unordered_map<ImGuiID, float> h;
    return h;
}
// Set when a height changed this frame: the next frame is asked for at once, so an idle
// window never keeps a card cut at last frame's height.
bool g_heights_changed = false;
// Differences up to half a point are stored but ask for no new frame, so rounding in the layout
// can't keep the window repainting. A card's first frame compares with 0 and therefore does ask.
void store_height(ImGuiID key, float h) {
    float& slot = column_heights()[key];
    if (std::fabs(slot - h) > 0.5f) g_heights_changed = true;
    slot = h;
}

// A child area `width` wide and as tall as its content was last frame; `frame` draws the
// main column's card look around it.
template <typename F>
void column(const char* id, float width, bool frame, F&& body) {
    // The key is taken before BeginChild, in the parent's ID scope. Inside the child the same
    // string would give another ID, and the stored height would not be found again.
    ImGuiID key = ImGui::GetID(id);
    float h = std::max(column_heights()[key], 64.0f);
    if (frame) {
        ImGui::PushStyleColor(ImGuiCol_ChildBg, palette::surface().vec4());
        ImGui::PushStyleColor(ImGuiCol_Border, palette::divider().vec4());
        ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
        ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 14));
    }
    // The border argument also decides whether the child uses WindowPadding, so the unframed side
    // column has no inner margin and its cards take the full width.
    ImGui::BeginChild(id, ImVec2(width, h), frame, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    body();
    // The cursor position already includes the top padding, so only the bottom 14 points are
    // added, and nothing for an unframed column.
    store_height(key, ImGui::GetCursorPosY() + (frame ? 14.0f : 0.0f));
    ImGui::EndChild();
    if (frame) {
        ImGui::PopStyleVar(3);
        ImGui::PopStyleColor(2);
    }
}

// A titled or untitled card of the side column: surface fill, 1-px divider stroke, the
// body inside a 12-point margin on both sides.
template <typename F>
void side_card(const char* id, const char* caption, F&& body) {
    ImGuiID key = ImGui::GetID(id);
    float h = std::max(column_heights()[key], 40.0f);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, palette::surface().vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, palette::divider().vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, caption ? 8 : 10));
    ImGui::BeginChild(id, ImVec2(0, h), true, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // The styles are popped as soon as the child has begun, because it has taken them by then.
    // Left in place, they would also shape child windows opened by the body.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    float W = sanitized_avail_width();
    if (caption) {
        section_label(caption);
        ImGui::Dummy(ImVec2(0, 2));
        ImVec2 p = ImGui::GetCursorScreenPos();
        // The rule starts 12 points left of the content and ends 12 points right of it, which
        // cancels the card's side padding.
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(p.x - 12, p.y), ImVec2(p.x + W + 12, p.y + 1),
                                                  palette::divider().u32());
        ImGui::Dummy(ImVec2(0, 4));
    }
    body(W);
    // The 10 points are the bottom margin. The height is read after the body, so content that
    // grows is cut for one frame until store_height has asked for the next.
    store_height(key, ImGui::GetCursorPosY() + 10);
    ImGui::EndChild();
}

// Only bets and raises carry an amount, in chips or big blinds as bb says. Any kind the switch
// doesn't name uses the edge's own display text.
std::string short_label(const gto::ActionEdge& e, bool bb) {
    switch (e.kind.tag) {
        case gto::ActionKind::Check: return "Check";
        case gto::ActionKind::Fold: return "Fold";
        case gto::ActionKind::Call: return "Call";
        case gto::ActionKind::Bet: return "Bet " + format_amount(e.amount, bb);
        case gto::ActionKind::Raise: return "Raise " + format_amount(e.amount, bb);
    }
    return e.display;
}

// ---- main column: header with the two switches

void view_switch(SolverApp& app) {
    // The segmented row works on a uint8_t, so the flag is converted both ways; 1 stands for the
    // tree, although it is the first segment.
    uint8_t v = app.show_game_tree ? 1 : 0;
    show_segmented_row({{1, "Game tree"}, {0, "Grid"}}, v);
    app.show_game_tree = v == 1;
}

// Draws a rounded background around a body whose size is known only once it is drawn. The body
// goes to channel 1, the background afterwards to channel 0, and the merge puts channel 0
// underneath. ImGui doesn't support nested splits of one draw list, so a body must not call pill
// again or split the channels of this window itself.
void pill(const std::function<void()>& body) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(p.x + 2, p.y + 2));
    ImGui::BeginGroup();
    body();
    ImGui::EndGroup();
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(ImVec2(a.x - 2, a.y - 2), ImVec2(b.x + 2, b.y + 2), palette::raised().u32(), 6);
    dl->AddRect(ImVec2(a.x - 2, a.y - 2), ImVec2(b.x + 2, b.y + 2), palette::divider().u32(), 6);
    dl->ChannelsMerge();
    // The cursor goes back to the pill's left edge, below it, and the Dummy of height 0 reports
    // the full outer width to the layout.
    ImGui::SetCursorScreenPos(ImVec2(p.x, b.y + 2));
    ImGui::Dummy(ImVec2(b.x - p.x + 2, 0));
}

void header_row(SolverApp& app, bool with_modes) {
    float W = sanitized_avail_width();
    ImVec2 start = ImGui::GetCursorScreenPos();
    if (with_modes) {
        pill([&] {
            uint8_t m = uint8_t(app.browser.mode);
            // The segment values are cast straight to GridMode and back, so the numbers in the
            // list have to follow the order of that enum.
            show_segmented_row({{0, "Strategy"}, {1, "EV"}, {2, "Equity"}, {3, "Played %"}}, m);
            app.browser.mode = GridMode(m);
        });
    }
    // The view switch sits at the right edge in both left views.
    float sw = text_width("Game tree", Family::Semibold, 13.5f) + text_width("Grid", Family::Semibold, 13.5f) + 4 * 12 + 2 + 4;
    // The width sw has to be worked out in advance because the pill is right-aligned. Besides the
    // two labels it counts four 12-point paddings, 2 points between the segments and the pill's
    // 2-point rim on both sides; a changed label or padding must be changed there as well.
    ImGui::SetCursorScreenPos(ImVec2(start.x + W - sw, start.y));
    pill([&] { view_switch(app); });
    // The content below starts under the switch, at least 32 points from the top, whether or not
    // the mode pill was drawn.
    ImGui::SetCursorScreenPos(ImVec2(start.x, std::max(ImGui::GetCursorScreenPos().y, start.y + 32)));
}

// ---- node strategy grid

void show_node_strategy(SolverApp& app, const LineState& node_state) {
    header_row(app, true);
    ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
    float avail = sanitized_avail_width();
    // Cells as narrow as 28 points, so the grid fits the narrowest (400-point) column.
    float t = std::clamp((avail - 36) / 13.0f, 28.0f, 96.0f), h = std::clamp(0.7f * t, 34.0f, 62.0f);
    // The font shrinks only for cells narrower than 40 points: t = 28 gives a scale of 0.7, and
    // from 40 upwards it stays 1.
    float text_scale = std::min(1.0f, t / 40.0f);
    ImVec2 o = ImGui::GetCursorScreenPos();
    // 36 is the twelve 3-point gaps between 13 cells. With 400 points available, t is (400 - 36) /
    // 13 = 28, so the grid fills the width exactly; h would be 19.6 and is raised to 34.
    ImVec2 size(13 * t + 36, 13 * h + 36);
    // The grid's area is reserved first and the cursor is then set back, because the cells are
    // placed by absolute position. The terminal case allocates the area again, so its message
    // stands below the empty space.
    ImGui::Dummy(size);
    ImGui::SetCursorScreenPos(o);
    if (node_state.to_act == kNobody) {
        ImGui::Dummy(size);
        text_label("(terminal node — no strategy to show)", Family::Proportional, 12, palette::text_muted());
        return;
    }
    const std::vector<float>& range = node_state.to_act == 1 ? app.ip_range : app.oop_range;
    // A node without combos counts as no view. Then no_data means that a game exists and nothing
    // is being read, and shows empty cells. While a read is pending, or before any solve, the
    // cells show the range's heat instead.
    const gto::NodeView* view = app.current_node && !app.current_node->combos.empty() ? &*app.current_node : nullptr;
    bool pending = !view && app.node_view_pending();
    bool no_data = !view && app.game && !pending;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    std::vector<gto::ActionEdge> acts = view ? node_actions(*view) : std::vector<gto::ActionEdge>{};
    std::optional<size_t> f = focused_index(app.focused_action, acts);
    // The inspector derives this figure from the same node line and player, so the EV of a cell
    // and the EVs in the table start from the same baseline.
    int32_t committed = committed_chips(node_line(app.browse_config(), app.browsed_line), node_state.to_act);
    bool dark = DARK_MODE.load();
    std::optional<std::pair<int, int>> hovered, clicked;
    for (int r = 0; r < 13; ++r)
        for (int c = 0; c < 13; ++c) {
            ImVec2 a(o.x + c * (t + 3), o.y + r * (h + 3)), b(a.x + t, a.y + h);
            std::string name = poker_eval::class_name(r, c);
            auto combos = poker_eval::class_combos(r, c);
            double wsum = 0;
            // The weight is the mean over the class's combinations, and an index past the end of
            // the range counts as 0. A pair has 6 combinations: three at 1 and three at 0 give
            // 0.5.
            for (auto i : combos) wsum += i < range.size() ? range[i] : 0.0f;
            float weight = combos.empty() ? 0.0f : float(wsum / double(combos.size()));
            auto cell_text = [&](Rgba colour, float size) {
                paint_text(dl, ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2), ImVec2(0.5f, 0.5f), name, Family::Mono, size, colour);
            };
            // This test comes before the view is consulted, so a class outside the range is greyed
            // out even when the node has data for it.
            if (weight <= 0) {
                dl->AddRectFilled(a, b, palette::surface_alt().u32(), 4);
                cell_text(dark ? Rgba{150, 154, 165} : Rgba{61, 61, 61}, 13 * text_scale);
            } else if (view) {
                // No value: the class name and "—" on the plain cell, in the theme's text colours.
                auto dash = [&] {
                    dl->AddRectFilled(a, b, palette::surface_alt().u32(), 4);
                    float cx = (a.x + b.x) / 2, cy = (a.y + b.y) / 2;
                    paint_text(dl, ImVec2(cx, cy - 8 * text_scale), ImVec2(0.5f, 0.5f), name, Family::Mono, 13.5f * text_scale,
                               palette::text());
                    paint_text(dl, ImVec2(cx, cy + 10 * text_scale), ImVec2(0.5f, 0.5f), "—", Family::Mono, 11.5f * text_scale,
                               palette::text_dim());
                };
                switch (app.browser.mode) {
                    case GridMode::Strategy: {
                        auto mix = gto::aggregate_class_grid(*view, r, c);
                        if (!mix) {
                            dl->AddRectFilled(a, b, palette::surface_alt().u32(), 4);
                            break;
                        }
                        dl->AddRectFilled(a, b, palette::surface_alt().u32(), 3);
                        // A band's index counts the groups, not the node's actions, so the fill
                        // uses group_colour where the inspector's bars use action_colour.
                        auto groups = strategy_groups(*mix, acts);
                        for (const Band& band : painted_bands(groups, t))
                            dl->AddRectFilled(ImVec2(a.x + band.x, a.y), ImVec2(a.x + band.x + band.width, b.y),
                                              col(group_colour(band.index)));
                        cell_text(Rgba{255, 255, 255, 240}, 15 * text_scale);
                        break;
                    }
                    case GridMode::Ev: {
                        auto ev = class_focused_ev(*view, r, c, f, app.ev_zero_baseline, committed);
                        if (!ev) {
                            dash();
                            break;
                        }
                        // 100 chips are one big blind here, so an EV of 250 reads "+250.00" or
                        // "+2.50". The colour comes from the chip value and doesn't change with
                        // the unit.
                        std::string v = app.bb_display ? fmt::format("{:+.2f}", *ev / 100.0) : fmt::format("{:+.2f}", *ev);
                        paint_grid_cell_labels(a, b, name, v, rgba(ev_colour(*ev)));
                        break;
                    }
                    case GridMode::Equity: {
                        auto cell = grid_cell(*view, r, c);
                        // Written as a negation so that a NaN reach also ends in the dash.
                        if (!(cell.reach > 0)) {
                            dash();
                            break;
                        }
                        paint_grid_cell_labels(a, b, name, fmt::format("{:.1f}%", cell.equity * 100.0),
                                               rgba(equity_colour(cell.equity)));
                        break;
                    }
                    case GridMode::Played: {
                        auto p = class_focused_play(*view, r, c, f);
                        if (!p) {
                            dash();
                            break;
                        }
                        // The share played is a fraction from the same kind of scale as equity, so
                        // it borrows equity_colour.
                        paint_grid_cell_labels(a, b, name, fmt::format("{:.0f}%", *p * 100.0), rgba(equity_colour(*p)));
                        break;
                    }
                }
            } else if (no_data) {
                dl->AddRectFilled(a, b, palette::surface_alt().u32(), 4);
                dl->AddRect(a, b, palette::divider().u32(), 4, 0, 0.5f);
                cell_text(palette::text_faint(), 13 * text_scale);
            } else {
                // Before a solve: the range's heat over the class's base colour.
                Rgba base = r == c ? Rgba{107, 74, 142} : r < c ? Rgba{47, 122, 82} : Rgba{74, 77, 84};
                Rgba bg = palette::surface_alt();
                // Weights above 1 are cut, since the blend below would otherwise leave the range
                // of a colour byte.
                float k = std::min(weight, 1.0f);
                // A linear mix of the class colour x and the background y: with k = 0.5, x = 107
                // and y = 27 the channel becomes 67. Pairs lie on the diagonal, suited hands to
                // the right of it and offsuit hands to the left.
                auto ch = [k](uint8_t x, uint8_t y) { return uint8_t(std::lround(k * x + (1 - k) * y)); };
                Rgba m{ch(base.r, bg.r), ch(base.g, bg.g), ch(base.b, bg.b), 255};
                dl->AddRectFilled(a, b, m.u32(), 4);
                // The usual luminance weights choose the text colour. The pair colour at full
                // weight gives about 86, well below 150, so its name is white.
                float lum = 0.2126f * m.r + 0.7152f * m.g + 0.0722f * m.b;
                cell_text(lum > 150 ? Rgba{17, 17, 17} : Rgba{255, 255, 255}, 15 * text_scale);
            }
            ImGui::SetCursorScreenPos(a);
            // Every cell uses the same label, so the ID comes from its position, 0 to 168.
            ImGui::PushID(r * 13 + c);
            bool hit = ImGui::InvisibleButton("##cell", ImVec2(t, h));
            ImGui::PopID();
            probe().record("grid " + name, a, b, true);
            bool pinned = app.browser.pinned == std::pair{r, c};
            if (ImGui::IsItemHovered()) {
                hovered = std::pair{r, c};
                dl->AddRect(a, b, palette::accent().u32(), 4, 0, 1.5f);
            }
            if (pinned) dl->AddRect(a, b, palette::accent().u32(), 4, 0, 2.5f);
            // The click is kept until the loop ends, so all 169 cells of a frame are drawn with
            // the same pin.
            if (hit) clicked = std::pair{r, c};
        }
    // The last cell's button left the cursor inside the grid's area; the messages need it below
    // the grid.
    ImGui::SetCursorScreenPos(ImVec2(o.x, o.y + size.y));
    if (no_data) {
        text_label("⚠ No solve data at this node", Family::Proportional, 12,
                   Tri{{230, 188, 92}, {133, 102, 15}, {133, 102, 15}}.get());
    }
    if (pending) text_label("Reading this node…", Family::Proportional, 12, palette::text_muted());
    // Written even when no cell is hovered, which clears the previous value. The inspector comes
    // later in the same frame and so previews the cell under the mouse without delay.
    app.browser.hovered = hovered;
    if (clicked) {
        // A click on the pinned cell releases it; a click on another cell moves the pin there.
        if (app.browser.pinned == clicked) app.browser.pinned.reset();
        else app.browser.pinned = clicked;
    }
}

// ---- game-tree panel

void street_legend_row(float cell) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int s = 0; s < 3; ++s) {
        if (s > 0) ImGui::SameLine(0, 0);
        ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(std::max(guard_size(cell), 1.0f), 30));
        Rgba c = street_color(s), soft = c;
        // Alpha 38 of 255 is about 15%, a tint of the street's colour behind the solid 3-point bar
        // and the name.
        soft.a = 38;
        dl->AddRectFilled(p, ImVec2(p.x + cell, p.y + 30), soft.u32(), 4);
        dl->AddRectFilled(ImVec2(p.x, p.y + 4), ImVec2(p.x + 3, p.y + 26), c.u32());
        paint_text(dl, ImVec2(p.x + 12, p.y + 15), ImVec2(0, 0.5f), s == 0 ? "FLOP" : s == 1 ? "TURN" : "RIVER", Family::Mono,
                   14, c);
    }
}

void show_game_tree_panel(SolverApp& app) {
    header_row(app, false);
    ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
    float W = sanitized_avail_width();
    if (!app.game) {
        text_label("Run a solve to see the game tree.", Family::Proportional, 13.5f, secondary_text());
        return;
    }
    // The request is made on each frame that shows the tree. Until line_frequencies is filled the
    // rows are drawn with a null table, so the tree can be browsed before the numbers arrive.
    app.request_line_frequencies();
    street_legend_row(W / 3);
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    if (!app.line_frequencies) {
        text_label("Reading the tree's frequencies…", Family::Proportional, 12.5f, secondary_text());
    } else {
        text_label(fmt::format("{} nodes with strategy data", app.line_frequencies->size()), Family::Proportional, 12.5f,
                   secondary_text());
    }
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    // The rows start at the root: an empty line, the initial state and zeros for the two numeric
    // arguments.
    BrowseLine line;
    const TreeConfig& config = app.browse_config();
    auto click = show_game_tree_rows(config, app.line_frequencies ? &*app.line_frequencies : nullptr,
                                     app.game_tree_toggled, initial_line_state(config), line, 0, 0, app.bb_display);
    // The click is returned rather than handled inside the row walk, so the browsed line doesn't
    // change while the tree is being drawn.
    apply_tree_click(app, click);
}

// ---- side column: LINE card

void line_card(SolverApp& app, float W, const LineState& full) {
    const TreeConfig& config = app.browse_config();
    LineFigures f = line_figures(config, app.browsed_line);
    // full is the state after the whole browsed line. Once its outcome is no longer open nobody is
    // to act, the chip says "Terminal" and no street is marked as current.
    bool open = full.outcome == kLineOpen;
    // Header: caption at the left, status chip and Reset at the right.
    ImVec2 start = ImGui::GetCursorScreenPos();
    section_label("Line");
    std::string chip = open ? fmt::format("{} to act", full.to_act == 0 ? "OOP" : full.to_act == 1 ? "IP" : "—") : "Terminal";
    float cw = text_width(chip, Family::Semibold, 12) + 18;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The chip is right-aligned from its measured width: the text plus 9 points on both sides.
    // Reset is then placed 8 points to the left of it, and only when there is a step to undo.
    ImVec2 cp(start.x + W - cw, start.y);
    dl->AddRectFilled(cp, ImVec2(cp.x + cw, cp.y + 20), palette::accent_soft().u32(), 10);
    paint_text(dl, ImVec2(cp.x + 9, cp.y + 10), ImVec2(0, 0.5f), chip, Family::Semibold, 12, palette::accent());
    probe().record("line status: " + chip, cp, ImVec2(cp.x + cw, cp.y + 20), true);
    if (!app.browsed_line.empty()) {
        float rw = text_width("Reset", Family::Semibold, 13.5f) + 24;
        ImGui::SetCursorScreenPos(ImVec2(cp.x - 8 - rw, start.y - 4));
        Response r = ghost_button("Reset");
        hover_text(r, "Back to the root");
        if (r.clicked) clear_browser_line(app);
    }
    // Chip and button were placed by hand, so the cursor is set to a fixed 28 points below the
    // card's top whichever of them was drawn.
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + 28));
    // Street rows with their steps.
    std::array<std::vector<std::pair<size_t, gto::ActionEdge>>, 3> steps;
    {
        LineState s = initial_line_state(config);
        for (size_t k = 0; k < app.browsed_line.size(); ++k) {
            // The action is filed under the street before it is applied, so a call that closes the
            // flop stays in the flop row although the state after it is on the turn. The index k
            // is kept because rewinding needs the position in the whole line, not in the row.
            steps[std::min<size_t>(s.street, 2)].push_back({k, app.browsed_line[k]});
            s = apply_action(s, app.browsed_line[k].kind.tag, app.browsed_line[k].amount);
        }
    }
    struct Dot { float x, y; bool current; };
    std::vector<Dot> dots;
    std::optional<size_t> rewind;
    // Board slots 0 to 2 are the flop, 3 is the turn and 4 the river; -1 pads the rows and is
    // skipped.
    static constexpr int kSlots[3][3] = {{0, 1, 2}, {3, -1, -1}, {4, -1, -1}};
    for (int st = 0; st < 3; ++st) {
        // Streets that the line hasn't reached and that hold no step end the list, so a line still
        // on the flop shows one row.
        if (st > full.street && steps[size_t(st)].empty()) break;
        bool current = st == full.street && open;
        ImVec2 row = ImGui::GetCursorScreenPos();
        float x0 = row.x + 14 + 6;
        ImGui::SetCursorScreenPos(ImVec2(x0, row.y));
        text_label(st == 0 ? "Flop" : st == 1 ? "Turn" : "River", Family::Semibold, 14, palette::text());
        for (int slot : kSlots[st]) {
            if (slot < 0 || !app.board[size_t(slot)]) continue;
            ImGui::SameLine(0, 4);
            draw_card_chip(*app.board[size_t(slot)], app.four_color_deck, 18, 22);
        }
        dots.push_back({row.x + 7, row.y + 11, current});
        // Only x is corrected: the new line after the card chips starts at the card's margin,
        // while the steps are indented to line up with the street's name.
        ImGui::SetCursorScreenPos(ImVec2(x0, ImGui::GetCursorScreenPos().y));
        const auto& list = steps[size_t(st)];
        if (list.empty()) {
            text_label(current ? "No action yet" : "—", Family::Proportional, 13, palette::text_muted());
        } else {
            float right = row.x + W;
            for (size_t i = 0; i < list.size(); ++i) {
                const auto& [k, e] = list[i];
                std::string text = format_line_step(e, app.bb_display);
                float bw = text_width(text, Family::Mono, 13) + 16;
                if (i > 0) {
                    ImGui::SameLine(0, 6);
                    // SameLine has already moved the cursor behind the previous button, so this
                    // tests where the next one would end. A button that doesn't fit moves to the
                    // indent and 30 points down: its height of 24 and a gap of 6.
                    if (ImGui::GetCursorScreenPos().x + bw > right) ImGui::SetCursorScreenPos(ImVec2(x0, ImGui::GetCursorScreenPos().y + 30));
                }
                ButtonStyle bs;
                bs.family = Family::Mono;
                bs.font_size = 13;
                bs.label = palette::text();
                Rgba c = rgba(action_colour(e));
                Rgba soft = c;
                // The resting fill is the action's colour at alpha 120; hovered and pressed
                // buttons use it at full strength.
                soft.a = 120;
                bs.fills = {soft, c, c};
                bs.strokes = {Stroke{1, c}, Stroke{1, c}, Stroke{1, c}};
                // The same text can occur twice in a line, such as two checks, so the step's index
                // makes the ID unique.
                ImGui::PushID(int(k));
                Response r = styled_button(text + "##step", bs, 0, 24);
                ImGui::PopID();
                probe().set_last_hover("Rewind to here");
                probe().record(fmt::format("step {}", k), r.min, r.max, true, "Rewind to here");
                hover_text(r, "Rewind to here");
                if (r.clicked) rewind = k;
            }
        }
        ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
    }
    // The connecting lines go first, so the filled discs cover their ends. The dots were collected
    // during the row loop because the position of the next row is known only after its steps have
    // wrapped.
    for (size_t i = 0; i + 1 < dots.size(); ++i)
        dl->AddLine(ImVec2(dots[i].x, dots[i].y), ImVec2(dots[i + 1].x, dots[i + 1].y), palette::divider().u32());
    for (const Dot& d : dots) {
        if (d.current) dl->AddCircleFilled(ImVec2(d.x, d.y), 6, palette::accent().u32());
        else {
            dl->AddCircleFilled(ImVec2(d.x, d.y), 5.5f, palette::surface().u32());
            dl->AddCircle(ImVec2(d.x, d.y), 5.5f, palette::border().u32(), 0, 2);
        }
    }
    // Rewinding waits until all the step buttons are drawn. It comes before next_actions, so the
    // NEXT list already belongs to the rewound line.
    if (rewind) rewind_to_step(app, *rewind);
    // NEXT: the actions to step into.
    std::vector<gto::ActionEdge> next = next_actions(app);
    if (!next.empty()) {
        ImGui::Dummy(ImVec2(0, 2));
        section_label("Next");
        std::optional<gto::ActionEdge> take;
        for (const auto& e : next) {
            std::string text = format_line_step(e, app.bb_display);
            ImVec2 p = ImGui::GetCursorScreenPos();
            // The text is the ID here, so the actions of one node must have different texts.
            ImGui::PushID(text.c_str());
            // ImGui asserts on an invisible button of width 0, hence the minimum of 1. The row is
            // painted after the button because its colours depend on the hover state.
            bool hit = ImGui::InvisibleButton("##next", ImVec2(std::max(W, 1.0f), 32));
            ImGui::PopID();
            bool hov = ImGui::IsItemHovered();
            ImVec2 q(p.x + W, p.y + 32);
            dl->AddRectFilled(p, q, (hov ? palette::hover_bg() : palette::surface()).u32(), 5);
            dl->AddRect(p, q, (hov ? palette::border_strong() : palette::divider()).u32(), 5);
            dl->AddRectFilled(ImVec2(p.x + 11, p.y + 11), ImVec2(p.x + 21, p.y + 21), col(action_colour(e)), 2);
            paint_text(dl, ImVec2(p.x + 30, p.y + 16), ImVec2(0, 0.5f), text, Family::Semibold, 13.5f, palette::text());
            probe().record("next: " + text, p, q, true, "Take this action");
            if (hov) ImGui::SetTooltip("Take this action");
            if (hit) take = e;
            ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
        }
        // Taking the action changes the line the list was made from, so it waits for the loop's
        // end, working on the copy in take.
        if (take) take_action(app, *take);
    }
    ImGui::Dummy(ImVec2(0, 6));
    draw_divider(palette::divider());
    ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
    // Pot readout.
    ImVec2 p = ImGui::GetCursorScreenPos();
    const std::array<std::pair<const char*, std::string>, 3> cells{
        std::pair{"Pot now", format_amount(f.pot, app.bb_display)},
        std::pair{"To call", format_amount(f.to_call, app.bb_display)},
        std::pair{"SPR", fmt::format("{:.1f}", f.spr)}};
    // The three cells share the width evenly: W = 300 puts them at 0, 100 and 200.
    for (size_t i = 0; i < 3; ++i) {
        float x = p.x + W / 3 * float(i);
        paint_text(dl, ImVec2(x, p.y + 8), ImVec2(0, 0.5f), cells[i].first, Family::Proportional, 13, palette::text_muted());
        paint_text(dl, ImVec2(x, p.y + 30), ImVec2(0, 0.5f), cells[i].second, Family::Mono, 16, palette::text());
        probe().record(fmt::format("{}: {}", cells[i].first, cells[i].second), ImVec2(x, p.y), ImVec2(x + W / 3, p.y + 40), true);
    }
    // Painted text doesn't move the cursor. Without this Dummy the readout would be missing from
    // the height that side_card measures, and the card would cut it off.
    ImGui::Dummy(ImVec2(W, 42));
}

// Both bars are measured against the effective stack of the config, and the remaining chips come
// from the state after the whole browsed line, so they include steps beyond the node shown in the
// grid.
void stacks_card(SolverApp& app, const LineState& full) {
    const TreeConfig& config = app.browse_config();
    auto rem = remaining_stacks(config, full);
    for (size_t p = 0; p < 2; ++p) {
        if (p == 1) ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
        ImVec2 a = ImGui::GetCursorScreenPos();
        labeled_progress_row(p == 0 ? "OOP" : "IP", rem[p], config.effective_stack, app.bb_display);
        probe().record(fmt::format("stack {}: {}", p == 0 ? "OOP" : "IP", format_amount(rem[p], app.bb_display)), a,
                       ImVec2(a.x + 100, a.y + 22), true);
    }
}

// ---- ACTION FREQUENCIES

void frequency_rows(SolverApp& app, float W) {
    const gto::NodeView* view = app.current_node && !app.current_node->combos.empty() ? &*app.current_node : nullptr;
    if (!view) {
        text_label("(no data — run a solve)", Family::Proportional, 13, palette::text_muted());
        return;
    }
    // mix and acts run in parallel by action index; an action without an entry in mix is shown as
    // 0%.
    std::vector<float> mix = gto::compute_action_mix(*view);
    std::vector<gto::ActionEdge> acts = node_actions(*view);
    std::optional<size_t> f = focused_index(app.focused_action, acts);
    std::optional<gto::ActionEdge> clicked;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The bar gets what the fixed parts leave: swatch, label, percentage and gaps take 198 points,
    // so W = 400 gives 202. Below 278 points the minimum of 80 applies.
    float bar = std::max(W - 2 - 10 - 6 - 100 - 16 - 56 - 8, 80.0f);
    for (size_t i = 0; i < acts.size(); ++i) {
        const auto& e = acts[i];
        float fr = i < mix.size() ? mix[i] : 0.0f;
        ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::PushID(int(i));
        bool hit = ImGui::InvisibleButton("##freq_row", ImVec2(std::max(W, 1.0f), 26));
        ImGui::PopID();
        bool hov = ImGui::IsItemHovered();
        ImVec2 a(p.x - 4, p.y - 2), b(p.x + W + 4, p.y + 28);
        // An empty optional never equals an index, so without a focused action no row is marked.
        if (f == i) {
            dl->AddRectFilled(a, b, palette::accent_soft().u32(), 4);
            dl->AddRect(a, b, palette::accent_border().u32(), 4);
        } else if (hov) {
            dl->AddRectFilled(a, b, palette::hover_bg().u32(), 4);
        }
        std::string label = short_label(e, app.bb_display);
        float x = p.x + 2;
        dl->AddRectFilled(ImVec2(x, p.y + 8), ImVec2(x + 10, p.y + 18), col(action_colour(e)), 2);
        x += 16;
        paint_text(dl, ImVec2(x, p.y + 13), ImVec2(0, 0.5f), label, Family::Mono, 14, palette::text());
        x += 108;
        dl->AddRectFilled(ImVec2(x, p.y), ImVec2(x + bar, p.y + 26), palette::surface_alt().u32(), 3);
        if (fr * bar > 0) dl->AddRectFilled(ImVec2(x, p.y), ImVec2(x + fr * bar, p.y + 26), col(action_colour(e)), 3);
        x += bar + 8;
        std::string pct = fmt::format("{:.1f}%", fr * 100.0);
        // The percentage is right-aligned at the end of its 56-point field, so the digits of all
        // rows line up.
        paint_text(dl, ImVec2(x + 56, p.y + 13), ImVec2(1, 0.5f), pct, Family::Mono, 14, palette::text());
        probe().record(fmt::format("freq: {}{}", label, f == i ? " (focused)" : ""), p, ImVec2(p.x + W, p.y + 26), true,
                       "Focus this action in the Inspector");
        if (hov) ImGui::SetTooltip("Focus this action in the Inspector");
        ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
        if (hit) clicked = e;
    }
    // The focus changes after the loop, so f is the same for every row of the frame. The grid was
    // drawn earlier and follows on the next frame.
    if (clicked) toggle_focus(app.focused_action, *clicked);
}

// ---- INSPECTOR

void unpin(SolverApp& app, float W, ImVec2 row) {
    float uw = text_width("× Unpin", Family::Semibold, 13.5f) + 24;
    // The button is placed in the header row after the texts, and the cursor is then put back, so
    // it takes no space in the layout below.
    ImVec2 keep = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(row.x + W - uw, row.y));
    if (ghost_button("× Unpin").clicked) app.browser.pinned.reset();
    ImGui::SetCursorScreenPos(keep);
}

// The higher rank first; the node view's cards are already in the real board's suits, so
// no suit map is applied here.
void combo_cards(const SolverApp& app, const gto::ClassCombo& r) {
    // A card's number divided by 4 is its rank: with c1 = 5 and c2 = 50 the ranks are 1 and 12, so
    // 50 is drawn first. With equal ranks, as in a pair, c1 comes first.
    gto::Card hi = r.c1 / 4 < r.c2 / 4 ? r.c2 : r.c1, lo = hi == r.c1 ? r.c2 : r.c1;
    draw_card_chip(uint8_t(hi), app.four_color_deck, 28, 38);
    ImGui::SameLine(0, 3);
    draw_card_chip(uint8_t(lo), app.four_color_deck, 28, 38);
}

std::string shortest_pct(float f) {
    // The shortest decimal form that reads back as the same float.
    return fmt::format("{}%", f * 100.0f);
}

// Has three forms: without a pin, a preview of the hovered cell or a hint; with a pin but no node
// data, the name and a notice; with both, the class's combinations as a sortable table or as
// strategy bars.
void inspector(SolverApp& app, float W) {
    const gto::NodeView* view = app.current_node && !app.current_node->combos.empty() ? &*app.current_node : nullptr;
    if (!app.browser.pinned) {
        ImVec2 p = ImGui::GetCursorScreenPos();
        if (auto h = app.browser.hovered) {
            auto [r, c] = *h;
            const auto& range = app.editing_player == 1 ? app.ip_range : app.oop_range;
            auto combos = poker_eval::class_combos(r, c);
            size_t live = 0;
            double sum = 0;
            for (auto i : combos) {
                float w = i < range.size() ? range[i] : 0.0f;
                // live counts the combinations with a weight, but the average divides by all of
                // them: weights 1, 1, 0.5, 0, 0, 0 read "3 / 6 combos · avg 0.42".
                live += w > 0;
                sum += w;
            }
            text_label(poker_eval::class_name(r, c), Family::Proportional, 16, palette::text());
            text_label(fmt::format("{} / {} combos · avg {:.2f}", live, combos.size(), combos.empty() ? 0.0 : sum / double(combos.size())),
                       Family::Mono, 13, palette::text_muted());
        } else {
            text_label("Click a cell in the strategy grid to pin it.", Family::Proportional, 13, palette::text_muted());
        }
        // A minimum height of 60 points keeps the card from changing size as the mouse enters and
        // leaves cells.
        ImGui::SetCursorScreenPos(ImVec2(p.x, std::max(ImGui::GetCursorScreenPos().y, p.y + 60)));
        return;
    }
    // The pair is copied out because the Unpin button resets browser.pinned during this call, and
    // the rest of the frame still needs the row and column.
    auto [row, colm] = *app.browser.pinned;
    std::string name = poker_eval::class_name(row, colm);
    ImVec2 head = ImGui::GetCursorScreenPos();
    if (!view) {
        text_label(name, Family::Mono, 23, palette::text());
        unpin(app, W, head);
        ImGui::Dummy(ImVec2(0, 6));
        text_label("(no solve data — run a solve to populate)", Family::Proportional, 13, palette::text_muted());
        return;
    }
    std::vector<gto::ActionEdge> acts = node_actions(*view);
    auto rows = gto::collect_class_combos(*view, row, colm);
    std::optional<size_t> f = focused_index(app.focused_action, acts), fold;
    for (size_t a = 0; a < acts.size(); ++a)
        if (acts[a].kind.tag == gto::ActionKind::Fold) {
            // The fold's index goes to combo_values beside the focused action's index; at a node
            // without a fold it stays empty.
            fold = a;
            break;
        }
    LineState ns = replay_line(app.browse_config(), node_line(app.browse_config(), app.browsed_line));
    int32_t committed = committed_chips(node_line(app.browse_config(), app.browsed_line), ns.to_act);
    text_label(name, Family::Mono, 23, palette::text());
    ImGui::SameLine(0, 10);
    text_label(fmt::format("{} combos", rows.size()), Family::Mono, 13, palette::text_muted());
    if (f) {
        ImGui::SameLine(0, 8);
        text_label("→ " + format_line_step(acts[*f], app.bb_display), Family::Mono, 13, palette::accent());
    }
    probe().record("inspector: " + name, head, ImVec2(head.x + W, head.y + 30), true);
    unpin(app, W, head);
    ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
    pill([&] {
        // The 2-point spacing applies only between the two segments. It is popped inside the
        // pill's body, before the cards and table below use the normal spacing.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, ImGui::GetStyle().ItemSpacing.y));
        for (auto [m, text] : {std::pair{HandTableMode::Numbers, "Numbers"}, std::pair{HandTableMode::Strategy, "Strategy"}}) {
            if (m == HandTableMode::Strategy) ImGui::SameLine();
            ImGui::PushID(int(m));
            Response r = styled_button(text, segment_style(app.browser.table == m), 0, 28);
            ImGui::PopID();
            probe().record(std::string("table: ") + text, r.min, r.max, true);
            if (r.clicked) app.browser.table = m;
        }
        ImGui::PopStyleVar();
    });
    ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
    // Legend, wrapping.
    {
        ImVec2 p0 = ImGui::GetCursorScreenPos();
        float x = p0.x, y = p0.y;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        for (const auto& e : acts) {
            std::string l = short_label(e, app.bb_display);
            float w = 10 + 5 + text_width(l, Family::Mono, 13) + 12;
            if (x + w > p0.x + W && x > p0.x) x = p0.x, y += 20;
            dl->AddRectFilled(ImVec2(x, y + 4), ImVec2(x + 10, y + 14), col(action_colour(e)), 2);
            paint_text(dl, ImVec2(x + 15, y + 9), ImVec2(0, 0.5f), l, Family::Mono, 13, palette::text());
            x += w;
        }
        ImGui::SetCursorScreenPos(p0);
        // The legend is only painted, so its space is allocated here: 18 points for one line, 38
        // for two.
        ImGui::Dummy(ImVec2(W, y - p0.y + 18));
    }
    ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
    std::vector<ComboValues> vals;
    for (const auto& r : rows) vals.push_back(combo_values(r, f, fold, app.ev_zero_baseline, committed));
    // Only the indices are sorted. rows and vals keep their common order, and both must be read
    // through order[n], or the cards and figures of different combinations would be mixed.
    std::vector<size_t> order = sort_combo_rows(vals, app.browser.sort_column, app.browser.sort_descending);
    float s = ImGui::GetStyle().ItemSpacing.x;
    // The four figure columns share what the 76-point cards column leaves: W = 400 and s = 8 give
    // (400 - 76 - 32 - 4) / 4 = 72. They never get narrower than 48.
    float w = std::max((W - 76 - 4 * s - 4) / 4, 48.0f);
    bool numbers = app.browser.table == HandTableMode::Numbers;
    if (numbers) {
        // The header cells change this copy, which is then written back. The rows were sorted
        // above, so a click on a header takes effect on the next frame.
        SortState st{app.browser.sort_descending, app.browser.sort_column};
        sortable_header_cell("CARDS", 76, 0, st);
        const char* heads[] = {"WT", "PLAY%", "EQ", "EV"};
        for (uint8_t k = 1; k <= 4; ++k) {
            ImGui::SameLine();
            sortable_header_cell(heads[k - 1], w, k, st);
        }
        app.browser.sort_descending = st.descending;
        app.browser.sort_column = st.column;
    } else {
        // The strategy table has no clickable headers, but its rows were sorted as well and keep
        // the order last chosen in the numbers table.
        ImVec2 p = ImGui::GetCursorScreenPos();
        paint_text(ImGui::GetWindowDrawList(), ImVec2(p.x + 38, p.y + 11), ImVec2(0.5f, 0.5f), "CARDS", Family::Mono, 12,
                   palette::text_muted());
        paint_text(ImGui::GetWindowDrawList(), ImVec2(p.x + 76 + s, p.y + 11), ImVec2(0, 0.5f), "STRATEGY", Family::Mono, 12,
                   palette::text_muted());
        ImGui::Dummy(ImVec2(W, 22));
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    auto strip = [&](Rgba c) {
        ImVec2 p = ImGui::GetCursorScreenPos();
        dl->AddRectFilled(p, ImVec2(p.x + W, p.y + 1), c.u32());
        ImGui::Dummy(ImVec2(W, 1));
    };
    strip(Tri{{51, 56, 68}, {138, 138, 138}, {95, 110, 232}}.get());
    Rgba pos = Tri{{88, 198, 148}, {28, 117, 80}, {28, 117, 80}}.get(), neg = Tri{{232, 119, 140}, {165, 46, 69}, {165, 46, 69}}.get();
    for (size_t n = 0; n < order.size(); ++n) {
        const auto& r = rows[order[n]];
        const ComboValues& v = vals[order[n]];
        // Everything in the row is placed relative to p: the card chips are 38 high, so the texts
        // are centred at 19.
        ImVec2 p = ImGui::GetCursorScreenPos();
        combo_cards(app, r);
        if (numbers) {
            auto cell = [&](size_t k, const std::string& text, Rgba c) {
                // This repeats the header's layout, where SameLine leaves s between cells. With W
                // = 400, s = 8 and w = 72, column 1 runs from 164 to 236, and the text ends at its
                // right edge.
                float x = p.x + 76 + s + float(k) * (w + s);
                paint_text(dl, ImVec2(x + w, p.y + 19), ImVec2(1, 0.5f), text, Family::Mono, 14, c);
            };
            cell(0, shortest_pct(v.weight), palette::text());
            if (v.play) cell(1, fmt::format("{:.1f}%", *v.play * 100.0), palette::text());
            else cell(1, "—", palette::text_dim());
            cell(2, fmt::format("{:.1f}%", v.equity * 100.0), palette::text());
            if (v.ev) {
                float x = app.bb_display ? *v.ev / 100.0f : *v.ev;
                // The sign is tested on the value itself, not on the rounded text, so a small gain
                // that reads "0.00" is still green. Exactly 0 has the plain text colour.
                cell(3, fmt::format("{:.2f}", x), *v.ev > 0 ? pos : *v.ev < 0 ? neg : palette::text());
            } else {
                cell(3, "—", palette::text_dim());
            }
        } else {
            // One strategy bar per combination.
            float bx = p.x + 76 + s, bw = std::max(W - 76 - s, 160.0f), by = p.y + 8;
            dl->AddRectFilled(ImVec2(bx, by), ImVec2(bx + bw, by + 22), palette::surface_alt().u32(), 3);
            // Here the bands come from one combination's own strategy, so an index is an action
            // index. It is limited to the last action for the colour, in case the strategy has
            // more entries than the node has actions.
            for (const Band& band : painted_bands(r.strategy, bw)) {
                dl->AddRectFilled(ImVec2(bx + band.x, by), ImVec2(bx + band.x + band.width, by + 22),
                                  col(action_colour(acts[std::min(band.index, acts.size() - 1)])));
                // A band narrower than 32 points has no room for its percentage and stays
                // unlabelled.
                if (band.width >= 32)
                    paint_text(dl, ImVec2(bx + band.x + band.width / 2, by + 11), ImVec2(0.5f, 0.5f),
                               fmt::format("{:.0f}%", r.strategy[band.index] * 100.0), Family::Mono, 13, {255, 255, 255});
            }
            dl->AddRect(ImVec2(bx, by), ImVec2(bx + bw, by + 22), palette::border().u32(), 3, 0, 0.5f);
        }
        // The next row's position is set outright, because in strategy mode the bar is only
        // painted and in numbers mode so are the figures.
        ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + 38 + ImGui::GetStyle().ItemSpacing.y));
        // The rule separates rows, so the last row gets none.
        if (n + 1 < order.size()) strip(Tri{{37, 42, 51}, {220, 220, 220}, {22, 38, 181}}.get());
    }
}

}  // namespace

void show_strategy_view(SolverApp& app, UiContext& ui) {
    // Cleared before any column is drawn, so at the end the flag tells about this frame's heights
    // alone.
    g_heights_changed = false;
    const TreeConfig& config = app.browse_config();
    LineState full = replay_line(config, app.browsed_line);
    LineState node_state = replay_line(config, node_line(config, app.browsed_line));
    ImVec2 avail = ImGui::GetContentRegionAvail();
    // This outer area is the one that scrolls. The columns and cards inside switch off their
    // scrollbars and wheel handling, so the wheel moves the whole view.
    ImGui::BeginChild("##strategy_scroll", ImVec2(avail.x, avail.y), false, ImGuiWindowFlags_HorizontalScrollbar);
    ImGui::SetCursorPos(ImVec2(14, 14));
    float W = guard_width(avail.x - 28, avail.x);
    float s = ImGui::GetStyle().ItemSpacing.x;
    // The side column takes 30% of the width within 400 to 460 points and the main column the
    // rest: W = 1400 and s = 8 give 420 and 948.
    float side = std::clamp(W * 0.3f, 400.0f, 460.0f);
    float main = std::max(W - side - 14 - 2 * s - 2, 400.0f);
    // Too narrow for the two columns side by side (the Solver tab's third panel at full
    // zoom): the side column goes below the main one, both as wide as the area.
    bool stacked = W < 400 + 400 + 14 + 2 * s + 2;
    // With s = 8 the limit is 832 points, where both columns are exactly at their 400-point
    // minimum. Any narrower, and side by side they would run past the area.
    if (stacked) main = side = W;
    // The group makes both columns one item, so the bottom margin below is placed under the taller
    // of them.
    ImGui::BeginGroup();
    column("##main_column", main, true, [&] {
        if (app.show_game_tree) show_game_tree_panel(app);
        else show_node_strategy(app, node_state);
    });
    if (stacked) {
        ImGui::Dummy(ImVec2(0, 14 - ImGui::GetStyle().ItemSpacing.y));
        ImGui::SetCursorPosX(14);
    } else {
        ImGui::SameLine(0, 14);
    }
    column("##side_column", side, false, [&] {
        side_card("##line_card", nullptr, [&](float w) { line_card(app, w, full); });
        ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
        side_card("##stacks_card", "Stacks", [&](float) { stacks_card(app, full); });
        ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
        side_card("##freq_card", "Action frequencies", [&](float w) { frequency_rows(app, w); });
        ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
        side_card("##inspector_card", "Inspector", [&](float w) { inspector(app, w); });
    });
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(0, 14));
    ImGui::EndChild();
    // Asked for after all the columns have stored their heights; the next frame then draws them at
    // the new size. Without a repaint object the correction waits for whatever causes the next
    // frame.
    if (g_heights_changed && ui.repaint) ui.repaint->now();
}

}  // namespace norvik::ui
