/*
 * Converts cards to and from board text and supplies the built-in flop lists. A single board is
 * parsed strictly and reports what is wrong, whereas line-by-line reading skips whatever isn't a
 * valid flop. The full list is generated as text and the subsets are literals; all of them pass
 * through the same line reader into vectors that are built once and kept. Texts and vectors
 * therefore list their flops in the same order.
 */
#include "src/spot/boards.h"

#include "common/text.h"

#include <algorithm>
#include <string>

namespace norvik {
namespace {

using poker_eval::Card;

// The representative subsets, each flop in the same canonical suit form as all_flops.
constexpr std::string_view kFlopSubset25 =
    "Kh3h3d\r\n7h6h7d\r\nQh7hQd\r\nAh3h2d\r\n8s4d2h\r\nQs5d2h\r\nQs6d2h\r\nKh9h2d\r\n"
    "Qh2hKd\r\n8s5d3h\r\nJsTd3h\r\nJh3hAd\r\n6h4hJd\r\nTs9d4h\r\nTh4hJd\r\nKhTh4d\r\n"
    "Ts6d5h\r\nAs6d5h\r\n9h7h5d\r\n9h5hKd\r\nTh8h7d\r\nJh8h7d\r\nAhQh7h\r\nKh7hAd\r\n"
    "As9d8h\r\n";

// Each record is six card characters plus "\r\n". The line reader drops a malformed record
// silently, so a typing slip here would shorten the parsed list instead of raising an error.
constexpr std::string_view kFlopSubset74 =
    "4h2h2d\r\n4h3h3d\r\n4h2h4d\r\n6s5d5h\r\nTs6d6h\r\nKh6h6d\r\nQs7d7h\r\nKh7h7d\r\n"
    "8h5h8d\r\n9h6h9d\r\n3sTdTh\r\nAhThTd\r\nJh7hJd\r\nKhQhQd\r\nAhQhQd\r\nJsKdKh\r\n"
    "4sAdAh\r\n3h2h5d\r\n6s3d2h\r\n7h3h2d\r\n3h2hJd\r\nTs4d2h\r\nAh2h4d\r\n7h5h2d\r\n"
    "Qh2h7d\r\nKs7d2h\r\n9s8d2h\r\nTs8d2h\r\nJs8d2h\r\nAh9h2d\r\nJh2hAd\r\n4h3h9d\r\n"
    "Ks4d3h\r\n9s5d3h\r\nQs6d3h\r\nAh3h8d\r\nTh3h9d\r\nQhTh3d\r\nKsTd3h\r\n7h4h5d\r\n"
    "6h4h8d\r\n8h4h7d\r\n9h4h8d\r\nQs9d4h\r\nJh4hQd\r\nKsJd4h\r\nQh4hAd\r\nJs6d5h\r\n"
    "6h5hKd\r\nJs7d5h\r\n9h8h5d\r\nKs8d5h\r\n9h5hJd\r\n9h5hAd\r\nQsJd5h\r\nKhJh5h\r\n"
    "AsKd5h\r\n9s7d6h\r\nTs7d6h\r\nKh7h6h\r\nTh9h6h\r\nQh6h9d\r\nKh9h6d\r\nQsTd6h\r\n"
    "Jh8h7d\r\nAh8h7d\r\nQh9h7h\r\nQh7hTd\r\nJh8hTd\r\nAsJd8h\r\nKsTd9h\r\nJhThAd\r\n"
    "KhThQd\r\nAhQhKd\r\n";

constexpr std::string_view kFlopSubset184 =
    "3h2h9d\r\n3s4d4h\r\n3s9d9h\r\n3sQdQh\r\n4h2h7d\r\n4h3h2h\r\n4sJdJh\r\n5h3hJd\r\n"
    "5h4h3d\r\n5h4hKd\r\n5s3d2h\r\n5s4d2h\r\n5sAdAh\r\n5sJdJh\r\n5sTdTh\r\n6h2h5d\r\n"
    "6h2h8d\r\n6h2hQd\r\n6h3h9d\r\n6h4h3h\r\n6h5h2d\r\n6s2d2h\r\n6s3d2h\r\n6sKdKh\r\n"
    "7h2h3d\r\n7h3hAd\r\n7h4h6d\r\n7h4hTd\r\n7h5hQd\r\n7h6h5d\r\n7h6hKd\r\n7s3d2h\r\n"
    "7s5d5h\r\n7sJdJh\r\n8h3h3d\r\n8h3h7d\r\n8h3h8d\r\n8h4h2d\r\n8h5h3d\r\n8h5h6d\r\n"
    "8h6h4d\r\n8h6h5d\r\n8h6h6d\r\n8h7h5d\r\n8h7hTd\r\n8s7d3h\r\n8s7d4h\r\n9h2h7d\r\n"
    "9h3h9d\r\n9h5h7d\r\n9h5hQd\r\n9h5hTd\r\n9h6h6d\r\n9h7h5d\r\n9h8h4d\r\n9h8hAd\r\n"
    "9s4d2h\r\n9s6d4h\r\n9s6d6h\r\n9s8d3h\r\n9s8d5h\r\n9s8d6h\r\n9sKdKh\r\nAh2h7d\r\n"
    "Ah3h2d\r\nAh4h2d\r\nAh5h4d\r\nAh6h3d\r\nAh7h5h\r\nAh7hQd\r\nAh8h5h\r\nAh9h6h\r\n"
    "Ah9hKd\r\nAhJh3d\r\nAhJhAd\r\nAhKh7d\r\nAhKh8d\r\nAhKhKd\r\nAhQh3h\r\nAhQhJd\r\n"
    "AhQhKd\r\nAhTh2d\r\nAhTh6d\r\nAs4d3h\r\nAs5d3h\r\nAs6d4h\r\nAs6d5h\r\nAs7d3h\r\n"
    "As7d6h\r\nAs8d2h\r\nAs9d9h\r\nAsAdAh\r\nAsQd6h\r\nAsTd3h\r\nAsTd5h\r\nAsTd7h\r\n"
    "Jh2h5d\r\nJh5h2d\r\nJh5hAd\r\nJh6h4h\r\nJh6h6d\r\nJh7h3h\r\nJh8h3d\r\nJh8hTd\r\n"
    "Jh9h4d\r\nJh9h4h\r\nJhTh9d\r\nJs3d3h\r\nJs4d3h\r\nJs6d2h\r\nJs6d5h\r\nJs8d4h\r\n"
    "Js8d7h\r\nJs9d7h\r\nJsTd4h\r\nJsTd6h\r\nKh2h3d\r\nKh3h4d\r\nKh4h5d\r\nKh4hKd\r\n"
    "Kh5hTd\r\nKh6h5h\r\nKh6hJd\r\nKh8h2d\r\nKh8hAd\r\nKh9h7h\r\nKhJhAd\r\nKhJhTh\r\n"
    "KhQh3d\r\nKhQh6h\r\nKhQh7d\r\nKs4d4h\r\nKs5d4h\r\nKs6d3h\r\nKs6d4h\r\nKs8d2h\r\n"
    "Ks9d5h\r\nKsJd8h\r\nKsQdJh\r\nQh2hJd\r\nQh2hKd\r\nQh5h9d\r\nQh6h8d\r\nQh7h4d\r\n"
    "Qh7hAd\r\nQh7hKd\r\nQh8h2d\r\nQh8hQd\r\nQh9h3h\r\nQh9hAd\r\nQh9hKd\r\nQhJh5d\r\n"
    "QhJhTd\r\nQhTh2d\r\nQs3d2h\r\nQs6d4h\r\nQs7d3h\r\nQs7d7h\r\nQs8d4h\r\nQs9d4h\r\n"
    "QsJd4h\r\nQsJd9h\r\nQsTd2h\r\nQsTd5h\r\nTh3hKd\r\nTh4hAd\r\nTh5h4d\r\nTh5hQd\r\n"
    "Th6h8d\r\nTh6h9d\r\nTh7h2d\r\nTh7h7d\r\nTh8h2h\r\nTh8h9d\r\nTh9hAd\r\nTs2d2h\r\n"
    "Ts5d2h\r\nTs7d2h\r\nTs7d6h\r\nTs8d2h\r\nTs8d8h\r\nTs9d3h\r\nTsKdKh\r\nTsTdTh\r\n";

// Ranks are indexes from 0 to 12 into kRankChars, with 12 the highest; the braces build a
// six-character string.
void add_flop(std::vector<std::string>& lines, int r1, char s1, int r2, char s2, int r3, char s3) {
    lines.push_back({poker_eval::kRankChars[r1], s1, poker_eval::kRankChars[r2], s2, poker_eval::kRankChars[r3], s3});
}

// One flop per class of flops equal up to a renaming of suits, in canonical form:
// monotone as hearts (ranks descending); two-tone with the suited pair as hearts (higher
// first) and the third card a diamond; rainbow as spade, diamond, heart with ranks
// descending, or with a pair the odd card as the spade; trips as spade, diamond, heart.
// Lines stand in ascending byte order of their text.
std::string build_all_flops_text() {
    std::vector<std::string> lines;
    // Strictly falling indexes visit each set of three different ranks once: 286 sets, each giving
    // one monotone and one rainbow flop.
    for (int a = 12; a >= 0; --a)
        for (int b = a - 1; b >= 0; --b)
            for (int c = b - 1; c >= 0; --c) {
                add_flop(lines, a, 'h', b, 'h', c, 'h');
                add_flop(lines, a, 's', b, 'd', c, 'h');
            }
    // 78 suited pairs times 13 third ranks give 1014 flops. x may equal a or b, which yields
    // paired boards such as AhKhKd; the diamond can't clash with the two hearts.
    for (int a = 12; a >= 0; --a)
        for (int b = a - 1; b >= 0; --b)
            for (int x = 0; x < 13; ++x) add_flop(lines, a, 'h', b, 'h', x, 'd');
    // These 169 flops include the 13 trips, where odd equals pair. With the 572 and 1014 from the
    // loops above, the list holds 1755 flops without duplicates.
    for (int odd = 0; odd < 13; ++odd)
        for (int pair = 0; pair < 13; ++pair) add_flop(lines, odd, 's', pair, 'd', pair, 'h');
    // The loops emit flops shape by shape, so sorting is what produces the promised order. It
    // compares characters, not ranks: digits come first, then A, J, K, Q, T.
    std::sort(lines.begin(), lines.end());
    std::string text;
    // Eight bytes a line: six for the cards and two for the line ending.
    text.reserve(lines.size() * 8);
    for (const auto& line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

}  // namespace

std::string board_text(std::span<const Card> cards) {
    std::string out;
    out.reserve(cards.size() * 2);
    for (Card c : cards) out += poker_eval::card_text(c);
    return out;
}

std::optional<Card> parse_board_card(std::string_view two) {
    // The card reader takes exactly two ASCII characters; its message is not needed here.
    auto c = poker_eval::parse_card(two);
    if (!c) return std::nullopt;
    return *c;
}

Result<std::vector<Card>> parse_board(std::string_view text) {
    std::string_view t = trim(text);
    // The text is cut into two-byte pieces below, so other characters are refused before a cut
    // could split one. The cast matters where char is signed, since such bytes would then be
    // negative and pass the test.
    bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii || t.size() % 2 != 0 || t.size() < 6 || t.size() > 10)
        return err("bad board '{}': expected 3 to 5 cards", t);
    std::vector<Card> cards;
    uint64_t seen = 0;
    for (size_t i = 0; i < t.size(); i += 2) {
        auto c = poker_eval::parse_card(t.substr(i, 2));
        if (!c) return Error{c.error()};
        // seen holds one bit for each card read so far, so "AsKdAs" fails at its third card. The
        // cards keep the order in which they were typed.
        if (seen & poker_eval::card_bit(*c)) return err("card named twice: '{}'", poker_eval::card_text(*c));
        seen |= poker_eval::card_bit(*c);
        cards.push_back(*c);
    }
    return cards;
}

std::optional<Flop> next_board_line(BoardLineCursor& cursor) {
    while (cursor.pos < cursor.text.size()) {
        size_t nl = cursor.text.find('\n', cursor.pos);
        size_t end = nl == std::string_view::npos ? cursor.text.size() : nl;
        // Trimming also removes the "\r" of a "\r\n" ending, which the exact length test below
        // depends on.
        std::string_view line = trim(cursor.text.substr(cursor.pos, end - cursor.pos));
        // The cursor moves on before the line is checked, so a skipped line is never read again,
        // and a last line without a newline ends the loop.
        cursor.pos = nl == std::string_view::npos ? cursor.text.size() : nl + 1;
        if (line.size() != 6) continue;
        auto a = parse_board_card(line.substr(0, 2));
        auto b = parse_board_card(line.substr(2, 2));
        auto c = parse_board_card(line.substr(4, 2));
        // The emptiness tests must stay ahead of the comparisons, which dereference all three
        // cards.
        if (!a || !b || !c || *a == *b || *a == *c || *b == *c) continue;
        return Flop{*a, *b, *c};
    }
    return std::nullopt;
}

std::vector<Flop> collect_boards(std::string_view text) {
    std::vector<Flop> out;
    BoardLineCursor cursor{text};
    while (auto f = next_board_line(cursor)) out.push_back(*f);
    return out;
}

std::string_view all_flops_text() {
    // Built on the first call and kept until the program ends, so the returned view stays valid.
    // Initialisation of a local static is thread-safe.
    static const std::string text = build_all_flops_text();
    return text;
}
std::string_view flop_subset_25_text() { return kFlopSubset25; }
std::string_view flop_subset_74_text() { return kFlopSubset74; }
std::string_view flop_subset_184_text() { return kFlopSubset184; }

const std::vector<Flop>& all_flops() {
    // The first call also triggers building the text. Later calls return the same vector, so
    // callers may hold on to the reference.
    static const std::vector<Flop> list = collect_boards(all_flops_text());
    return list;
}
const std::vector<Flop>& flop_subset_25() {
    static const std::vector<Flop> list = collect_boards(kFlopSubset25);
    return list;
}
const std::vector<Flop>& flop_subset_74() {
    static const std::vector<Flop> list = collect_boards(kFlopSubset74);
    return list;
}
const std::vector<Flop>& flop_subset_184() {
    // Parsed once, on first use, in the order of the literal's lines.
    static const std::vector<Flop> list = collect_boards(kFlopSubset184);
    return list;
}

}  // namespace norvik
