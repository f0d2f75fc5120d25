// Seats of a six-handed table, the pairs of seats that meet after the flop, preflop pot
// types and the file names of the preflop range library. Seats travel as their exact
// lower-case codes in files and keys ("utgvsbb"); the enum is the typed form in code.
// Two orders exist: table order (utg … bb, the order pairs are listed in) and the
// postflop seat index (sb 0, bb 1, utg 2 … bu 5; the lower index is out of position).
#pragma once

#include "common/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

// Enumerated in table order (preflop acting order).
enum class Seat : uint8_t { Utg, Mp, Co, Bu, Sb, Bb };

inline constexpr std::array<Seat, 6> kSeatsInTableOrder = {Seat::Utg, Seat::Mp, Seat::Co,
                                                           Seat::Bu,  Seat::Sb, Seat::Bb};

// "utg", "mp", "co", "bu", "sb", "bb".
std::string_view seat_code(Seat s);
// "UTG", "MP", … as shown in labels and range file names.
std::string_view seat_upper(Seat s);
// Exact lower-case code to seat; none for anything else (case matters, nothing trimmed).
std::optional<Seat> seat_from_code(std::string_view code);
// True exactly for the six lower-case codes.
bool is_seat_code(std::string_view text);
// Postflop acting index: sb 0, bb 1, utg 2, mp 3, co 4, bu 5.
int seat_index(Seat s);
// The same for a code; none for a text that is no seat code.
std::optional<int> seat_index(std::string_view code);

// Two distinct seats: `first` raised first in preflop, `second` is the other player.
struct PositionPair {
    Seat first;
    Seat second;

    // "{}vs{}" with the lower-case codes: "utgvsbb".
    std::string key() const;
    // "{} vs {}" with the upper-case codes: "UTG vs BB".
    std::string label() const;
    // The out-of-position seat (lower seat index) and the in-position seat.
    Seat oop() const;
    Seat ip() const;
    bool operator==(const PositionPair&) const = default;
};

// Splits at the first "vs"; both sides must be seat codes and differ. Nothing is trimmed
// and no case is folded: "UTGvsBB" and "utg vs bb" are none.
std::optional<PositionPair> parse_pair(std::string_view text);
// "UTG vs BB" for a key parse_pair accepts, else the text unchanged.
std::string pair_label(std::string_view text);
// The 15 keys: each seat with every later seat in table order (utgvsmp … sbvsbb).
std::vector<std::string> all_position_pairs();

// The preflop action that led to the spot; the value is the stored byte.
enum class PotType : uint8_t { Srp = 0, ThreeBet = 1, FourBet = 2, FiveBet = 3 };

inline constexpr std::array<PotType, 4> kAllPotTypes = {PotType::Srp, PotType::ThreeBet,
                                                        PotType::FourBet, PotType::FiveBet};

// Stored text (files, folder names): "srp", "3bp", "4bp", "5bp".
std::string_view pot_type_text(PotType p);
// Display text (labels, the "{PotType}" naming placeholder): "SRP", "3BP", "4BP", "5BP".
std::string_view pot_type_display(PotType p);
// Exact stored text to PotType; none otherwise.
std::optional<PotType> parse_pot_type(std::string_view text);
// Byte 0..3 to PotType; none for any other byte.
std::optional<PotType> pot_type_from_index(uint8_t value);

// File name of one seat's preflop range: which = 0 the first seat's file, 1 the second's
// ("BU_RFI.txt", "BB_call_vs_BU_RFI.txt"). The codes are written in upper case as given.
std::string range_file_name(PotType pot, std::string_view first_code, std::string_view second_code,
                            int which);

struct PreflopRangePaths {
    std::string pair;      // the key passed in
    std::string oop_seat;  // lower-case code of the seat with the lower seat index
    std::string ip_seat;
    std::filesystem::path oop_path;
    std::filesystem::path ip_path;
    PotType pot_type;
};

// Paths of both seats' range files: ranges_folder / seat code / range_file_name. Does not
// look at the disk. Error "invalid position pair: {}" for a key parse_pair rejects.
Result<PreflopRangePaths> preflop_range_files(const std::filesystem::path& ranges_folder,
                                              PotType pot, std::string_view pair_key);

}  // namespace norvik
