// Boards and the four built-in flop lists. A list is text, one flop per line of six
// characters ending in CR LF, embedded in the program and read with the same forgiving
// line reader as any flop list a user supplies: malformed lines are skipped, never
// reported. The built-in lists are parsed once and kept for the life of the process.
#pragma once

#include "common/result.h"
#include "poker_eval/card.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

// A three-card board as written: cards in the order of the text.
using Flop = std::array<poker_eval::Card, 3>;

// Card texts one after another: "AsKdQh". Works for three to five cards (or any count).
std::string board_text(std::span<const poker_eval::Card> cards);

// Reads a board text of three to five distinct cards ("AsKdQh", "askdqh2c"), surrounding
// white space ignored. Errors: "bad board '{}': expected 3 to 5 cards",
// the card reader's "bad rank '{}' in '{}'" / "bad suit '{}' in '{}'", and
// "card named twice: '{}'".
Result<std::vector<poker_eval::Card>> parse_board(std::string_view text);

// Two characters: rank (2-9, T, J, Q, K, A, either case) then suit (c, d, h, s, either
// case). None for anything else, including non-ASCII bytes and other lengths.
std::optional<poker_eval::Card> parse_board_card(std::string_view two);

// A position in a flop list text; lines end at line feeds (a CR before it belongs to
// the ending). The text must outlive the cursor.
struct BoardLineCursor {
    std::string_view text;
    size_t pos = 0;
};

// The next line that holds a flop: trimmed, exactly six bytes, three cards that parse
// and are pairwise different. Other lines are skipped. None at the end of the text.
std::optional<Flop> next_board_line(BoardLineCursor& cursor);

// Every flop that next_board_line accepts, in order.
std::vector<Flop> collect_boards(std::string_view text);

// The built-in lists, in their text order. all_flops: one flop of each of the 1,755
// classes of flops equal up to a renaming of suits. The subsets: 25, 74 and 184
// representative flops. Thread-safe; the references stay valid for the process.
const std::vector<Flop>& all_flops();
const std::vector<Flop>& flop_subset_25();
const std::vector<Flop>& flop_subset_74();
const std::vector<Flop>& flop_subset_184();

// The list texts themselves (six characters and CR LF per flop), as embedded.
std::string_view all_flops_text();
std::string_view flop_subset_25_text();
std::string_view flop_subset_74_text();
std::string_view flop_subset_184_text();

}  // namespace norvik
