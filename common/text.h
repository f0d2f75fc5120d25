// Number texts shared by every module: shortest round-trip floats (the JSON files and the
// logs rely on them) and short duration texts for diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvik {

// Shortest decimal that reads back as the same f32; whole values keep ".0" (300.0, 0.05).
// Not-finite values give "NaN", "inf" or "-inf"; callers that must refuse them check first.
std::string shortest_f32(float v);
// The same for f64.
std::string shortest_f64(double v);
// Shortest f64 in the layout of the Ryu printer: digits as plain decimals while the
// decimal exponent lies in -5 < e <= 16 (whole values keep ".0"), otherwise d.ddde±x with
// no padding of the exponent (1e-7, 1.5e16). Not-finite values as shortest_f64.
std::string ryu_f64(double v);
// Shortest f32 text without the forced ".0" on whole values ("1000" rather than "1000.0").
std::string shortest_f32_plain(float v);

// A duration for diagnostics: "1.5s", "12.345ms", "850µs", "850ns", "1.234567891s" — in the
// largest unit it reaches, with every digit down to the nanosecond it needs (trailing zeros
// dropped).
std::string format_elapsed(double seconds);
std::string format_elapsed_ns(uint64_t nanoseconds);

// ASCII helpers for parsers.
std::string_view trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);
// Input text for a message: control characters (and DEL) become "\n", "\r", "\t" or
// "\u00xx", so a hostile file cannot break a log line or drive the terminal.
std::string escape_controls(std::string_view s);

}  // namespace norvik
