/*
 * Draws the spot setup card, the solver controls with their footer, the live status line and the
 * board picker, all in immediate mode from one shared SolverApp. The solver's latest event,
 * app.last_event, decides most of what is shown: small functions without drawing code turn it into
 * a footer state, a button choice and a headline, and the panels paint the results. Clicks write
 * straight back into SolverApp, so what is drawn later in the same frame can already see the
 * change. Widgets are also recorded with the probe under readable names, and those names are built
 * from the same labels and events.
 */
#include "src/ui/solve_panel.h"
#include "src/ui/tree_explorer.h"

#include "common/platform/system.h"
#include "src/ui/main_window.h"
#include "src/ui/probe.h"
#include "src/ui/spot_setup.h"
#include "src/ui/widgets/cards.h"
#include "src/ui/widgets/fields.h"
#include "src/ui/widgets/format.h"
#include "src/ui/widgets/labels.h"
#include "src/shell/settings_file.h"
#include "src/ui/window_hooks.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <cmath>

namespace norvik::ui {

namespace {
constexpr Rgba kAmber{212, 167, 62}, kGreen{47, 168, 114}, kRed{196, 58, 82};
}

// Maps the event to the footer's word, right-hand detail and bar fraction. Iteration 250 of 1000
// gives "Solving", "250 / 1000" and 0.25. A max_iter of 0 is divided as 1, and the fraction is not
// capped here but where the bar is painted. The max_iter argument appears only in the idle text.
FooterState solve_footer_state(const SolverEvent& e, uint32_t max_iter) {
    if (const auto* s = e.get<SolverEvent::Status>()) return {s->text, "", 0};
    if (const auto* p = e.get<SolverEvent::Progress>())
        return {"Solving", fmt::format("{} / {}", p->iteration, p->max_iter),
                float(double(p->iteration) / double(std::max(p->max_iter, 1u)))};
    if (e.is<SolverEvent::Finished>()) return {"Solved", "", 1};
    if (e.is<SolverEvent::Error>()) return {"Failed", "", 0};
    return {"Ready", fmt::format("— / {}", max_iter), 0};
}

bool solve_ended(const SolverEvent& e) { return e.is<SolverEvent::Finished>() || e.is<SolverEvent::Error>(); }

// Progress is tested first, so a running solve shows Cancel whether or not a game is held. Any
// other event, Status included, is decided by the game alone: none gives Run Solve, one gives New
// spot.
ActionBarKind action_bar_kind(const SolverApp& app) {
    if (app.last_event.is<SolverEvent::Progress>()) return ActionBarKind::Cancel;
    if (!app.game) return ActionBarKind::RunSolve;
    return ActionBarKind::NewSpot;
}

// Searches the full reason for known phrases and returns the first match, so order decides when a
// text holds several: one with both "busy" and "GPU error" reads "GPU busy". Matching is
// case-sensitive, and rewording a reason where it is produced drops it to the general "GPU not
// used".
std::string short_fallback_reason(std::string_view r) {
    auto has = [&](std::string_view w) { return r.find(w) != std::string_view::npos; };
    if (has("river-bucketed")) return "river-bucketed";
    if (has("busy")) return "GPU busy";
    if (has("small tree")) return "small tree";
    if (has("dedicated")) return "no dedicated GPU";
    if (has("GB of GPU memory") || has("per-buffer limit")) return "too big for the GPU";
    if (has("GPU error")) return "GPU error";
    return "GPU not used";
}

// A setting of 0 counts as one core, and a setting above the machine's count is capped: 12 on 8
// logical cores reads "8/8", 0 reads "1/8". If the logical count is unknown (0), one core is still
// shown as used.
std::string cores_text(uint64_t cores, unsigned logical) {
    uint64_t used = cores == 0 ? 1 : std::min<uint64_t>(cores, std::max(logical, 1u));
    return fmt::format("{}/{}", used, logical);
}

// Keeps the first line of a message, without the carriage return of a Windows line ending, so the
// headline stays on one row. Length is counted in characters, not bytes, to avoid splitting a
// UTF-8 sequence: 63 characters pass whole, 64 become 63 plus the ellipsis.
std::string headline_line(std::string_view message) {
    auto nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (utf8_length(line) <= 63) return std::string(line);
    return utf8_prefix(line, 63) + "…";
}

// Solver events win over the batch runner, so a finished or failed solve hides the batch state
// until last_event changes. The last member, active, makes the status dot pulse. Of the cases
// here, only a solver error fills the detail, which carries the untrimmed text for the tooltip.
Headline status_headline_for(const SolverApp& app) {
    const SolverEvent& e = app.last_event;
    if (const auto* s = e.get<SolverEvent::Status>()) return {kAmber, fmt::format("Preparing · {}", s->text), {}, true};
    if (const auto* p = e.get<SolverEvent::Progress>())
        return {kAmber, fmt::format("Solving · iter {}/{}", p->iteration, p->max_iter), {}, true};
    if (e.is<SolverEvent::Finished>()) return {kGreen, "Solved", {}, false};
    if (const auto* x = e.get<SolverEvent::Error>())
        return {kRed, fmt::format("Failed · {}", headline_line(x->text)), x->text, false};
    const RunnerStatus& r = app.runner_status;
    switch (r.kind) {
        case RunnerMessage::Kind::Running:
            // done counts completed jobs, so the current one is done + 1: with 2 of 5 complete the
            // line reads "job 3/5".
            return {kAmber, fmt::format("Batch · job {}/{}", r.done + 1, r.total), {}, true};
        case RunnerMessage::Kind::Paused: return {kAmber, fmt::format("Batch paused · job {}/{}", r.done + 1, r.total), {}, true};
        case RunnerMessage::Kind::Finished:
            return {r.failed ? kRed : kGreen,
                    fmt::format("Batch done · {} job(s), {} spot(s){}", r.total, r.done,
                                r.failed ? fmt::format(", {} failed", r.failed) : ""),
                    {}, false};
        case RunnerMessage::Kind::Failed: return {kRed, fmt::format("Batch failed · {}", r.text), {}, false};
        default: break;
    }
    return {palette::text_muted(), "Ready", {}, false};
}

// Empties the board, sparing the first three slots while the flop is locked, and moves the picker
// to the first slot that may change: index 3 when locked, otherwise 0.
void reset_board(SolverApp& app) {
    bool keep_flop = app.flop_locked();
    for (size_t i = keep_flop ? 3 : 0; i < 5; ++i) app.board[i].reset();
    // A held solution keeps its flop in the slots, so the picker and the solve agree.
    if (app.game && app.game->board.size() >= 3)
        for (size_t i = 0; i < 3; ++i) app.board[i] = app.game->board[i];
    app.board_picker_slot = keep_flop ? 3 : 0;
}

namespace {

void status_stat(std::string_view caption, std::string_view value) {
    text_label(caption, Family::Mono, 12, palette::text_muted());
    ImGui::SameLine(0, 4);
    text_label(value, Family::Mono, 13, palette::text());
}

// Indexed by the low two bits of a card number, so the order must stay clubs, diamonds, hearts,
// spades. Card 51 gives 51 & 3 = 3, a spade.
const char* kSuitGlyph[] = {"♣", "♦", "♥", "♠"};

// Paints one slot over a rectangle the caller has already made clickable; it adds no item, so
// hover tests after it still refer to the caller's button. A missing card, or a number of 52 or
// more, gets the "+" face.
void paint_board_slot(ImDrawList* dl, ImVec2 a, ImVec2 b, std::optional<poker_eval::Card> card, bool four, bool focused,
                      bool hovered) {
    float h = b.y - a.y;
    if (card && *card < 52) {
        dl->AddRectFilled(a, b, card_chip_color(*card, four).u32(), 6);
        paint_text(dl, ImVec2(a.x + 8, a.y + 6), ImVec2(0, 0), kSuitGlyph[*card & 3], Family::Mono, 13, {255, 255, 255, 220});
        char rank[2] = {card_rank_char(*card), 0};
        paint_text(dl, ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2), ImVec2(0.5f, 0.5f), rank, Family::Proportional, 0.45f * h,
                   {255, 255, 255});
        paint_text(dl, ImVec2(b.x - 8, b.y - 6), ImVec2(1, 1), kSuitGlyph[*card & 3], Family::Mono, 12, {255, 255, 255, 160});
    } else {
        dl->AddRectFilled(a, b, (focused ? palette::accent_soft() : palette::field_bg()).u32(), 6);
        paint_text(dl, ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2), ImVec2(0.5f, 0.5f), "+", Family::Proportional, 0.32f * h,
                   focused ? palette::accent() : palette::text_dim());
    }
    // Outline priority: focus first, then hover on a filled slot, then the resting border of an
    // empty slot. A filled slot that is neither focused nor hovered has no outline.
    if (focused) dl->AddRect(a, b, palette::accent().u32(), 6, 0, 2.5f);
    else if (card && hovered) dl->AddRect(a, b, palette::accent().u32(), 6, 0, 1);
    else if (!card) dl->AddRect(a, b, palette::border_strong().u32(), 6, 0, 1.5f);
}

const char* kLockedHover =
    "Flop is baked into the loaded solution — click \"New spot\" in the top bar to start a fresh solve.";

std::string slot_label(size_t i) { return fmt::format("slot {}", i + 1); }

// An invisible button takes the input and the slot is painted over the same 54 by 74 area, so the
// position must be read before the button moves the cursor. With a locked flop the first three
// slots explain themselves in a tooltip and ignore clicks; the others open the picker on
// themselves.
void board_slot_button(SolverApp& app, size_t i) {
    ImVec2 p = ImGui::GetCursorScreenPos();
    // The five buttons share one label, so the index is what keeps their ImGui IDs apart.
    ImGui::PushID(int(i));
    bool clicked = ImGui::InvisibleButton("##slot", ImVec2(54, 74));
    ImGui::PopID();
    bool locked = i < 3 && app.flop_locked();
    bool hovered = ImGui::IsItemHovered();
    std::string hover = locked ? std::string(kLockedHover) + "\nTurn and river slots stay interactive for runout navigation." : "";
    probe_last_item(slot_label(i), hover);
    paint_board_slot(ImGui::GetWindowDrawList(), p, ImVec2(p.x + 54, p.y + 74), app.board[i], app.four_color_deck, false,
                     hovered && !locked);
    if (locked && hovered) ImGui::SetTooltip("%s", hover.c_str());
    if (clicked && !locked) app.board_picker_slot = i, app.board_picker_open = true;
}

// Lists one folder as menu entries and calls itself for a subfolder only while that submenu is
// open, so closed folders are not read. Listings come from app.range_listings, which is cleared
// when the menu is opened.
void range_library_folder(SolverApp& app, const std::filesystem::path& folder, uint8_t player) {
    const FolderListing& l = app.range_listings.get(folder, ImGui::GetTime());
    if (l.folders.empty() && l.files.empty()) {
        text_label("(empty)", Family::Proportional, 13, palette::text_muted());
        return;
    }
    for (const auto& sub : l.folders) {
        std::string label = "📁 " + sub.filename().string();
        ImVec2 p = ImGui::GetCursorScreenPos();
        bool open = ImGui::BeginMenu(sub.filename().string().c_str());
        probe().record(sub.filename().string(), p, ImVec2(p.x + 240, p.y + ImGui::GetTextLineHeight()), true);
        if (open) {
            range_library_folder(app, sub, player);
            ImGui::EndMenu();
        }
    }
    if (!l.folders.empty() && !l.files.empty()) ImGui::Separator();
    for (const auto& f : l.files) {
        std::string name = f.stem().string();
        // The full path is the ID, so two files that differ only in extension, and therefore show
        // the same name, remain separate entries.
        ImGui::PushID(f.string().c_str());
        bool clicked = ImGui::Selectable(name.c_str());
        ImGui::PopID();
        probe_last_item(f.filename().string());
        if (clicked) {
            // The load takes no player argument, so app.editing_player is pointed at this card's
            // player for the call and then restored; otherwise picking a file here would change
            // which player is being edited elsewhere.
            uint8_t keep = app.editing_player;
            app.editing_player = player;
            app.load_range_library_file(f);
            app.editing_player = keep;
            ImGui::CloseCurrentPopup();
        }
    }
}

// Shows one player's range as a clickable card with a library menu button beside it. Player 0 is
// OOP, any other value is IP.
void show_range_card(SolverApp& app, uint8_t player) {
    const auto& grid = player == 0 ? app.oop_range : app.ip_range;
    double combos = 0;
    for (float w : grid) combos += w;
    // 1326 is the number of two-card hands in a deck, 52 * 51 / 2. Weights summing to 331.5
    // therefore read "25.0%" and fill 15 of the bar's 60 points.
    double share = combos / 1326.0 * 100.0;
    // The 48 points held back are the 44-point menu button plus the 4-point gap before it. The
    // floor of 120 keeps the card's width positive in a very narrow panel.
    float w = std::max(sanitized_avail_width() - 48, 120.0f);
    ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + w, a.y + 44);
    const char* who = player == 0 ? "OOP" : "IP";
    // Scopes the card, button and popup to the player. Both cards use the same labels, and the
    // popup must be opened and begun under the same ID to appear.
    ImGui::PushID(player);
    // A click on the card opens the range editor on this player's range.
    if (ImGui::InvisibleButton("##card", ImVec2(w, 44))) {
        app.range_editor.editing_player = player;
        app.range_editor_open = true;
    }
    probe_last_item(std::string(who) + " range");
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a, b, palette::field_bg().u32(), 6);
    dl->AddRect(a, b, palette::divider().u32(), 6);
    dl->AddRectFilled(a, ImVec2(a.x + 48, b.y), palette::raised().u32(), 6, ImDrawFlags_RoundCornersLeft);
    dl->AddLine(ImVec2(a.x + 48, a.y), ImVec2(a.x + 48, b.y), palette::divider().u32());
    paint_text(dl, ImVec2(a.x + 24, a.y + 22), ImVec2(0.5f, 0.5f), who, Family::Semibold, 13, palette::text_muted());
    // Top left corner of the share bar: 60 points wide, ending 12 points from the card's right
    // edge. The combo count is right-aligned against it.
    ImVec2 bar(b.x - 12 - 60, a.y + 20);
    dl->AddRectFilled(bar, ImVec2(bar.x + 60, bar.y + 4), palette::raised().u32(), 2);
    if (share > 0) dl->AddRectFilled(bar, ImVec2(bar.x + float(std::min(share / 100, 1.0)) * 60, bar.y + 4), palette::accent().u32(), 2);
    paint_text(dl, ImVec2(a.x + 48 + 14, a.y + 22), ImVec2(0, 0.5f), fmt::format("{:.1f}%", share), Family::Mono, 16,
               palette::text());
    paint_text(dl, ImVec2(bar.x - 12, a.y + 22), ImVec2(1, 0.5f), fmt::format("{:.1f} combos", combos), Family::Mono, 13,
               palette::text_dim());
    ImGui::SameLine(0, 4);
    std::string menu_label = std::string("▼##range_menu");
    Response m = glyph_button(menu_label, Family::Mono, 13, 44);
    probe().set_last_hover("");
    probe().record(std::string(who) + " ▼", m.min, m.max, true);
    if (m.clicked) {
        app.range_listings.clear();  // read afresh each time the menu opens
        ImGui::OpenPopup("##range_library");
    }
    if (ImGui::BeginPopup("##range_library")) {
        ImGui::Dummy(ImVec2(260, 0));
        if (app.settings.ranges_folder) range_library_folder(app, *app.settings.ranges_folder, player);
        else text_label("(no library folder set)", Family::Proportional, 13, palette::text_muted());
        ImGui::Separator();
        if (ImGui::Selectable("Set library folder…")) {
            FileDialogRequest req;
            req.kind = FileDialogKind::Folder;
            auto answer = app.file_dialogs().show(req);
            // Only a successful answer that holds a path changes the setting, so dismissing the
            // dialog keeps the previous folder.
            if (answer.ok() && answer.value()) {
                app.settings.ranges_folder = *answer.value();
                (void)save_settings(app.settings);
            }
            ImGui::CloseCurrentPopup();
        }
        probe_last_item("Set library folder…");
        if (ImGui::Selectable("Open editor…")) {
            app.range_editor.editing_player = player;
            app.range_editor_open = true;
        }
        probe_last_item("Open editor…");
        ImGui::EndPopup();
    }
    ImGui::PopID();
}

}  // namespace

// Two paddings are nested here: the outer one is read when the child window begins, the inner one
// applies to popups opened from inside it. The pops must mirror that, one before EndChild and one
// after, or the style stack goes out of balance.
void show_spot_setup_panel(SolverApp& app, UiContext& ui) {
    // The card scrolls: with every block open it is taller than the panel.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 18));
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, ImVec4(0, 0, 0, 0));
    // A child window without a border ignores the window padding unless this flag is set. EndChild
    // is required whatever BeginChild returns.
    ImGui::BeginChild("##spot_setup_scroll", ImVec2(0, 0), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleColor();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));  // for the menus opened from the card
    section_header("Board");
    for (size_t i = 0; i < 5; ++i) {
        // A wider gap before index 3 sets the turn and river apart from the flop.
        if (i) ImGui::SameLine(0, i == 3 ? 16 : 6);
        board_slot_button(app, i);
    }
    ImGui::SameLine(0, 12);
    if (secondary_button("Edit", 0, 30).clicked) {
        app.board_picker_open = true;
        app.board_picker_slot = 0;
        // Moves the focus to the first empty slot, starting past the flop when it is locked. With
        // three flop cards set and no turn, the picker opens on index 3.
        for (size_t i = app.flop_locked() ? 3 : 0; i < 5; ++i)
            if (!app.board[i]) {
                app.board_picker_slot = i;
                break;
            }
    }
    ImGui::Dummy(ImVec2(0, 4));
    section_header("Range");
    show_range_card(app, 0);
    show_range_card(app, 1);
    ImGui::Dummy(ImVec2(0, 4));
    show_game_section(app);
    ImGui::Dummy(ImVec2(0, 6));
    show_bet_sizing_section(app, ui);
    ImGui::Dummy(ImVec2(0, 12));
    ImGui::PopStyleVar();
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

// Draws the settings from the top down and then jumps to a fixed position for the footer, so the
// footer stays put however long the content above grows.
void show_solve_controls_panel(SolverApp& app, UiContext& ui) {
    ImVec2 wp = ImGui::GetWindowPos(), ws = ImGui::GetWindowSize();
    // The SOLVER card: iterations and target.
    ImGui::SetCursorPos(ImVec2(20, 18));
    ImGui::BeginGroup();
    section_label("Solver");
    float w = std::min(sanitized_avail_width() - 20, 363.0f);
    // Two equal fields with an 8-point gap: at the full width of 363 each gets 177.5.
    float half = (w - 8) / 2;
    // Both fields clamp on commit; loads clamp on entry (clamp_tree_config), not here.
    labeled_u32_field("Iters", app.tree_config.max_iterations, 10, 100000, half);
    ImGui::SameLine(0, 8);
    labeled_f32_field("Target", std::string("%"), app.tree_config.target_exploit_pct, 0.05f, 5.0f, 2, half);
    ImGui::Dummy(ImVec2(0, 4));
    // Draws a checkbox in the panel's colours. The probe record and the tooltip test both refer to
    // the last item, so no other item may come between them and the checkbox.
    auto checkbox = [](const char* label, bool& v, const char* hover) {
        ImGui::PushStyleColor(ImGuiCol_Text, palette::text().vec4());
        ImGui::PushStyleColor(ImGuiCol_FrameBg, palette::field_bg().vec4());
        ImGui::PushStyleColor(ImGuiCol_CheckMark, palette::accent().vec4());
        ImGui::Checkbox(label, &v);
        ImGui::PopStyleColor(3);
        probe_last_item(label, hover);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover);
    };
    checkbox("16-bit compress", app.tree_config.use_compression,
             "Store regrets + strategy in 16-bit (f16) instead of 32-bit: about HALF the RAM, so much larger trees fit. "
             "~30% slower per iteration. Reaches the usual 0.3%-of-pot target just like full precision, but won't refine "
             "below ~0.2% on very polarized boards. Turn this on for deep / many-raise spots that otherwise run out of "
             "memory.");
    checkbox("Low-memory fallback", app.tree_config.bucket_fallback,
             "If the board is too big for your RAM even with 16-bit compression, solve it anyway: river hands of similar "
             "strength share one strategy (the highest detail level that fits is picked automatically). Flop and turn keep "
             "full detail; showdowns stay exact. Only kicks in when the spot could not solve at all otherwise — the result "
             "is marked \"river-bucketed\" in the status and logs.");
    ImGui::Dummy(ImVec2(0, 14));
    section_label("Tree explorer");
    show_tree_explorer(app);
    ImGui::Dummy(ImVec2(0, 8));
    draw_divider(palette::divider());
    section_label("Jobs");
    text_label(app.runner_status.active() ? "A job run is active." : "No active runs.", Family::Proportional, 11.5f,
               palette::text_dim());
    ImGui::EndGroup();

    // The footer, pinned to the panel's bottom 86 points.
    ImGui::SetCursorScreenPos(ImVec2(wp.x + 20, wp.y + ws.y - 86 + 10));
    ImGui::BeginGroup();
    float W = std::min(sanitized_avail_width() - 20, ws.x - 40);
    // Read once before the buttons. A click below may replace last_event, and this copy keeps the
    // button width and the Reset button consistent for the rest of the frame.
    bool ended = solve_ended(app.last_event);
    // 84 is the Reset button's 76 points plus the 8-point gap before it.
    float bar_w = ended ? W - 84 : W;
    switch (action_bar_kind(app)) {
        case ActionBarKind::Cancel:
            // Cancelling only raises the flag shared with the solve. The button remains until a
            // later event replaces Progress, so pressing it again just stores true once more.
            if (secondary_button("■  Cancel", bar_w, 34).clicked && app.solve && app.solve->cancel) app.solve->cancel->store(true);
            break;
        case ActionBarKind::RunSolve: {
            // Asked once per frame, so the look of the button and the click test agree. While
            // disabled, the button is drawn in the secondary style, and an explanation is attached
            // only if a batch run is the cause.
            bool enabled = app.run_solve_enabled();
            Response r;
            if (enabled) {
                r = primary_button("▶  Run Solve", bar_w, 34);
            } else {
                ImGui::BeginDisabled(true);
                r = secondary_button("▶  Run Solve", bar_w, 34);
                ImGui::EndDisabled();
                if (app.batch_run_active())
                    hover_text(r, "Batch jobs are running — pause or cancel them before starting a new solve.");
            }
            if (r.clicked && enabled) app.begin_solve();
            break;
        }
        case ActionBarKind::NewSpot:
            if (primary_button("✚  New spot", bar_w, 34).clicked) app.reset_solve_state();
            break;
    }
    if (ended) {
        ImGui::SameLine(0, 8);
        Response r = secondary_button("Reset", 76, 34);
        hover_text(r, "Discard this solve and clear the line");
        if (r.clicked) app.reset_solve();
    }
    // Read after the buttons, so a click that changed last_event already shows in the footer of
    // this frame.
    FooterState f = solve_footer_state(app.last_event, app.tree_config.max_iterations);
    ImGui::Dummy(ImVec2(0, 2));
    ImVec2 b = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(std::max(W, 1.0f), 4));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(b, ImVec2(b.x + W, b.y + 4), palette::surface_alt().u32(), 2);
    // The fraction is capped here, so an iteration count past its maximum cannot paint beyond the
    // track.
    if (f.fraction > 0) dl->AddRectFilled(b, ImVec2(b.x + std::min(f.fraction, 1.0f) * W, b.y + 4), palette::accent().u32(), 2);
    text_label(f.word, Family::Proportional, 13, palette::text_dim());
    probe().record("footer: " + f.word, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true, f.detail);
    if (!f.detail.empty()) {
        ImGui::SameLine();
        float dw = text_width(f.detail, Family::Mono, 13);
        // Right-aligns the detail with the end of the bar by subtracting its measured width, while
        // keeping the row's height position.
        ImGui::SetCursorScreenPos(ImVec2(b.x + W - dw, ImGui::GetCursorScreenPos().y));
        text_label(f.detail, Family::Mono, 13, palette::text_dim());
    }
    ImGui::EndGroup();
    (void)ui;
}

// Lays the status out as one row, centred vertically by the height of the monospaced font. Stats
// without a value are left out, so the later ones move left.
void show_live_solve_status(SolverApp& app, UiContext& ui) {
    float h = ImGui::GetWindowSize().y;
    float line = font_of(Family::Mono, 13)->CalcTextSizeA(13, FLT_MAX, 0, "A").y;
    ImGui::SetCursorPosY((h - line) / 2);
    Headline hl = status_headline_for(app);
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(10, line));
    Rgba dot = hl.color;
    if (hl.active) {
        float t = float(ImGui::GetTime());
        // The sine is mapped to 0..1 and then to an alpha between 100 and 255, so the dot dims
        // without vanishing. One cycle takes 2π seconds, about 6.3.
        dot.a = uint8_t(std::min(255.0f, std::max(0.0f, 100 + 155 * (0.5f + 0.5f * std::sin(t)))));
        // Schedules the next frame so the pulse and the elapsed time keep moving without input:
        // about 30 times a second, or once a second while the display is paused.
        if (ui.repaint) ui.repaint->after(display_paused.load() ? 1.0 : 0.033);
    }
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 5, p.y + line / 2), 4, dot.u32(), 16);
    ImGui::SameLine(0, 6);
    Rgba tc = hl.detail ? Rgba(tri({232, 119, 140}, {165, 46, 69}).get()) : palette::text_muted();
    Response r = text_label(hl.text, Family::Mono, 12, tc);
    probe().record("status: " + hl.text, r.min, r.max, true, hl.detail.value_or(""));
    if (hl.detail && r.hovered) ImGui::SetTooltip("%s", hl.detail->c_str());
    const SolverEvent& e = app.last_event;
    std::optional<float> elapsed, exploit;
    // Points into app.last_event, so nothing in this function may replace that event while the
    // pointer is in use.
    const SolveBackend* backend = nullptr;
    if (const auto* f = e.get<SolverEvent::Finished>()) {
        elapsed = f->seconds, backend = &f->backend;
        if (std::isfinite(f->exploit)) exploit = f->exploit;
    } else if (const auto* pr = e.get<SolverEvent::Progress>()) {
        backend = &pr->backend;
        // Until a first check has run (checked_at is 0) there is no measured exploitability, so
        // the stat stays hidden. Values that are not finite are hidden as well.
        if (std::isfinite(pr->exploit) && pr->checked_at > 0) exploit = pr->exploit;
    }
    // A running solve is timed from its start on the steady clock; a finished one uses the seconds
    // stored in its event, so the figure stops. After an error no time is shown.
    if ((e.is<SolverEvent::Status>() || e.is<SolverEvent::Progress>()) && app.solve)
        elapsed = std::chrono::duration<float>(std::chrono::steady_clock::now() - app.solve->started).count();
    if (elapsed) {
        ImGui::SameLine(0, 12);
        status_stat("ELAPSED", format_duration(*elapsed));
    }
    if (exploit) {
        ImGui::SameLine(0, 12);
        status_stat("EXPLOIT", fmt::format("{:.2f}%", *exploit));
    }
    if (backend && backend->kind != SolveBackend::Kind::Unset) {
        ImGui::SameLine(0, 12);
        std::string v = backend->kind == SolveBackend::Kind::Gpu ? "GPU" : "CPU";
        std::string reason = backend->reason ? *backend->reason : "";
        if (backend->kind == SolveBackend::Kind::CpuFallback) v = fmt::format("CPU · {}", short_fallback_reason(reason));
        status_stat("DEVICE", v);
        // The hover test applies to the value text, the last thing status_stat() draws. The row
        // has room for the short reason, and the tooltip gives the full one.
        if (backend->kind == SolveBackend::Kind::CpuFallback && ImGui::IsItemHovered())
            ImGui::SetTooltip("The GPU did not take this solve: %s", reason.c_str());
    }
    if (app.tab == TopTab::Solver) {
        ImGui::SameLine(0, 12);
        ImVec2 s = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(1, 14));
        ImGui::GetWindowDrawList()->AddRectFilled(s, ImVec2(s.x + 1, s.y + 14), palette::border().u32());
        // Sums of the range weights, the same figures the range cards show as combos.
        double oop = 0, ip = 0;
        for (float v : app.oop_range) oop += v;
        for (float v : app.ip_range) ip += v;
        ImGui::SameLine(0, 12);
        status_stat("OOP", fmt::format("{:.1f}", oop));
        ImGui::SameLine(0, 12);
        status_stat("IP", fmt::format("{:.1f}", ip));
    }
    ImGui::SameLine(0, 12);
    status_stat("CORES", cores_text(app.settings.solver_cores, logical_cpu_count()));
    std::string version = fmt::format("NORVIK {}", kVersionText);
    ImGui::SameLine();
    float vw = text_width(version, Family::Mono, 12);
    // Places the version 16 points from the window's right edge, whatever the width of the stats
    // before it.
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x - 16 - vw, ImGui::GetCursorScreenPos().y));
    text_label(version, Family::Mono, 12, palette::text_muted());
}

// Draws a centred window with the five slots on top and the deck below. A click on a slot moves
// the focus, a click on a free card hands it to app.pick_board_card(), and changes reach the app
// at once instead of waiting for a button.
void show_board_picker(SolverApp& app, UiContext&) {
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::surface().vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 14));
    ImGui::Begin("##select_board", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    // Capped at 4, the river, so a larger stored slot cannot run past the board. Index 3 is titled
    // "Turn · slot 4".
    size_t focus = std::min<size_t>(app.board_picker_slot, 4);
    text_label("Select Board", Family::Semibold, 14, palette::text());
    ImGui::SameLine(0, 12);
    text_label(fmt::format("{} · slot {}", focus < 3 ? "Flop" : focus == 3 ? "Turn" : "River", focus + 1), Family::Mono, 12,
               palette::text_muted());
    // 62 is a 58-point card plus its 4-point gap, so 13 ranks span 806. Subtracting the button's
    // 38 starts it at 768, near the right end of the deck rows.
    ImGui::SameLine(62 * 13 - 38);
    if (glyph_button("×##board_close", Family::Proportional, 18, 38).clicked) app.board_picker_open = false;
    draw_divider(palette::divider());
    // The slots, focusable unless locked.
    const char* groups[] = {"FLOP", "TURN", "RIVER"};
    // First index and length of each street, so the loop covers slots 0 to 2, then 3, then 4.
    size_t first[] = {0, 3, 4}, count[] = {3, 1, 1};
    for (int g = 0; g < 3; ++g) {
        if (g) ImGui::SameLine(0, 20);
        ImGui::BeginGroup();
        text_label(groups[g], Family::Mono, 12, palette::text_dim());
        for (size_t i = first[g]; i < first[g] + count[g]; ++i) {
            if (i != first[g]) ImGui::SameLine(0, 4);
            ImVec2 p = ImGui::GetCursorScreenPos();
            ImGui::PushID(int(i) + 100);
            bool clicked = ImGui::InvisibleButton("##pslot", ImVec2(60, 86));
            ImGui::PopID();
            bool locked = i < 3 && app.flop_locked();
            probe_last_item("picker " + slot_label(i), locked ? kLockedHover : "");
            paint_board_slot(ImGui::GetWindowDrawList(), p, ImVec2(p.x + 60, p.y + 86), app.board[i], app.four_color_deck,
                             i == focus && !locked, ImGui::IsItemHovered() && !locked);
            if (locked && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kLockedHover);
            if (clicked && !locked) app.board_picker_slot = i;
        }
        ImGui::EndGroup();
    }
    ImGui::SameLine(0, 24);
    ImGui::BeginGroup();
    for (const char* hint : {"Click slot to focus", "Click card to fill", "Esc to close"})
        text_label(hint, Family::Mono, 12, palette::text_muted());
    ImGui::EndGroup();
    ImGui::Dummy(ImVec2(0, 8));
    // The deck: spades, hearts, diamonds, clubs; ace down to deuce.
    auto used = app.used_cards();
    // Suit numbers follow the order of kSuitGlyph, where 3 is spades and 0 is clubs.
    for (int suit : {3, 2, 1, 0}) {
        for (int rank = 12; rank >= 0; --rank) {
            auto card = poker_eval::make_card(rank, suit);
            if (rank != 12) ImGui::SameLine(0, 4);
            ImVec2 p = ImGui::GetCursorScreenPos();
            std::string name = card_text(card);
            bool clicked = ImGui::InvisibleButton(("##" + name).c_str(), ImVec2(58, 52));
            bool hovered = ImGui::IsItemHovered();
            probe().record(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), !used[card]);
            Rgba c = card_chip_color(card, app.four_color_deck);
            // Scales the chip colour by a percentage in integer arithmetic and caps it at 255: a
            // channel of 200 at 18% becomes 36, and 240 at 112% would be 268 and becomes 255. Used
            // cards go dark, and hovering brightens only free ones.
            auto scale = [&](int pct) {
                c.r = uint8_t(std::min(255, c.r * pct / 100)), c.g = uint8_t(std::min(255, c.g * pct / 100)),
                c.b = uint8_t(std::min(255, c.b * pct / 100));
            };
            if (used[card]) scale(18);
            else if (hovered) scale(112);
            ImDrawList* dl = ImGui::GetWindowDrawList();
            dl->AddRectFilled(p, ImVec2(p.x + 58, p.y + 52), c.u32(), 4);
            paint_text(dl, ImVec2(p.x + 8, p.y + 6), ImVec2(0, 0), kSuitGlyph[suit], Family::Mono, 12,
                       {255, 255, 255, uint8_t(used[card] ? 68 : 216)});
            char r[2] = {card_rank_char(card), 0};
            paint_text(dl, ImVec2(p.x + 29, p.y + 26), ImVec2(0.5f, 0.5f), r, Family::Proportional, 22.4f,
                       {255, 255, 255, uint8_t(used[card] ? 80 : 255)});
            // A used card still receives the click, so the test is repeated here to keep one card
            // from filling two slots.
            if (clicked && !used[card]) app.pick_board_card(card);
        }
    }
    draw_divider(palette::border());
    if (ghost_button("Reset board").clicked) reset_board(app);
    ImGui::SameLine(62 * 13 - 150);
    // Cancel, Done and the × all just clear the open flag. Nothing is committed or rolled back
    // here, since picks have already been applied.
    if (secondary_button("Cancel", 0, 30).clicked) app.board_picker_open = false;
    ImGui::SameLine(0, 6);
    if (primary_button("Done", 0, 30).clicked) app.board_picker_open = false;
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

}  // namespace norvik::ui
