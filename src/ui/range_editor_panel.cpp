/*
 * Draws the Range Editor and Import range windows in ImGui's immediate mode and carries out the
 * file and folder commands around them. The two players' weight vectors in the app are the stored
 * state: a helper builds a Range from one of them, an edit changes it, and the result is written
 * back only when it differs. Text, target player and parse error live in one shared editor state,
 * so a file that fails to parse can hand its text to the Import window. Folder picks report errors
 * with a file-level time, which has to be set before they run.
 */
#include "src/ui/range_editor_panel.h"

#include "src/app/range_editor.h"
#include "src/spot/bet_sizing.h"
#include "common/fs.h"
#include "src/shell/settings_file.h"
#include "src/spot/range_save.h"
#include "src/ui/probe.h"
#include "src/ui/widgets/buttons.h"
#include "src/ui/widgets/labels.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

namespace norvik::ui {

namespace {

namespace fs = std::filesystem;

// Player 1 is IP and any other value is OOP. The reference is to the app's live vector, so writing
// through it changes the range itself, not a copy.
std::vector<float>& weights_of(SolverApp& app, uint8_t player) { return player == 1 ? app.ip_range : app.oop_range; }

// Runs `edit` on the player's range and stores it back when it changed.
template <typename F>
auto edit_range(SolverApp& app, uint8_t player, F edit) {
    Range r = range_from_weights(weights_of(app, player));
    Range before = r;
    // The result is held in a variable, so the edit must return something. Callers with nothing to
    // report end their lambda in ", 0", as a void lambda would not compile here.
    auto out = edit(r);
    // Comparing with the copy taken before the edit means a parse that leaves the range alone also
    // leaves the stored weights untouched.
    if (!(r == before)) store_weights(r, weights_of(app, player));
    return out;
}

double now_seconds() { return ImGui::GetTime(); }

// The frame's time, for the status toast of a settings write that failed.
Instant g_now{};

// Lets ImGui edit a std::string in place. ImGui calls this when the text needs a different buffer
// size, and UserData is the string that multiline passed in.
int resize_callback(ImGuiInputTextCallbackData* d) {
    if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(d->UserData);
        s->resize(size_t(d->BufTextLen));
        // The resize may have moved the string's storage, so ImGui must be given the new pointer
        // or it would go on writing to the old one.
        d->Buf = s->data();
    }
    return 0;
}

// Draws an editable text box over the caller's string and returns true in a frame where the text
// changed. The hint may be null, in which case nothing is drawn in the empty box.
bool multiline(const char* id, const char* probe_label, std::string& text, ImVec2 size, const char* hint) {
    ImGui::PushFont(font_of(Family::Mono, 13));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, palette::field_bg().vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, palette::text().vec4());
    ImVec2 p = ImGui::GetCursorScreenPos();
    // ImGui counts the terminating zero in the buffer size, hence the + 1: a string with a
    // capacity of 15 offers 16 bytes, and longer text goes through resize_callback first.
    bool changed = ImGui::InputTextMultiline(id, text.data(), text.capacity() + 1, size, ImGuiInputTextFlags_CallbackResize,
                                             resize_callback, &text);
    // The hint is painted at the position saved before the box was drawn, because the cursor has
    // moved on since. It disappears as soon as the box is being edited, even while still empty.
    if (text.empty() && !ImGui::IsItemActive() && hint)
        ImGui::GetWindowDrawList()->AddText(ImVec2(p.x + 6, p.y + 4), palette::text_dim().u32(), hint);
    probe_last_item(probe_label);
    ImGui::PopStyleColor(2);
    ImGui::PopFont();
    return changed;
}

// A framed card section of the editor's right column, as tall as its content: the body is
// drawn first on a front channel, the frame behind it once its height is known.
template <typename F>
void section(F body) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // A draw list cannot be split again while it is split, so a body must not use channels on this
    // same window's list. A child window opened by the body has a list of its own.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(top.x + 14, top.y + 10));
    // The section's right edge bounds every available-width question inside it.
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    float saved_right = w->ContentRegionRect.Max.x;
    // The content starts 14 in from the left and ends 14 before the right edge, so a body that
    // asks for the available width gets 310 - 28 = 282.
    w->ContentRegionRect.Max.x = top.x + 310 - 14;
    ImGui::BeginGroup();
    ImGui::PushItemWidth(310 - 28);
    // A zero-height item of full width keeps the group 282 wide even when the body draws only
    // narrow widgets.
    ImGui::Dummy(ImVec2(310 - 28, 0));
    body();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    // The window's own edge is put back before anything else is laid out, otherwise the narrowed
    // width would leak into later widgets of the column.
    w->ContentRegionRect.Max.x = saved_right;
    // EndGroup makes the whole group the last item, so its bottom edge is the body's real height.
    // Submitting another item before this read would give the wrong frame.
    float bottom = ImGui::GetItemRectMax().y + 14;
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(top, ImVec2(top.x + 310, bottom), palette::surface().u32(), 8);
    dl->AddRect(top, ImVec2(top.x + 310, bottom), palette::divider().u32(), 8);
    dl->ChannelsMerge();
    ImGui::SetCursorScreenPos(ImVec2(top.x, bottom + 12));
    // Moving the cursor alone does not grow the window's content. This empty item makes the 12
    // pixel gap count, so the column's scroll range covers the card.
    ImGui::Dummy(ImVec2(310, 0));
}

// Draws the title, player switch, combo count and close button. Closing is only reported through
// the flag, so that the caller can skip the body and still end the window properly.
void header(SolverApp& app, bool& close) {
    auto& ed = app.range_editor;
    ImGui::SetCursorPos(ImVec2(18, 12));
    ImGui::BeginGroup();
    text_label("Range editor", Family::Semibold, 17, palette::text());
    ImGui::SameLine(0, 14);
    show_segmented_row({{0, "OOP"}, {1, "IP"}}, ed.editing_player);
    ImGui::SameLine();
    // Read after the player switch, so a change of player shows that player's count in the same
    // frame.
    Range r = range_from_weights(weights_of(app, ed.editing_player));
    double s = combo_count(r);
    // There are 52 * 51 / 2 = 1326 two-card combos, so a weighted count of 66.3 reads as 5.0% of
    // hands.
    std::string count = fmt::format("{:.1f}", s), note = fmt::format("combos · {:.1f}% of hands", s / 1326.0 * 100.0);
    // Leaves 38 for the close button and 14 for the margin. The count and its note are measured
    // and placed to end 12 pixels before that point, so they stay right-aligned as the digits
    // change.
    float right = ImGui::GetWindowWidth() - 14 - 38;
    float w = text_width(note, Family::Proportional, 13) + 6 + text_width(count, Family::Mono, 22) + 12;
    ImGui::SetCursorPosX(right - w);
    text_label(count, Family::Mono, 22, palette::text());
    ImGui::SameLine(0, 6);
    text_label(note, Family::Proportional, 13, palette::text_dim());
    ImGui::SameLine(right);
    if (glyph_button("×##range_editor_close", Family::Proportional, 23, 38).clicked) close = true;
    // The group becomes the last item, and show_range_editor takes its bottom edge as the place
    // for the divider. Nothing should be drawn after it in this method.
    ImGui::EndGroup();
}

// Each button runs one edit on the range of the player being edited. The buttons come before the
// grid reads the range, so their effect is visible in the same frame.
void select_bar(SolverApp& app) {
    uint8_t p = app.range_editor.editing_player;
    text_label("SELECT", Family::Semibold, 11.5f, palette::caption(), 0.9f);
    struct G {
        const char* label;
        ClassGroup g;
    } groups[] = {{"Pairs", ClassGroup::Pairs}, {"Suited", ClassGroup::Suited}, {"Offsuit", ClassGroup::Offsuit}};
    for (auto& g : groups) {
        ImGui::SameLine();
        if (secondary_button(g.label, 0, 30).clicked) edit_range(app, p, [&](Range& r) { return select_group(r, g.g), 0; });
    }
    ImGui::SameLine(0, 18);
    text_label("TOP", Family::Semibold, 11.5f, palette::caption(), 0.9f);
    for (int share : {10, 25, 50}) {
        ImGui::SameLine();
        if (secondary_button(fmt::format("{}%", share), 0, 30).clicked)
            edit_range(app, p, [&](Range& r) { return select_top(r, share), 0; });
    }
    ImGui::SameLine();
    if (danger_button("Clear##select").clicked) edit_range(app, p, [](Range& r) { return clear_range(r), 0; });
}

// Shows the 13 by 13 matrix of hand classes and paints on it with the mouse. The cells are drawn
// straight to the draw list, so hovering is worked out from the pointer position and not from
// ImGui items.
void grid(SolverApp& app) {
    auto& ed = app.range_editor;
    select_bar(app);
    if (const auto& f = ed.range_files[ed.editing_player]) {
        ImGui::Dummy(ImVec2(0, 0));
        text_label("Loaded", Family::Proportional, 13, palette::text_dim());
        ImGui::SameLine();
        text_label(range_file_stem(*f), Family::Mono, 13, palette::accent());
    }
    ImGui::Dummy(ImVec2(0, 4));
    float avail = ImGui::GetContentRegionAvail().x;
    // A width that is not finite would spoil all cell positions, so 640 is used in its place.
    GridGeometry g = grid_geometry(std::isfinite(avail) ? avail : 640);
    // Short screens: the cells also shrink to keep all 13 rows and the hint in the column.
    float rows_h = ImGui::GetContentRegionAvail().y - 30;
    // Cells only ever shrink here. With 520 pixels for the rows, each gets 40 less the gap, but
    // never under 26, so on a very short screen the grid may run past the column.
    if (std::isfinite(rows_h)) g.ch = std::min(g.ch, std::max(rows_h / 13 - GridGeometry::kGap, 26.0f));
    ImVec2 o = ImGui::GetCursorScreenPos();
    // Reserves the grid's area in the layout, since cells painted on the draw list take up no
    // space by themselves.
    ImGui::Dummy(ImVec2(13 * (g.cw + GridGeometry::kGap), 13 * (g.ch + GridGeometry::kGap)));
    ImGuiIO& io = ImGui::GetIO();
    // Paints only when nothing else (Import range, a popup, a dragged widget) owns the pointer.
    bool free = ImGui::IsWindowHovered() && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
    std::optional<std::pair<int, int>> hover;
    if (free) hover = cell_at(io.MousePos.x - o.x, io.MousePos.y - o.y, g);
    Range r = range_from_weights(weights_of(app, ed.editing_player));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The theme flags are read once, so all 169 cells of a frame are coloured for the same theme.
    bool dark = DARK_MODE.load(), bar = ON_ACCENT_BAR.load();
    for (int row = 0; row < kGridSide; ++row)
        for (int col = 0; col < kGridSide; ++col) {
            // Cells repeat every width + 3 pixels: at a width of 40, column 2 starts 86 to the
            // right of the grid's origin.
            ImVec2 a(o.x + col * (g.cw + 3), o.y + row * (g.ch + 3)), b(a.x + g.cw, a.y + g.ch);
            CellSummary s = cell_summary(r, row, col);
            Rgba fill = cell_fill(class_kind(row, col), s.avg, dark, bar);
            dl->AddRectFilled(a, b, fill.u32(), 4);
            if (!dark && s.avg < 0.999f) dl->AddRect(a, b, palette::divider().u32(), 4);
            // A bar along the bottom marks classes with only some combos in the range. With 3 of 6
            // combos and a cell 42 wide it is (42 - 2) * 3 / 6 = 20 pixels long; empty and
            // complete classes get none.
            if (s.in_range > 0 && s.in_range < s.combos)
                dl->AddRectFilled(ImVec2(a.x + 1, b.y - 4), ImVec2(a.x + 1 + (g.cw - 2) * s.in_range / s.combos, b.y - 1),
                                  palette::accent_border().u32());
            bool hovered = hover && hover->first == row && hover->second == col;
            if (hovered) dl->AddRect(a, b, palette::accent().u32(), 4, 0, 2);
            CellText t = cell_text_colors(fill, s.avg);
            std::string name = poker_eval::class_name(row, col);
            ImVec2 c((a.x + b.x) / 2, (a.y + b.y) / 2);
            // Both texts are offset by a share of the cell height, so they keep their distance
            // when rows shrink. At a height of 50 the name sits 8 above the centre and the weight
            // 11 below.
            paint_text(dl, ImVec2(c.x, c.y - 0.16f * g.ch), ImVec2(0.5f, 0.5f), name, Family::Mono, 13.5f, t.label);
            paint_text(dl, ImVec2(c.x, c.y + 0.22f * g.ch), ImVec2(0.5f, 0.5f), fmt::format("{:.2f}", s.avg), Family::Mono, 11,
                       t.weight);
            probe().record("cell " + name, a, b, true);
        }
    // Painting runs after the cells are drawn, so a stroke made in this frame becomes visible in
    // the next one. The weights are stored only when paint_step reports a change.
    PaintInput in{hover, ImGui::IsMouseDown(ImGuiMouseButton_Left), ImGui::IsMouseDown(ImGuiMouseButton_Right), free};
    if (paint_step(r, in, ed.brush_weight)) store_weights(r, weights_of(app, ed.editing_player));
    ImGui::Dummy(ImVec2(0, 2));
    text_label("Left-click paints with the brush weight · right-click clears · drag to paint a block", Family::Proportional, 13,
               palette::text_dim());
}

// The chips and the slider write the same brush weight, which grid passes to paint_step. Moving
// the slider therefore also decides which chip shows as selected.
void brush_section(SolverApp& app) {
    auto& ed = app.range_editor;
    caption_row("Brush weight");
    for (float v : {1.0f, 0.75f, 0.5f, 0.25f}) {
        if (toggle_chip(fmt::format("{:.2f}", v), brush_chip_selected(ed.brush_weight, v), 58, 32).clicked) ed.brush_weight = v;
        ImGui::SameLine();
    }
    ImGui::NewLine();
    text_label("Custom", Family::Proportional, 14, palette::text_muted());
    // The fixed offset of 78 lines this control up with the ones beside Pot and Seats in the
    // library card.
    ImGui::SameLine(78);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, palette::divider().vec4());
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, palette::divider().vec4());
    ImGui::PushStyleColor(ImGuiCol_SliderGrab, palette::accent().vec4());
    ImGui::PushStyleColor(ImGuiCol_SliderGrabActive, palette::accent().vec4());
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x, 60.0f));
    ImGui::SliderFloat("##brush_weight", &ed.brush_weight, 0, 1, "%.2f");
    probe_last_item("brush slider");
    ImGui::PopStyleColor(4);
}

void text_section(SolverApp& app) {
    auto& ed = app.range_editor;
    caption_row("Range text");
    // Each change of the text is applied to the edited player's range at once. The text and its
    // error are the same fields the Import range window uses, so text left by a failed file load
    // appears here too.
    if (multiline("##range_text", "range text", ed.parse_dialog_text, ImVec2(ImGui::GetContentRegionAvail().x, 116), "AA, KK, AKs, AKo, 8d7h, JJ+ …"))
        edit_range(app, ed.editing_player, [&](Range& r) { return apply_range_text_live(ed.parse_dialog_text, r, ed.parse_dialog_error); });
    if (ed.parse_dialog_error) text_label("× " + *ed.parse_dialog_error, Family::Mono, 12, palette::danger());
    // Runs the parse on demand, even when the text has not changed. The error line is drawn above
    // this button, so a message it sets shows from the next frame.
    if (secondary_button("Parse", 0, 30).clicked)
        edit_range(app, ed.editing_player, [&](Range& r) { return apply_range_text_parse(ed.parse_dialog_text, r, ed.parse_dialog_error); });
    ImGui::SameLine();
    // Empties only the text and its error; the range keeps its weights.
    if (secondary_button("Clear##text", 0, 30).clicked) ed.parse_dialog_text.clear(), ed.parse_dialog_error.reset();
}

void library_save_section(SolverApp& app) {
    auto& ed = app.range_editor;
    auto& c = ed.library;
    caption_row("Save to library");
    text_label("Pot", Family::Proportional, 14, palette::text_muted());
    ImGui::SameLine(78);
    for (PotType p : kAllPotTypes) {
        if (toggle_chip(pot_type_display(p), c.pot == p, 46, 28).clicked) c.pot = p;
        ImGui::SameLine();
    }
    ImGui::NewLine();
    text_label("Seats", Family::Proportional, 14, palette::text_muted());
    for (int i = 0; i < 2; ++i) {
        // An offset of 0 means directly after the previous item, so the second seat follows the
        // first, while the first starts at the shared column of 78.
        ImGui::SameLine(i == 0 ? 78 : 0);
        if (i == 1) {
            text_label("vs", Family::Proportional, 14, palette::text_muted());
            ImGui::SameLine();
        }
        ImGui::SetNextItemWidth(56);
        const char* id = i == 0 ? "##library_seat_a" : "##library_seat_b";
        // Seats run from 0 to 5. A stored value above that, such as 9, is shown as seat 5 but
        // stays as it is until another seat is picked.
        if (ImGui::BeginCombo(id, std::string(seat_upper(Seat(std::min<uint8_t>(c.seats[i], 5)))).c_str())) {
            for (uint8_t s = 0; s < 6; ++s)
                if (ImGui::Selectable(std::string(seat_upper(Seat(s))).c_str(), c.seats[i] == s)) c.seats[i] = s;
            ImGui::EndCombo();
        }
        probe_last_item(id);
    }
    if (!library_seats_valid(c)) {
        text_label("Pick two different seats.", Family::Mono, 12, palette::danger());
        // Without a valid pair of seats there is no opener, scenario or file name to show, so the
        // rest of the card, including its save button, is left out.
        return;
    }
    std::string a(seat_upper(library_opener(c))), b(seat_upper(library_three_better(c)));
    // The two chips work as a pair of radio buttons on one flag, so exactly one of them is
    // selected.
    if (toggle_chip(a + " · opener", c.hero_is_opener, 0, 30).clicked) c.hero_is_opener = true;
    ImGui::SameLine();
    if (toggle_chip(b + " · 3-better", !c.hero_is_opener, 0, 30).clicked) c.hero_is_opener = false;
    text_label(library_scenario_text(c), Family::Proportional, 13, palette::text());
    const auto& folder = app.settings.ranges_folder;
    std::string hero(seat_code(library_hero(c)));
    // Previews the target as folder, then the hero's seat, then the file name. An ellipsis takes
    // the folder's place while none is set.
    path_box(folder ? (*folder / hero / library_file_name(c)).string() : fmt::format("…/{}/{}", hero, library_file_name(c)));
    if (!folder) text_label("Set a ranges folder first (Library card below).", Family::Mono, 12, palette::danger());
    // The folder is tested again beside the click, so the dereference below does not rely on the
    // button being disabled. The outcome is kept in the editor state because a click lasts one
    // frame and its message must stay longer.
    if (enabled_primary_button(folder.has_value(), "Save to library").clicked && folder)
        ed.library_save_status = save_to_library(*folder, c, range_from_weights(weights_of(app, ed.editing_player)));
    if (ed.library_save_status)
        text_label(ed.library_save_status->message, Family::Mono, 12,
                   ed.library_save_status->ok ? palette::success() : palette::danger());
}

// Draws one folder and calls itself for each open subfolder. A click is only noted in the last
// argument and acted on by folder_section after the walk, so a load cannot change the range or the
// marked file halfway through.
void folder_tree(SolverApp& app, const fs::path& folder, const fs::path& base, std::optional<fs::path>& clicked) {
    auto& ed = app.range_editor;
    const FolderListing& l = ed.folders.get(folder, now_seconds());
    if (l.folders.empty() && l.files.empty()) {
        text_label("(empty)", Family::Mono, 13, palette::text_dim());
        return;
    }
    // Copies: a nested read may replace this folder's cache entry.
    FolderListing listing = l;
    ImGui::PushFont(font_of(Family::Mono, 13));
    for (const auto& sub : listing.folders) {
        // All folder nodes share the label "##folder", so the full path is pushed as the ID to
        // keep their open states apart.
        ImGui::PushID(sub.string().c_str());
        ImGui::PushStyleColor(ImGuiCol_Text, palette::text_muted().vec4());
        // A small folder drawn as two rectangles: the atlas has no folder glyph.
        bool open = ImGui::TreeNodeEx("##folder", ImGuiTreeNodeFlags_SpanAvailWidth, "     %s", sub.filename().string().c_str());
        ImVec2 m = ImGui::GetItemRectMin();
        float x = m.x + ImGui::GetTreeNodeToLabelSpacing(), y = m.y + 5;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(ImVec2(x, y), ImVec2(x + 6, y + 3), palette::text_muted().u32(), 1);
        dl->AddRectFilled(ImVec2(x, y + 2), ImVec2(x + 14, y + 11), palette::text_muted().u32(), 1);
        probe_last_item("folder " + sub.filename().string());
        ImGui::PopStyleColor();
        if (open) {
            // The base is passed down unchanged, so files at any depth are named relative to the
            // top folder. TreePop must follow only for a node that is open.
            folder_tree(app, sub, base, clicked);
            ImGui::TreePop();
        }
        ImGui::PopID();
    }
    if (!listing.folders.empty() && !listing.files.empty()) ImGui::Dummy(ImVec2(0, 0));
    const auto& marked = ed.range_files[ed.editing_player];
    for (const auto& f : listing.files) {
        std::string rel = relative_range_path(f, base);
        // The mark is the path kept by load_range_library_file for the player being edited, so
        // switching players moves the tick.
        bool on = marked && same_range_path(*marked, rel);
        std::string label = on ? "✓ " + range_file_stem(f) : range_file_stem(f);
        ImGui::PushStyleColor(ImGuiCol_Text, (on ? palette::accent() : palette::text_muted()).vec4());
        // The relative path after ## gives each row its own ID without being shown, so the tick
        // can appear in the label and files with equal names stay distinct.
        if (ImGui::Selectable((label + "##" + rel).c_str(), on)) clicked = rel;
        probe_last_item("file " + rel);
        ImGui::PopStyleColor();
    }
    ImGui::PopFont();
}

// Asks for a folder; a pick is stored in `target` and the settings are written at once.
void pick_folder_into(SolverApp& app, std::optional<fs::path>& target, std::optional<fs::path> start, std::string title) {
    FileDialogRequest req;
    req.kind = FileDialogKind::Folder;
    req.title = std::move(title);
    req.start_folder = std::move(start);
    auto answer = app.file_dialogs().show(req);
    if (!answer.ok()) return app.set_status(answer.error(), norvik::StatusKind::Error, g_now);
    if (!answer.value()) return;
    target = *answer.value();
    // Cached listings are dropped so the tree reads the new folder. If the settings write below
    // fails, the new folder still holds for the running program and the status line gives the
    // error.
    app.range_editor.folders.clear();
    if (auto st = save_settings(app.settings); !st.ok()) app.set_status(st.error(), norvik::StatusKind::Error, g_now);
}

void pick_folder(SolverApp& app, std::optional<fs::path> start, std::string title) {
    pick_folder_into(app, app.settings.ranges_folder, std::move(start), std::move(title));
}

void folder_section(SolverApp& app) {
    const auto& folder = app.settings.ranges_folder;
    section_label("Library");
    ImGui::SameLine(ImGui::GetContentRegionAvail().x - 64);
    // The click is only remembered here and handled at the end, so the whole card is drawn with
    // one folder setting.
    bool change = secondary_button("Change…", 0, 30).clicked;
    path_box(folder ? folder->string() : "(no folder set)");
    if (folder) {
        std::optional<fs::path> clicked;
        ImGui::BeginChild("##ranges_tree", ImVec2(0, 170), false);
        folder_tree(app, *folder, *folder, clicked);
        ImGui::EndChild();
        if (clicked) load_range_library_file(app, *clicked);
    } else if (secondary_button("Choose folder…", 0, 30).clicked) {
        pick_folder(app, std::nullopt, "");
    }
    // The folder is copied into the start argument, which matters because the pick overwrites that
    // very setting.
    if (change) pick_folder(app, folder, "Pick ranges folder");
}

}  // namespace
void save_current_range_to_file(SolverApp& app, Instant now);
namespace {

void footer(SolverApp& app) {
    if (secondary_button("Save to file…", 0, 30).clicked) save_current_range_to_file(app, g_now);
    float w = text_width("Cancel", Family::Semibold, 13.5f) + text_width("Apply", Family::Semibold, 13.5f) + 24 * 2 + 6 + 18;
    ImGui::SameLine(ImGui::GetWindowWidth() - w - 18);
    if (secondary_button("Cancel##range_editor", 0, 30).clicked) app.range_editor_open = false;
    ImGui::SameLine(0, 6);
    if (primary_button("Apply", 0, 30).clicked) app.range_editor_open = false;
}

}  // namespace

// A file that parses replaces the edited player's weights and becomes that player's marked file.
// One that does not leaves both alone and opens the Import range window with its text and error.
void load_range_library_file(SolverApp& app, const fs::path& path) {
    auto& ed = app.range_editor;
    // Paths from the tree are relative to the ranges folder and are joined to it here. An absolute
    // path, or any path while no folder is set, is used as given.
    fs::path full = path.is_absolute() || !app.settings.ranges_folder ? path : *app.settings.ranges_folder / path;
    LibraryLoad l = load_range_file(full);
    if (l.range) {
        store_weights(*l.range, weights_of(app, ed.editing_player));
        // The path is kept as it was passed in, not in its joined form, because the tree compares
        // it with relative paths.
        ed.range_files[ed.editing_player] = path;
        return;
    }
    ed.parse_dialog_text = l.text;
    // The Import window starts on the player being edited but has its own target, which can then
    // be switched without changing the editor's player.
    ed.parse_dialog_player = ed.editing_player;
    ed.parse_dialog_error = l.error;
    app.import_range_open = true;
}

// Dialog and read errors end in the status line, while a file that reads but does not parse is
// handed to the Import range window for correction. The weights change only after a successful
// parse.
void open_range_from_file(SolverApp& app, Instant now) {
    auto& ed = app.range_editor;
    FileDialogRequest req;
    req.kind = FileDialogKind::Open;
    req.filters = {{"Range text", {"txt", "range"}}};
    req.start_folder = app.settings.ranges_folder;
    auto answer = app.file_dialogs().show(req);
    if (!answer.ok()) return app.set_status(answer.error(), norvik::StatusKind::Error, now);
    if (!answer.value()) return;
    auto text = read_file(*answer.value());
    if (!text.ok()) return app.set_status(text.error(), norvik::StatusKind::Error, now);
    auto parsed = parse_range(text.value());
    if (parsed.ok()) {
        store_weights(parsed.value(), weights_of(app, ed.editing_player));
        return;
    }
    ed.parse_dialog_text = text.value();
    ed.parse_dialog_player = ed.editing_player;
    ed.parse_dialog_error = fmt::format("Parse failed: {}. Edit and retry.", parsed.error());
    app.import_range_open = true;
}

void save_current_range_to_file(SolverApp& app, Instant now) {
    // The order matches the player numbers, OOP at 0 and IP at 1, so the editing player can serve
    // as an index into the pair.
    std::array<Range, 2> ranges{range_from_weights(app.oop_range), range_from_weights(app.ip_range)};
    auto r = save_range_text_dialog(RangeEditorView{ranges, app.range_editor.editing_player, app.settings}, app.file_dialogs());
    if (!r.ok()) app.set_status(r.error(), norvik::StatusKind::Error, now);
}

void set_ranges_folder(SolverApp& app, Instant now) {
    // The folder pick reports errors with this time, and it can be started from the menu when the
    // editor has not been drawn to set it.
    g_now = now;
    pick_folder(app, std::nullopt, "");
}

void open_profile_from_file(SolverApp& app, Instant now) {
    FileDialogRequest req;
    req.kind = FileDialogKind::Open;
    req.filters = {{"JSON profile", {"json"}}};
    req.start_folder = app.settings.profiles_folder;
    auto answer = app.file_dialogs().show(req);
    if (!answer.ok()) return app.set_status(answer.error(), norvik::StatusKind::Error, now);
    if (!answer.value()) return;
    // The profile is loaded in full before the app is touched, so a failure leaves both the bet
    // sizes and the profile name as they were.
    auto profile = load_profile(*answer.value());
    if (!profile.ok()) return app.set_status(profile.error(), norvik::StatusKind::Error, now);
    app.apply_bet_profile(profile.value());
    app.profile_name = profile.value().name;
}

void set_profiles_folder(SolverApp& app, Instant now) {
    g_now = now;
    pick_folder_into(app, app.settings.profiles_folder, std::nullopt, "");
}

void show_range_editor(SolverApp& app, UiContext& ui) {
    g_now = ui.now;
    ImGuiIO& io = ImGui::GetIO();
    // Keeps 48 pixels of the screen free within limits: a height of 768 gives 720, and 1080 is
    // capped at 900. Below 608 the window stays at 560.
    float h = std::clamp(io.DisplaySize.y - 48, 560.0f, 900.0f);
    // The pivot of one half centres the window, and setting it each frame keeps it centred when
    // the main window is resized.
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(1180, h));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::surface().vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, palette::border().vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    bool open = true;
    ImGui::Begin("Range Editor##range_editor", &open,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar);
    // The styles are needed only by Begin. Popping them right after it keeps the child windows and
    // popups inside from inheriting them.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    bool close = false;
    header(app, close);
    ImVec2 wp = ImGui::GetWindowPos();
    float W = ImGui::GetWindowWidth();
    float y = ImGui::GetItemRectMax().y + 12;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(wp.x, y), ImVec2(wp.x + W, y), palette::divider().u32());
    // After a click on close the body is skipped for this last frame, but End below must still run
    // to match Begin.
    if (!close) {
        float body_top = y + 1, footer_h = 54, body_bottom = wp.y + h - footer_h;
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(wp.x + 1, body_top), ImVec2(wp.x + W - 1, wp.y + h - 1), palette::bg().u32(), 8,
                                                  ImDrawFlags_RoundCornersBottom);
        ImGui::SetCursorScreenPos(ImVec2(wp.x + 16, body_top + 16));
        ImGui::BeginGroup();
        ImGui::PushItemWidth(-1);
        // The grid gets what the cards leave: 1180 - 32 - 310 - 16 = 822. The 32 taken off the
        // height is a margin of 16 above and below.
        ImGui::BeginChild("##range_grid_column", ImVec2(W - 32 - 310 - 16, body_bottom - body_top - 32), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
        grid(app);
        ImGui::EndChild();
        ImGui::SameLine(0, 16);
        // Unlike the grid column, this one may scroll, so cards taller than the window can still
        // be reached.
        ImGui::BeginChild("##range_card_column", ImVec2(310 + 8, body_bottom - body_top - 32), false, ImGuiWindowFlags_NoBackground);
        section([&] { brush_section(app); });
        section([&] { text_section(app); });
        section([&] { library_save_section(app); });
        section([&] { folder_section(app); });
        ImGui::EndChild();
        ImGui::PopItemWidth();
        ImGui::EndGroup();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(wp.x, body_bottom), ImVec2(wp.x + W, body_bottom), palette::border().u32());
        ImGui::SetCursorScreenPos(ImVec2(wp.x + 18, body_bottom + 12));
        footer(app);
    }
    ImGui::End();
    if (!open || close) app.range_editor_open = false;
}

// Works on its own target player and on the text shared with the editor's text card. Nothing
// reaches a range until Replace or Merge is pressed.
void show_import_range(SolverApp& app) {
    auto& ed = app.range_editor;
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // The size applies only the first time, so a user's resizing is kept, while the position is
    // centred again in each frame.
    ImGui::SetNextWindowSize(ImVec2(680, 480), ImGuiCond_FirstUseEver);
    // Asking for focus in every frame keeps this window in front of the range editor when both are
    // open.
    ImGui::SetNextWindowFocus();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 12));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::surface().vec4());
    ImGui::PushStyleColor(ImGuiCol_TitleBgActive, palette::raised().vec4());
    ImGui::PushStyleColor(ImGuiCol_TitleBg, palette::raised().vec4());
    bool open = true, close = false;
    ImGui::Begin("Import range", &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove);
    text_label("Target", Family::Proportional, 14, palette::text_muted());
    for (uint8_t p : {uint8_t(0), uint8_t(1)}) {
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, palette::text().vec4());
        if (ImGui::Selectable(p == 0 ? "OOP##import" : "IP##import", ed.parse_dialog_player == p, 0, ImVec2(40, 0)))
            ed.parse_dialog_player = p;
        probe_last_item(p == 0 ? "import OOP" : "import IP");
        ImGui::PopStyleColor();
    }
    ImGui::PushTextWrapPos(0);
    ImGui::PushStyleColor(ImGuiCol_Text, palette::text_muted().vec4());
    ImGui::TextWrapped("%s", "Accepts shorthand (AA, KK, AKs:0.5), specific combos (8d7h), weight blocks ([10.80]…[/10.80]), and ‘+’ "
                             "expansions (JJ+, AJs+).");
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    multiline("##import_text", "import text", ed.parse_dialog_text, ImVec2(ImGui::GetContentRegionAvail().x, 280), nullptr);
    if (ed.parse_dialog_error) text_label("Error: " + *ed.parse_dialog_error, Family::Proportional, 13, palette::danger());
    if (secondary_button("Cancel##import", 0, 30).clicked) close = true;
    ImGui::SameLine();
    uint8_t target = ed.parse_dialog_player;
    // The import's own result decides whether to close. When it returns false, the window stays
    // open with the text still there to correct.
    if (primary_button("Replace", 80, 28).clicked)
        close = edit_range(app, target, [&](Range& r) { return import_replace(ed.parse_dialog_text, r, ed.parse_dialog_error); });
    ImGui::SameLine();
    if (secondary_button("Merge", 0, 30).clicked)
        close = edit_range(app, target, [&](Range& r) { return import_merge(ed.parse_dialog_text, r, ed.parse_dialog_error); });
    ImGui::End();
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar();
    if (!open || close) app.import_range_open = false;
}

}  // namespace norvik::ui
