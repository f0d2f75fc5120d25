/*
 * Translates between seats, position pairs and pot types and their stored texts, and builds the
 * preflop range paths from them. One constant table holds both spellings and the postflop index of
 * each seat, and the seat lookups go through it. A pair keeps its preflop order, and who is out of
 * position is worked out from the postflop index when needed. Unknown text gives none or an error,
 * whereas an enum value outside its range panics.
 */
#include "src/spot/spots.h"

#include <fmt/format.h>

namespace norvik {
namespace {

// The views point at string literals, so codes handed out from the table stay valid for the whole
// run.
struct SeatInfo {
    std::string_view code;
    std::string_view upper;
    int index;  // postflop acting order
};

// Indexed by the enum (table order).
constexpr std::array<SeatInfo, 6> kSeats = {{
    {"utg", "UTG", 2},
    {"mp", "MP", 3},
    {"co", "CO", 4},
    {"bu", "BU", 5},
    {"sb", "SB", 0},
    {"bb", "BB", 1},
}};

// Uses the enum value as the table position, so the rows must stay in the order of Seat. The check
// catches a value cast from a bad number before it indexes past the end.
const SeatInfo& info(Seat s) {
    auto i = size_t(s);
    if (i >= kSeats.size()) panic("seat value {} out of range", i);
    return kSeats[i];
}

// Changes only a to z and copies other bytes as they are, so the result does not depend on the
// locale.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

}  // namespace

std::string_view seat_code(Seat s) { return info(s).code; }
std::string_view seat_upper(Seat s) { return info(s).upper; }

// The reverse of info: the row number found is cast straight back to Seat, which again relies on
// the table following the enum.
std::optional<Seat> seat_from_code(std::string_view code) {
    for (size_t i = 0; i < kSeats.size(); ++i)
        if (kSeats[i].code == code) return Seat(i);
    return std::nullopt;
}

bool is_seat_code(std::string_view text) { return seat_from_code(text).has_value(); }

int seat_index(Seat s) { return info(s).index; }

std::optional<int> seat_index(std::string_view code) {
    auto s = seat_from_code(code);
    if (!s) return std::nullopt;
    return seat_index(*s);
}

std::string PositionPair::key() const { return fmt::format("{}vs{}", seat_code(first), seat_code(second)); }

std::string PositionPair::label() const {
    return fmt::format("{} vs {}", seat_upper(first), seat_upper(second));
}

// Both functions make the same comparison and pick opposite sides, so they always name the two
// different seats of a valid pair. For utg against bb the indexes are 2 and 1, which makes bb out
// of position although utg comes first.
Seat PositionPair::oop() const { return seat_index(first) < seat_index(second) ? first : second; }
Seat PositionPair::ip() const { return seat_index(first) < seat_index(second) ? second : first; }

std::optional<PositionPair> parse_pair(std::string_view text) {
    // No seat code contains "vs", so the first match is the only split that can work. In
    // "utgvsbbvsco" the right half is "bbvsco", which is no code, and the text is rejected.
    size_t at = text.find("vs");
    if (at == std::string_view::npos) return std::nullopt;
    auto a = seat_from_code(text.substr(0, at));
    auto b = seat_from_code(text.substr(at + 2));
    if (!a || !b || *a == *b) return std::nullopt;
    return PositionPair{*a, *b};
}

std::string pair_label(std::string_view text) {
    auto p = parse_pair(text);
    return p ? p->label() : std::string(text);
}

// Starting the inner loop after the outer seat leaves out self-pairs and reversed pairs. A
// reversed key such as "bbvsutg" is not listed here, yet parse_pair accepts it.
std::vector<std::string> all_position_pairs() {
    std::vector<std::string> out;
    for (size_t i = 0; i < kSeatsInTableOrder.size(); ++i)
        for (size_t j = i + 1; j < kSeatsInTableOrder.size(); ++j)
            out.push_back(PositionPair{kSeatsInTableOrder[i], kSeatsInTableOrder[j]}.key());
    return out;
}

std::string_view pot_type_text(PotType p) {
    switch (p) {
        case PotType::Srp: return "srp";
        case PotType::ThreeBet: return "3bp";
        case PotType::FourBet: return "4bp";
        case PotType::FiveBet: return "5bp";
    }
    // Reached only by a value cast from outside the four enumerators, as each case returns.
    panic("pot type value {} out of range", int(p));
}

std::string_view pot_type_display(PotType p) {
    switch (p) {
        case PotType::Srp: return "SRP";
        case PotType::ThreeBet: return "3BP";
        case PotType::FourBet: return "4BP";
        case PotType::FiveBet: return "5BP";
    }
    panic("pot type value {} out of range", int(p));
}

// Compares against pot_type_text itself, so reading and writing cannot drift apart. A new pot type
// must also be added to kAllPotTypes to be found.
std::optional<PotType> parse_pot_type(std::string_view text) {
    for (PotType p : kAllPotTypes)
        if (pot_type_text(p) == text) return p;
    return std::nullopt;
}

std::optional<PotType> pot_type_from_index(uint8_t value) {
    // The bound is the array's size, which works as long as the enum values run from 0 without
    // gaps.
    if (value >= kAllPotTypes.size()) return std::nullopt;
    return PotType(value);
}

// Any `which` other than 0 selects the second seat's file. For a four-bet pot with bu and bb, 0
// gives "BU_4bet_vs_BB_3bet.txt" and 1 gives "BB_call_vs_BU_4bet.txt".
std::string range_file_name(PotType pot, std::string_view first_code, std::string_view second_code,
                            int which) {
    std::string a = upper_ascii(first_code), b = upper_ascii(second_code);
    // Each name starts with the seat whose range it holds, then its action against the
    // other seat's last action.
    bool first = which == 0;
    switch (pot) {
        case PotType::Srp:
            return first ? fmt::format("{}_RFI.txt", a) : fmt::format("{}_call_vs_{}_RFI.txt", b, a);
        case PotType::ThreeBet:
            return first ? fmt::format("{}_call_vs_{}_3bet.txt", a, b) : fmt::format("{}_3bet_vs_{}_RFI.txt", b, a);
        case PotType::FourBet:
            return first ? fmt::format("{}_4bet_vs_{}_3bet.txt", a, b) : fmt::format("{}_call_vs_{}_4bet.txt", b, a);
        case PotType::FiveBet:
            return first ? fmt::format("{}_call_vs_{}_5bet.txt", a, b) : fmt::format("{}_5bet_vs_{}_4bet.txt", b, a);
    }
    panic("pot type value {} out of range", int(pot));
}

Result<PreflopRangePaths> preflop_range_files(const std::filesystem::path& ranges_folder, PotType pot,
                                              std::string_view pair_key) {
    auto pair = parse_pair(pair_key);
    if (!pair) return err("invalid position pair: {}", pair_key);
    std::string_view first = seat_code(pair->first), second = seat_code(pair->second);
    // The folder is named by the lower-case code, while the file name inside it carries the
    // upper-case one.
    std::filesystem::path first_path = ranges_folder / first / range_file_name(pot, first, second, 0);
    std::filesystem::path second_path = ranges_folder / second / range_file_name(pot, first, second, 1);

    PreflopRangePaths out{std::string(pair_key), {}, {}, {}, {}, pot};
    // Files are built in preflop order and assigned here by position. With "utgvsbb" in a
    // single-raised pot the else branch runs, so oop_path ends in bb/BB_call_vs_UTG_RFI.txt and
    // ip_path in utg/UTG_RFI.txt. Seat and path must be swapped together, or a player would get
    // the other's range.
    if (seat_index(pair->first) < seat_index(pair->second)) {
        out.oop_seat = first;
        out.oop_path = std::move(first_path);
        out.ip_seat = second;
        out.ip_path = std::move(second_path);
    } else {
        out.oop_seat = second;
        out.oop_path = std::move(second_path);
        out.ip_seat = first;
        out.ip_path = std::move(first_path);
    }
    return out;
}

}  // namespace norvik
