// Range text: a player's range as 1,326 weights (one per Combo) and the text grammar that
// people type and files store. Parsing is all-or-nothing: the first bad token ends the
// parse with its message and no partial range escapes, so a caller keeps its previous
// range. Every weight that enters a Range is finite and in [0, 1]. The writer groups
// equal-weight classes under one bracketed block and reads back within 0.0002.
#pragma once

#include "common/result.h"
#include "poker_eval/card.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace norvik {

// One weight per Combo index, 0 = not in the range. A plain value type (5,304 bytes).
struct Range {
    std::array<float, poker_eval::kNumCombos> weights{};

    float& operator[](size_t combo) { return weights[combo]; }
    float operator[](size_t combo) const { return weights[combo]; }
    float* data() { return weights.data(); }
    const float* data() const { return weights.data(); }
    static constexpr size_t size() { return poker_eval::kNumCombos; }
    auto begin() { return weights.begin(); }
    auto end() { return weights.end(); }
    auto begin() const { return weights.begin(); }
    auto end() const { return weights.end(); }
    bool operator==(const Range&) const = default;
};

// Reads a range text. Errors (the first one ends the parse): "bad weight: '{}'",
// "bad inline weight: '{}'", "class too short: '{}'", "non-pair without s/o: '{}'",
// "bad class suffix '{}' in '{}'", "bad rank char '{}'", and "card named twice: '{}'"
// for a single combination such as AsAs.
Result<Range> parse_range(std::string_view text);

// Applies one token (a class such as "AKs", "TT+", "A2s+", a combination such as "AsKd",
// each with an optional ":weight") at `block_weight` to `weights`, overwriting what was
// there. On error `weights` may be partly changed; parse_range discards it then.
Status apply_class_token(std::string_view token, float block_weight, Range& weights);

// Writes a range as text: full-weight names first, then bracketed groups by descending
// weight ("AA, AKs, [50.00]AJs, QQ[/50.00]"). An empty range gives the empty text.
// Never fails; weights that are not positive (or NaN) are left out.
std::string format_range(const Range& weights);

}  // namespace norvik
