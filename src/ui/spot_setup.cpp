/*
 * Draws the game and bet-sizing inputs straight into app.tree_config, plus the window that saves
 * the sizing as a profile. Rows are allocated at the cursor, and each cell gets an accessor to its
 * field with a formatter and a parser, so the text shown and the value stored can differ in unit.
 * The profile picker and the folder button share app.profile_listings, a cached listing that is
 * dropped when the popup is closed or the folder changes. The street blocks are drawn before the
 * tree options, so a change to the raise cap reaches them on the next frame.
 */
#include "src/ui/spot_setup.h"

#include "src/shell/settings_file.h"
#include "src/spot/spot_limits.h"
#include "src/ui/main_window.h"
#include "src/ui/probe.h"
#include "src/ui/widgets/format.h"
#include "src/ui/widgets/value_cells.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <cmath>

namespace norvik::ui {

// The rate is stored as a fraction: 0.05 gives "5.00%". NaN and infinity are shown as "0.00%".
std::string format_rake_pct(double rate) {
    if (!std::isfinite(rate)) rate = 0;
    return fmt::format("{:.2f}%", rate * 100.0);
}

// The inverse of format_rake_pct: "5% " loses the space, then the sign, and returns 0.05. Text
// that parse_decimal rejects gives nullopt. No range is checked here; the limits travel with the
// cell in show_game_section.
std::optional<double> parse_rake_pct(std::string_view text) {
    while (!text.empty() && std::isspace(uint8_t(text.back()))) text.remove_suffix(1);
    while (!text.empty() && text.back() == '%') text.remove_suffix(1);
    // The uint8_t cast above is needed because isspace is undefined for a negative char, which a
    // byte of a non-ASCII character can be.
    auto v = parse_decimal(text);
    if (!v) return std::nullopt;
    return *v / 100.0;
}

std::string format_one_decimal(double v) {
    if (!std::isfinite(v)) v = 0;
    std::string s = fmt::format("{:.1f}", v);
    // "75.0" becomes "75" while "72.5" stays. The size test comes first because size() - 2 is
    // unsigned and would wrap on a shorter string.
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}

void section_header(std::string_view caption) {
    // Placed by explicit positions: 2 px, the 24-px caption row, 2 px, the 2-px rule, 8 px.
    float w = std::max(sanitized_avail_width(), 1.0f);
    ImVec2 p = ImGui::GetCursorScreenPos();
    p.y += 2;
    // The measured line height centres the caption in its 24-px row: a height of 12 puts the text
    // 6 px below the row's top.
    float lh = font_of(Family::Semibold, 11.5f)->CalcTextSizeA(11.5f, FLT_MAX, 0, "A").y;
    ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + (24 - lh) / 2));
    text_label(upper_case(caption), Family::Semibold, 11.5f, palette::caption(), 0.9f);
    ImVec2 r(p.x, p.y + 24 + 2);
    ImGui::GetWindowDrawList()->AddRectFilled(r, ImVec2(r.x + guard_size(w), r.y + 2),
                                              tri({71, 77, 92}, {201, 164, 88}, {95, 110, 232}).get().u32());
    ImGui::SetCursorScreenPos(ImVec2(p.x, r.y + 2));
    // ImGui adds ItemSpacing.y after the item, so it is taken off here. With a spacing of 4 the
    // Dummy is 4 high and the gap still comes to 8.
    ImGui::Dummy(ImVec2(w, std::max(8 - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

namespace {

// A two-column row of the available width at the cursor, allocated.
std::array<RowRect, 2> row() {
    ImVec2 p = ImGui::GetCursorScreenPos();
    float w = std::max(sanitized_avail_width(), 16.0f);
    // The Dummy allocates the row's 34 points and moves the cursor on, so the rects are built from
    // p, which was read before it.
    ImGui::Dummy(ImVec2(w, 34));
    return two_column_rects(p.x, p.y, w);
}

// A gap of h including the spacing ImGui adds by itself: with a spacing of 4, space(8) adds a
// 4-point item. When h is below the spacing the item is 0 high and the gap is the spacing alone.
void space(float h) { ImGui::Dummy(ImVec2(0, std::max(h - ImGui::GetStyle().ItemSpacing.y, 0.0f))); }

// The accessor refers to the field itself, not to a copy, so the field must outlive it.
NumberAccess f32_access(float& v) {
    return [&v](std::optional<double> x) { return drag_value_f32_accessor(v, x); };
}

}  // namespace

// Pot and Stack are whole chips in int32 fields, while the rake rate and its cap are floats; hence
// the two kinds of accessor. The amount formatters copy bb rather than refer to it, so they don't
// depend on this call's locals.
void show_game_section(SolverApp& app) {
    section_header("Game");
    TreeConfig& c = app.tree_config;
    const bool bb = app.bb_display;
    auto amount_format = [bb](double v) { return amount_drag_formatter(bb, v); };
    auto amount_parse = [bb](std::string_view t) { return amount_drag_parser(bb, t); };
    auto chips = [&](const char* caption, int32_t& v, RowRect cell) {
        // The cell works in double but the field is an integer, so the fraction is cut before
        // formatting: 150.7 is shown as 150 chips, not rounded up to 151.
        NumberCell f{double(kMinSpotChips), double(kMaxSpotChips),
                     [bb](double x) { return amount_drag_formatter(bb, std::trunc(x)); }, amount_parse, {}, {}};
        labeled_value_cell(cell, caption, caption, [&v](std::optional<double> x) { return drag_value_i32_accessor(v, x); },
                           f);
    };
    auto r1 = row();
    chips("Pot", c.starting_pot, r1[0]);
    chips("Stack", c.effective_stack, r1[1]);
    space(8);
    auto r2 = row();
    // The limits are in the stored unit, the fraction, not in percent. Typing 5 passes through
    // parse_rake_pct and is 0.05 when it is compared with them.
    labeled_value_cell(r2[0], "Rake %", "Rake %", f32_access(c.rake_rate),
                       {0.0, double(TreeConfigLimits::kMaxRakeRate), format_rake_pct, parse_rake_pct, {}, {}});
    labeled_value_cell(r2[1], "Rake cap", "Rake cap", f32_access(c.rake_cap),
                       {0.0, double(TreeConfigLimits::kMaxRakeCap), amount_format, amount_parse, {}, {}});
}

// The open flag lives in the window's ImGui storage under an ID made from the title, so two blocks
// with the same title in one window would open and close together. A click flips the flag before
// the return, so the caller shows or hides the body in the same frame.
bool street_block_header(std::string_view title, bool captions) {
    ImGuiStorage* st = ImGui::GetStateStorage();
    const std::string key = "street_block" + std::string(title);
    ImGuiID id = ImGui::GetID(key.c_str());
    bool open = st->GetBool(id, true);
    space(4);
    float w = std::max(sanitized_avail_width(), 16.0f);
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddLine(ImVec2(p.x, p.y + 0.5f), ImVec2(p.x + w, p.y + 0.5f), palette::divider().u32());
    ImGui::Dummy(ImVec2(w, 1));
    space(4);
    p = ImGui::GetCursorScreenPos();
    ImGui::PushID(key.c_str());
    // The button spans the whole width, so the title, the captions and the arrow all react to the
    // click. It draws nothing; the texts are painted over it below.
    if (ImGui::InvisibleButton("##header", ImVec2(w, 22))) {
        open = !open;
        st->SetBool(id, open);
    }
    ImGui::PopID();
    bool hovered = ImGui::IsItemHovered();
    probe_last_item(std::string(title) + " block");
    // The hover fill has to be painted before the texts, because later calls on a draw list cover
    // earlier ones.
    if (hovered) dl->AddRectFilled(p, ImVec2(p.x + w, p.y + 22), palette::raised().u32(), 3);
    paint_text(dl, ImVec2(p.x + 2, p.y + 11), ImVec2(0, 0.5f), title, Family::Semibold, 13.5f, palette::text());
    if (captions) {
        // Each caption is centred over its half, with 8 points between the halves: w = 408 gives
        // col = 200 and centres at 100 and 308.
        float col = (w - 8) / 2;
        for (int i = 0; i < 2; ++i)
            paint_text(dl, ImVec2(p.x + col / 2 + float(i) * (col + 8), p.y + 11), ImVec2(0.5f, 0.5f), i ? "IP" : "OOP",
                       Family::Semibold, 11.5f, palette::caption());
    }
    paint_text(dl, ImVec2(p.x + w - 4, p.y + 11), ImVec2(1, 0.5f), open ? "▼" : "▶", Family::Mono, 12, palette::text_dim());
    return open;
}

// Index 0 of each pair is OOP and index 1 is IP. The editor's name joins title, caption and
// player, as in "Flop Bet OOP", which keeps the cells of all the blocks apart.
void show_street_block(std::string_view title, SizePair& bets, SizePair& raises, bool cap_raise_all_in) {
    if (!street_block_header(title, true)) return;
    space(4);
    const char* who[] = {"OOP", "IP"};
    for (auto [caption, pair] : {std::pair<const char*, SizePair*>{"Bet", &bets}, {"Raise", &raises}}) {
        auto cells = row();
        // The pair is held by pointer, so edits land in the caller's lists, and comparing it with
        // &raises limits the all-in flag to the raise row.
        for (int i = 0; i < 2; ++i)
            bet_size_list_editor(fmt::format("{} {} {}", title, caption, who[i]), cells[size_t(i)], caption,
                                 (*pair)[size_t(i)], "", pair == &raises && cap_raise_all_in);
        space(6);
    }
}

void show_tree_options(TreeConfig& c) {
    if (!street_block_header("Tree options", false)) return;
    space(4);
    auto donks = row();
    bet_size_list_editor("Turn donk", donks[0], "Turn donk", c.turn_donks, "none");
    bet_size_list_editor("River donk", donks[1], "River donk", c.river_donks, "none");
    space(8);
    auto limits = row();
    labeled_value_cell(limits[0], "Max raises", "Max raises",
                       [&c](std::optional<double> x) { return drag_value_u32_accessor(c.max_raises_per_street, x); },
                       {0.0, double(TreeConfigLimits::kMaxRaises), [](double v) { return fmt::format("{:.0f}", v); },
                        [](std::string_view t) -> std::optional<double> {
                            if (auto v = parse_u32(t)) return double(*v);
                            return std::nullopt;
                        },
                        {}, "Per street. 0 = unlimited (capped only by stacks)."});
    // Typed text is rounded to the one decimal that format_one_decimal shows, so the cell can't
    // hide a finer value: 72.46 becomes 724.6, then 725, then 72.5.
    labeled_value_cell(limits[1], "All-in at", "All-in at", f32_access(c.auto_all_in_threshold),
                       {double(TreeConfigLimits::kMinAllIn), double(TreeConfigLimits::kMaxAllIn), format_one_decimal,
                        [](std::string_view t) -> std::optional<double> {
                            auto v = parse_decimal(t);
                            if (!v) return std::nullopt;
                            return std::round(*v * 10.0) / 10.0;
                        },
                        "%", "If a bet/raise commits ≥ this % of stack, force all-in. 100% = disabled."});
    space(4);
    ImGui::PushStyleColor(ImGuiCol_Text, palette::text().vec4());
    ImGui::PushStyleColor(ImGuiCol_FrameBg, palette::field_bg().vec4());
    ImGui::PushStyleColor(ImGuiCol_CheckMark, palette::accent().vec4());
    ImGui::Checkbox("Last raise = all-in", &c.last_raise_is_all_in);
    ImGui::PopStyleColor(3);
    const char* hover = "When the raise cap is reached, the final allowed raise is forced to all-in.";
    probe_last_item("Last raise = all-in", hover);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover);
}

namespace {

void show_profile_picker(SolverApp& app, UiContext& ui) {
    float w = std::max(sanitized_avail_width(), 16.0f);
    ImGui::SetNextItemWidth(w);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, palette::field_bg().vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, palette::text().vec4());
    ImGui::PushStyleColor(ImGuiCol_PopupBg, palette::surface().vec4());
    bool open = ImGui::BeginCombo("##bet_profile_picker", app.profile_name.c_str());
    // The colours are popped before the test of open, so the early return leaves the style stack
    // balanced. EndCombo, by contrast, may be called only when BeginCombo returned true.
    ImGui::PopStyleColor(3);
    probe().record("profile picker", ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true);
    if (!open) {
        // Read afresh the next time the popup opens.
        app.profile_listings.clear();
        return;
    }
    if (app.settings.profiles_folder) {
        text_label("LIBRARY", Family::Mono, 13.5f, palette::text_muted());
        const auto& files = app.profile_listings.get(*app.settings.profiles_folder, ImGui::GetTime());
        if (files.empty()) text_label("(folder is empty)", Family::Proportional, 12.5f, palette::text_muted());
        for (const auto& rel : files) {
            const std::string label = profile_entry_label(rel);
            // The relative path is the ID, so two files whose labels come out the same remain
            // separate entries.
            ImGui::PushID(rel.string().c_str());
            ImGui::PushStyleColor(ImGuiCol_Text, palette::text().vec4());
            bool picked = ImGui::Selectable(label.c_str(), false);
            ImGui::PopStyleColor();
            ImGui::PopID();
            probe_last_item("profile " + rel.string());
            if (picked) app.load_library_profile(rel, ui.now);
        }
    }
    ImGui::EndCombo();
}

void show_profile_actions(SolverApp& app, UiContext& ui) {
    Response save = secondary_button("Save…##profile", 0, 28);
    hover_text(save, "Save current bet sizing as profile");
    if (save.clicked) app.open_save_profile_window();
    ImGui::SameLine(0, 8);
    Response folder = secondary_button("Set folder…##profile", 0, 28);
    hover_text(folder, "Library folder for .json profiles");
    if (folder.clicked) {
        FileDialogRequest req;
        req.kind = FileDialogKind::Folder;
        auto answer = app.file_dialogs().show(req);
        // There are three outcomes: an error goes to the status line, a successful answer without
        // a path changes nothing, and a path becomes the new library folder.
        if (!answer.ok()) {
            app.set_status(answer.error(), norvik::StatusKind::Error, ui.now);
        } else if (answer.value()) {
            app.settings.profiles_folder = *answer.value();
            // The cached listing belongs to the previous folder. If the settings can't be saved,
            // the new folder still applies in memory and the failure is only reported.
            app.profile_listings.clear();
            if (auto st = save_settings(app.settings); !st.ok())
                app.set_status(fmt::format("Couldn't save settings: {}", st.error()), norvik::StatusKind::Error, ui.now);
        }
    }
    if (app.settings.profiles_folder) {
        ImGui::SameLine(0, 8);
        ImGui::AlignTextToFramePadding();
        text_label("✓", Family::Proportional, 14, palette::accent());
    }
}

}  // namespace

void show_bet_sizing_section(SolverApp& app, UiContext& ui) {
    section_header("Bet sizing");
    show_profile_picker(app, ui);
    space(6);
    show_profile_actions(app, ui);
    space(2);
    TreeConfig& c = app.tree_config;
    // With no cap (0) nothing is forced: only the stacks end the raising.
    const bool cap_all_in = c.last_raise_is_all_in && c.max_raises_per_street != 0;
    show_street_block("Flop", c.flop_bets, c.flop_raises, cap_all_in);
    show_street_block("Turn", c.turn_bets, c.turn_raises, cap_all_in);
    show_street_block("River", c.river_bets, c.river_raises, cap_all_in);
    show_tree_options(c);
}

// The window lives as long as app.save_profile_open, which is cleared at the end by Cancel, by a
// save that returned true or by the title bar's close button. A save that returned false leaves it
// open with the typed name.
void show_save_profile_window(SolverApp& app, UiContext& ui) {
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    // A height of 0 lets the window fit its content, so it grows when the error line or the tip
    // appears.
    ImGui::SetNextWindowSize(ImVec2(460, 0), ImGuiCond_Always);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, palette::surface().vec4());
    ImGui::PushStyleColor(ImGuiCol_TitleBg, palette::surface_alt().vec4());
    ImGui::PushStyleColor(ImGuiCol_TitleBgActive, palette::surface_alt().vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, palette::text().vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, palette::border().vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    bool open = true;
    ImGui::Begin("Save bet sizing profile##save_profile", &open,
                 ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
    // The five colours can go once Begin has run; the two style variables stay until after End.
    ImGui::PopStyleColor(5);
    bool close = false;
    // 440 is the window's 460 less the 10-point padding on both sides.
    ImGui::Dummy(ImVec2(440, 0));
    text_label("Profile name", Family::Proportional, 14, palette::text_muted());
    space(2);
    FieldRect area{ImGui::GetCursorScreenPos(), ImVec2(0, 0)};
    float w = std::max(sanitized_avail_width(), 16.0f);
    area.max = ImVec2(area.min.x + w, area.min.y + 26);
    // The box is painted first because the frameless editor brings no background of its own, and
    // the fill would otherwise cover its text.
    ImGui::GetWindowDrawList()->AddRectFilled(area.min, area.max, palette::field_bg().u32(), 4);
    ImGui::GetWindowDrawList()->AddRect(area.min, area.max, palette::border().u32(), 4);
    std::string before = app.save_profile_name;
    frameless_editor("Profile name", app.save_profile_name, "", area);
    // An error refers to the name as it was when saving, so the first edit removes it.
    if (app.save_profile_name != before) app.save_profile_error.reset();
    ImGui::Dummy(ImVec2(w, 26));
    if (app.save_profile_error) text_label(*app.save_profile_error, Family::Proportional, 12.5f,
                                           tri({232, 119, 140}, {165, 46, 69}).get());
    space(12);
    if (secondary_button("Cancel##save_profile", 0, 30).clicked) close = true;
    ImGui::SameLine(0, 8);
    const bool has_folder = app.settings.profiles_folder.has_value();
    ImGui::BeginDisabled(!has_folder);
    Response lib = primary_button("Save to library", 0, 30);
    ImGui::EndDisabled();
    if (!has_folder) hover_text(lib, "Set a profiles library folder first (Bet sizing → Set library folder…).");
    if (lib.clicked && has_folder && app.save_profile_to_library(ui.now)) close = true;
    ImGui::SameLine(0, 8);
    if (secondary_button("Save to file…", 0, 30).clicked && app.save_profile_to_file(ui.now)) close = true;
    if (!has_folder) {
        space(8);
        text_label("Tip: set a profiles library folder via File → Bet sizing → Set library folder.", Family::Proportional,
                   12.5f, palette::text_dim());
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
    if (close || !open) app.save_profile_open = false;
}

}  // namespace norvik::ui
