/*
 * Holds the range editor's operations as free functions over a Range, grid coordinates, text and
 * paths. A pointer position becomes a cell, and painting, group selection and summaries then work
 * on that cell's combinations. Text, imports, library files and the top-percent selection go
 * through parse_range, and a range is assigned only after the parse succeeds. Saving derives the
 * hero's folder and the file name from the same seat choice that gives the scenario text. The one
 * lasting state here is the class ranking, built on first use.
 */
#include "src/app/range_editor.h"

#include "common/fs.h"
#include "poker_eval/card.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace norvik {

namespace fs = std::filesystem;
using ui::Rgba;

// The mean runs over all combinations of the class, zero weights included: a pair with three of
// its six at 1 gives avg 0.5 and in_range 3.
CellSummary cell_summary(const Range& r, int row, int col) {
    CellSummary s;
    auto combos = poker_eval::class_combos(row, col);
    float sum = 0;
    for (auto c : combos) {
        sum += r[c];
        if (r[c] > 0) ++s.in_range;
    }
    s.combos = int(combos.size());
    s.avg = combos.empty() ? 0 : sum / float(combos.size());
    return s;
}

double combo_count(const Range& r) {
    double s = 0;
    for (float w : r) s += w;
    return s;
}

void paint_class(Range& r, int row, int col, float weight) {
    // NaN is handled first because std::clamp would not turn it into a number.
    float w = std::isnan(weight) ? 0.0f : std::clamp(weight, 0.0f, 1.0f);
    for (auto c : poker_eval::class_combos(row, col)) r[c] = w;
}

GridGeometry grid_geometry(float width) {
    GridGeometry g;
    // The 36 equals the twelve 3-px gaps between 13 columns. A width of 686 gives cw 50 and ch 41;
    // a non-finite width falls back to the smallest cell.
    float cw = std::isfinite(width) ? (width - 36) / 13 : 36;
    g.cw = std::clamp(cw, 36.0f, 64.0f);
    g.ch = std::clamp(g.cw * 0.82f, 32.0f, 52.0f);
    return g;
}

std::optional<std::pair<int, int>> cell_at(float x, float y, const GridGeometry& g) {
    // The negated comparisons also reject NaN, which x < 0 would let through to the integer
    // conversion.
    if (!(x >= 0) || !(y >= 0)) return std::nullopt;
    // Divides by cell plus gap. With cw 50 the pitch is 53, so x = 52 gives column 0 but lies in
    // its gap, while x = 53 starts column 1.
    int col = int(x / (g.cw + GridGeometry::kGap)), row = int(y / (g.ch + GridGeometry::kGap));
    if (col >= kGridSide || row >= kGridSide) return std::nullopt;
    // Edges belong to the cell; the 3-px gaps to none.
    if (x - col * (g.cw + GridGeometry::kGap) > g.cw || y - row * (g.ch + GridGeometry::kGap) > g.ch) return std::nullopt;
    return std::pair{row, col};
}

// When both buttons are down the primary one wins. The result comes from comparing whole ranges,
// so holding the pointer on a cell already at the brush weight reports no change.
bool paint_step(Range& r, const PaintInput& in, float brush_weight) {
    if (!in.cell || !in.pointer_free || !(in.primary || in.secondary)) return false;
    Range before = r;
    paint_class(r, in.cell->first, in.cell->second, in.primary ? brush_weight : 0.0f);
    return !(before == r);
}

// The diagonal holds pairs, the upper right suited classes and the lower left offsuit ones.
ClassKind class_kind(int row, int col) {
    return row == col ? ClassKind::Pair : row < col ? ClassKind::Suited : ClassKind::Offsuit;
}

// Blends linearly from the empty colour at weight 0 to the full colour at 1. Kind matters only in
// the dark palette, on_accent_bar only in the light one.
Rgba cell_fill(ClassKind kind, float avg, bool dark, bool on_accent_bar) {
    Rgba full, empty;
    if (dark) {
        full = kind == ClassKind::Pair ? Rgba{107, 74, 142} : kind == ClassKind::Suited ? Rgba{47, 122, 82} : Rgba{74, 77, 84};
        empty = {26, 29, 36};
    } else {
        full = on_accent_bar ? Rgba{212, 255, 58} : Rgba{109, 63, 217};
        empty = {255, 255, 255};
    }
    float t = std::isnan(avg) ? 0.0f : std::clamp(avg, 0.0f, 1.0f);
    auto mix = [t](uint8_t f, uint8_t e) {
        // The conversion truncates: a dark pair at avg 0.5 has red (107 + 26) / 2 = 66.5, stored
        // as 66.
        return uint8_t(std::clamp(t * float(f) + (1 - t) * float(e), 0.0f, 255.0f));
    };
    return {mix(full.r, empty.r), mix(full.g, empty.g), mix(full.b, empty.b), 255};
}

CellText cell_text_colors(Rgba fill, float avg) {
    // Weighted brightness on the 0..255 scale, with green counting most. The light palette's full
    // purple (109, 63, 217) comes to about 84 and so takes white text.
    double lum = 0.2126 * fill.r + 0.7152 * fill.g + 0.0722 * fill.b;
    bool light = lum > 150;
    // Cells at or below 0.05 get muted text, with the weight fainter than the label; above that
    // both share one strong colour.
    if (avg > 0.05f) {
        Rgba c = light ? Rgba{17, 17, 17} : Rgba{255, 255, 255};
        return {c, c};
    }
    if (light) return {{43, 43, 43}, {61, 61, 61}};
    return {{195, 200, 210}, {150, 154, 165}};
}

// Adds to what is already selected, so calling it for pairs and then for suited leaves both groups
// at 1.
void select_group(Range& r, ClassGroup g) {
    for (int row = 0; row < kGridSide; ++row)
        for (int col = 0; col < kGridSide; ++col) {
            ClassKind k = class_kind(row, col);
            bool hit = (g == ClassGroup::Pairs && k == ClassKind::Pair) || (g == ClassGroup::Suited && k == ClassKind::Suited) ||
                       (g == ClassGroup::Offsuit && k == ClassKind::Offsuit);
            if (hit) paint_class(r, row, col, 1.0f);
        }
}

namespace {

// Position is the ranking, strongest first. Spelling must match poker_eval::class_name, since the
// remaining classes are found by comparing names; a mismatch would list a class twice.
constexpr const char* kTopFixed[] = {
    "AA",  "KK",  "QQ",  "JJ",  "AKs", "AKo", "TT",  "AQs", "AQo", "AJs", "KQs", "99",  "AJo",
    "ATs", "KQo", "88",  "KJs", "ATo", "QJs", "KTs", "KJo", "77",  "QTs", "JTs", "QJo", "KTo",
    "T9s", "QTo", "JTo", "66",  "98s", "K9s", "55",  "Q9s", "T8s", "J9s", "97s", "44",  "K8s",
    "87s", "T9o", "Q8s", "33",  "76s", "98o", "K7s", "J8s", "65s", "22"};

// Chen's score by rank (0 deuce … 12 ace).
double chen_score(int hi, int lo, bool suited) {
    // Ranks up to the ten score half their face value: the deuce (0) gives 1, the ten (8) gives 5.
    auto card = [](int rank) { return rank == 12 ? 10.0 : rank == 11 ? 8.0 : rank == 10 ? 7.0 : rank == 9 ? 6.0 : (rank + 2) / 2.0; };
    double s = card(hi);
    // Pairs return here, before a gap of -1 could be computed. The floor of 5 lifts 22 from 2 to
    // 5.
    if (hi == lo) return std::max(5.0, 2 * s);
    if (suited) s += 2;
    int gap = hi - lo - 1;
    s -= gap == 0 ? 0 : gap == 1 ? 1 : gap == 2 ? 2 : gap == 3 ? 4 : 5;
    // Connected and one-gap hands below queen-high gain a point: 54s scores 2.5 + 2 - 0 + 1 = 5.5.
    if (gap <= 1 && hi < 10) s += 1;
    return s;
}

}  // namespace

const std::vector<std::string>& top_class_ranking() {
    // A function-local static, so the list is built once, and concurrent first calls wait for that
    // build.
    static const std::vector<std::string> ranking = [] {
        std::vector<std::string> out(std::begin(kTopFixed), std::end(kTopFixed));
        struct Rest {
            double score;
            int row, col;
        };
        std::vector<Rest> rest;
        for (int row = 0; row < kGridSide; ++row)
            for (int col = 0; col < kGridSide; ++col) {
                std::string name = poker_eval::class_name(row, col);
                if (std::find(out.begin(), out.end(), name) != out.end()) continue;
                // Grid index 0 is the ace while rank 12 is the ace, hence the reversal; the
                // smaller index is the higher card.
                int hi = 12 - std::min(row, col), lo = 12 - std::max(row, col);
                rest.push_back({chen_score(hi, lo, row < col), row, col});
            }
        // The sort must be stable: equal scores then keep the row-by-row scan order, and the same
        // percentage selects the same classes everywhere.
        std::stable_sort(rest.begin(), rest.end(), [](const Rest& a, const Rest& b) { return a.score > b.score; });
        for (const Rest& r : rest) out.push_back(poker_eval::class_name(r.row, r.col));
        return out;
    }();
    return ranking;
}

// Counts classes, not combinations: 10 percent is 16.9, so 17 classes, whether they hold 4, 6 or
// 12 combinations.
int top_class_count(double percent) {
    double n = std::round(std::clamp(percent, 0.0, 100.0) / 100.0 * 169.0);
    return int(n);
}

// Clears first, so earlier painting is lost. Class names become combinations through the parser; a
// name it refused would use up its place without selecting anything.
void select_top(Range& r, double percent) {
    clear_range(r);
    const auto& ranking = top_class_ranking();
    int n = std::min<int>(top_class_count(percent), int(ranking.size()));
    for (int i = 0; i < n; ++i) {
        auto parsed = parse_range(ranking[size_t(i)]);
        if (!parsed.ok()) continue;
        for (size_t c = 0; c < Range::size(); ++c)
            if (parsed.value()[c] > 0) r[c] = 1.0f;
    }
}

void clear_range(Range& r) { r.weights.fill(0.0f); }

bool brush_chip_selected(float brush, float value) { return std::fabs(brush - value) < 0.01f; }

namespace {
// Separators alone count as blank, as does empty text, because all_of is true for no characters.
bool blank(std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; });
}
}  // namespace

bool apply_range_text_live(std::string_view text, Range& r, std::optional<std::string>& error) {
    // Tested before parsing, since blank text can parse as an empty range and would wipe the
    // painted one.
    if (blank(text)) return false;
    auto parsed = parse_range(text);
    if (!parsed.ok()) return false;
    r = parsed.value();
    error.reset();
    return true;
}

bool apply_range_text_parse(std::string_view text, Range& r, std::optional<std::string>& error) {
    auto parsed = parse_range(text);
    if (!parsed.ok()) {
        error = parsed.error();
        return false;
    }
    r = parsed.value();
    error.reset();
    return true;
}

// Success leaves error as it was, here and in import_merge; only the two apply functions reset it.
bool import_replace(std::string_view text, Range& r, std::optional<std::string>& error) {
    auto parsed = parse_range(text);
    if (!parsed.ok()) {
        error = parsed.error();
        return false;
    }
    r = parsed.value();
    return true;
}

bool import_merge(std::string_view text, Range& r, std::optional<std::string>& error) {
    auto parsed = parse_range(text);
    if (!parsed.ok()) {
        error = parsed.error();
        return false;
    }
    // Takes the larger weight per combination: 0.5 merged with 0.25 stays 0.5, so a merge never
    // lowers a weight.
    for (size_t c = 0; c < Range::size(); ++c)
        if (parsed.value()[c] > r[c]) r[c] = parsed.value()[c];
    return true;
}

bool is_range_file_name(std::string_view name) {
    auto dot = name.rfind('.');
    // A leading dot alone makes no extension, so ".txt" is refused while "a.TXT" passes.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext == "range" || ext == "txt";
}

// Reports no errors: a folder that can't be opened gives an empty listing, and a failure midway
// ends the loop with the entries found so far. The sort is needed because directory iteration has
// no defined order.
FolderListing list_range_folder(const fs::path& folder) {
    FolderListing out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code tec;
        bool dir = it->is_directory(tec);
        if (!tec && dir) {
            out.folders.push_back(it->path());
            continue;
        }
        if (is_range_file_name(it->path().filename().string())) out.files.push_back(it->path());
    }
    auto by_bytes = [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); };
    std::sort(out.folders.begin(), out.folders.end(), by_bytes);
    std::sort(out.files.begin(), out.files.end(), by_bytes);
    return out;
}

// Works on the path text without touching the disk, so symbolic links are not resolved. Whole
// components are compared: "ranges2/x.txt" is not under "ranges", and "ranges/bu/x.txt" gives
// "bu/x.txt".
std::string relative_range_path(const fs::path& file, const fs::path& base) {
    auto f = file.lexically_normal(), b = base.lexically_normal();
    auto [bi, fi] = std::mismatch(b.begin(), b.end(), f.begin(), f.end());
    // A trailing separator of the base leaves an empty last component.
    if (bi != b.end() && !(std::next(bi) == b.end() && bi->empty())) return file.generic_string();
    fs::path rel;
    for (; fi != f.end(); ++fi) rel /= *fi;
    return rel.generic_string();
}

bool same_range_path(const fs::path& a, const fs::path& b) {
    fs::path x(a.generic_string()), y(b.generic_string());
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

std::string range_file_stem(const fs::path& p) {
    std::string s = p.stem().string();
    return s.empty() ? "?" : s;
}


// After a parse failure the text stays filled in for editing; after a read failure it is empty.
// The range is set only on full success.
LibraryLoad load_range_file(const fs::path& path) {
    LibraryLoad out;
    auto text = read_file(path);
    if (!text.ok()) {
        out.error = fmt::format("Parse failed: {}. Edit and retry.", text.error());
        return out;
    }
    out.text = text.value();
    auto parsed = parse_range(out.text);
    if (!parsed.ok()) {
        out.error = fmt::format("Parse failed: {}. Edit and retry.", parsed.error());
        return out;
    }
    out.range = parsed.value();
    return out;
}

bool library_seats_valid(const LibraryChoice& c) { return c.seats[0] != c.seats[1] && c.seats[0] < 6 && c.seats[1] < 6; }
// Capping at 5 keeps the Seat value in range even for a choice that library_seats_valid rejects,
// so the texts can be built while the user is still choosing.
Seat library_opener(const LibraryChoice& c) { return Seat(std::min<uint8_t>(std::min(c.seats[0], c.seats[1]), 5)); }
Seat library_three_better(const LibraryChoice& c) { return Seat(std::min<uint8_t>(std::max(c.seats[0], c.seats[1]), 5)); }
Seat library_hero(const LibraryChoice& c) { return c.hero_is_opener ? library_opener(c) : library_three_better(c); }

std::string library_scenario_text(const LibraryChoice& c) {
    auto a = seat_upper(library_opener(c)), b = seat_upper(library_three_better(c));
    auto vs = [](std::string_view h, std::string_view act, std::string_view v, std::string_view vact) {
        return fmt::format("{}'s {} range (vs {}'s {})", h, act, v, vact);
    };
    bool op = c.hero_is_opener;
    // The raises alternate between the two seats, starting with the opener. The side that made the
    // last raise gets that raise's name, the other "call": in a four-bet pot the opener 4-bets and
    // the other seat calls.
    switch (c.pot) {
        case PotType::Srp: return op ? fmt::format("{}'s {} range", a, "RFI") : vs(b, "call", a, "open");
        case PotType::ThreeBet: return op ? vs(a, "call", b, "3-bet") : vs(b, "3-bet", a, "open");
        case PotType::FourBet: return op ? vs(a, "4-bet", b, "3-bet") : vs(b, "call", a, "4-bet");
        case PotType::FiveBet: return op ? vs(a, "call", b, "5-bet") : vs(b, "5-bet", a, "4-bet");
    }
    return {};
}

std::string library_file_name(const LibraryChoice& c) {
    return range_file_name(c.pot, seat_upper(library_opener(c)), seat_upper(library_three_better(c)), c.hero_is_opener ? 0 : 1);
}

// Must name the same folder and file as save_to_library, which builds its path separately and
// shows this one in its message.
std::string library_relative_path(const LibraryChoice& c) {
    return fmt::format("{}/{}", seat_code(library_hero(c)), library_file_name(c));
}

LibrarySaveStatus save_to_library(const fs::path& ranges_folder, const LibraryChoice& c, const Range& r) {
    // Checked before any path is built, because the capped seats would otherwise still give a file
    // name.
    if (!library_seats_valid(c)) return {false, "Save failed: pick two different seats"};
    fs::path dir = ranges_folder / std::string(seat_code(library_hero(c)));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return {false, fmt::format("Save failed: {}", ec.message())};
    if (auto st = write_file_atomic(dir / library_file_name(c), format_range(r)); !st.ok())
        return {false, fmt::format("Save failed: {}", st.error())};
    return {true, fmt::format("Saved {}", library_relative_path(c))};
}

// Surplus entries are ignored and weights are copied without clamping.
Range range_from_weights(const std::vector<float>& w) {
    Range r;
    for (size_t i = 0; i < Range::size() && i < w.size(); ++i) r[i] = w[i];
    return r;
}

// Resizes the vector to the full range, whatever its length was.
void store_weights(const Range& r, std::vector<float>& w) { w.assign(r.begin(), r.end()); }

}  // namespace norvik
