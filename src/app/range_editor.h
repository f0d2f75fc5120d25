// The Range Editor's state and logic, apart from drawing: the 13×13 class grid over a
// Range, painting, the quick selections, range text applied live, import (replace or
// merge), the ranges folder listing and saving a range into the library under its seat
// and scenario. Everything here is plain C++ over values so tables of cases test it
// without a window. Bad text or files never change a range: parsing is all-or-nothing.
#pragma once

#include "src/app/range_library.h"
#include "common/result.h"
#include "src/app/theme.h"
#include "src/spot/range.h"
#include "src/spot/spots.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

inline constexpr int kGridSide = 13;

// ---- the grid

struct CellSummary {
    float avg = 0;       // mean weight of the class's combinations
    int in_range = 0;    // combinations with a weight above 0
    int combos = 0;      // 6, 4 or 12
};
CellSummary cell_summary(const Range& r, int row, int col);
// Sum of all 1,326 weights.
double combo_count(const Range& r);
// Every combination of the class gets `weight` clamped to 0..1 (NaN paints 0).
void paint_class(Range& r, int row, int col, float weight);

// Cell size for a grid column `width` wide: cw = (W − 36)/13 in 36…64, ch = 0.82 cw in 32…52.
struct GridGeometry {
    float cw = 36, ch = 32;
    static constexpr float kGap = 3;
};
GridGeometry grid_geometry(float width);
// The cell under a point given relative to the grid's top-left; none in a gap or outside.
std::optional<std::pair<int, int>> cell_at(float x, float y, const GridGeometry& g);

// One frame of drag painting: the primary button paints the brush, the secondary clears.
// `pointer_free` is false while another window or a popup is under the pointer.
struct PaintInput {
    std::optional<std::pair<int, int>> cell;
    bool primary = false, secondary = false, pointer_free = true;
};
// True when the range changed.
bool paint_step(Range& r, const PaintInput& in, float brush_weight);

// Fill and text colours of a cell for a palette (dark, or light with/without the accent bar).
enum class ClassKind : uint8_t { Pair, Suited, Offsuit };
ClassKind class_kind(int row, int col);
ui::Rgba cell_fill(ClassKind kind, float avg, bool dark, bool on_accent_bar);
struct CellText {
    ui::Rgba label, weight;
};
CellText cell_text_colors(ui::Rgba fill, float avg);

// ---- SELECT bar

enum class ClassGroup : uint8_t { Pairs, Suited, Offsuit };
// Every combination of the group gets weight 1; other classes keep theirs.
void select_group(Range& r, ClassGroup g);
// All 169 classes strongest first: the 49 of the fixed list, then the rest by the Chen
// score (high card, pair, suitedness, gap), ties by grid position.
const std::vector<std::string>& top_class_ranking();
// Classes selected by a share p of the 169: p/100 × 169 rounded half away from zero.
int top_class_count(double percent);
// Replaces the range by the strongest top_class_count(percent) classes at weight 1.
void select_top(Range& r, double percent);
void clear_range(Range& r);

// ---- brush and range text

// A brush chip shows selected within 0.01 of its value.
bool brush_chip_selected(float brush, float value);

// The live parse of the RANGE TEXT box after an edit: text that parses replaces the range
// and clears the message; blank or unfinished text changes nothing and says nothing (a
// select-all and Delete keeps the painted range). True when the range was replaced.
bool apply_range_text_live(std::string_view text, Range& r, std::optional<std::string>& error);
// "Parse": like the live parse, but a blank text empties the range and a failure keeps
// the parser's message.
bool apply_range_text_parse(std::string_view text, Range& r, std::optional<std::string>& error);

// Import range: "Replace" and "Merge" (each weight becomes the larger one). True when the
// text parsed (the window closes); on failure the message is the parser's.
bool import_replace(std::string_view text, Range& r, std::optional<std::string>& error);
bool import_merge(std::string_view text, Range& r, std::optional<std::string>& error);

// ---- the ranges folder

// `file` relative to `base` with "/" separators; the full path when it is not under base.
std::string relative_range_path(const std::filesystem::path& file, const std::filesystem::path& base);
// Component-wise, case-sensitive; "utg/UTG_RFI.txt" equals "utg\UTG_RFI.txt" on no system
// but its own separator, so both go through the "/" form.
bool same_range_path(const std::filesystem::path& a, const std::filesystem::path& b);
// File stem, "?" when empty.
std::string range_file_stem(const std::filesystem::path& p);

// The editor's folder tree reads its listings through the library's cache.
using FolderTreeCache = ListingCache;

// A file of the library read for a player: the parsed range, or the text and the message
// "Parse failed: {}. Edit and retry." for the Import range window.
struct LibraryLoad {
    std::optional<Range> range;
    std::string text;
    std::string error;
};
LibraryLoad load_range_file(const std::filesystem::path& path);

// ---- Save to library

struct LibraryChoice {
    PotType pot = PotType::ThreeBet;
    std::array<uint8_t, 2> seats{3, 4};  // utg 0 … bb 5
    bool hero_is_opener = true;
};
// The opener is the seat with the lower index; false when the seats are equal or out of range.
bool library_seats_valid(const LibraryChoice& c);
Seat library_opener(const LibraryChoice& c);
Seat library_three_better(const LibraryChoice& c);
Seat library_hero(const LibraryChoice& c);
// "BU's call range (vs SB's 3-bet)", "CO's RFI range".
std::string library_scenario_text(const LibraryChoice& c);
// "BU_call_vs_SB_3bet.txt".
std::string library_file_name(const LibraryChoice& c);
// "bu/BU_call_vs_SB_3bet.txt".
std::string library_relative_path(const LibraryChoice& c);

struct LibrarySaveStatus {
    bool ok = false;
    std::string message;
};
// Creates ranges_folder/hero and writes format_range through the atomic writer:
// "Saved bu/BU_call_vs_SB_3bet.txt" or "Save failed: {}".
LibrarySaveStatus save_to_library(const std::filesystem::path& ranges_folder, const LibraryChoice& c, const Range& r);

// ---- the editor's state in the application object

struct RangeEditorState {
    uint8_t editing_player = 0;  // 0 OOP, 1 IP
    float brush_weight = 1.0f;
    std::array<std::optional<std::filesystem::path>, 2> range_files;
    std::string parse_dialog_text;
    uint8_t parse_dialog_player = 0;
    std::optional<std::string> parse_dialog_error;
    LibraryChoice library;
    std::optional<LibrarySaveStatus> library_save_status;
    FolderTreeCache folders;
};

// Copies between the application's weight vectors and a Range (missing entries are 0).
Range range_from_weights(const std::vector<float>& w);
void store_weights(const Range& r, std::vector<float>& w);

}  // namespace norvik
