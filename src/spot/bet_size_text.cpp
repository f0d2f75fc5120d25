/*
 * Reads size-list text piece by piece and derives the number list, normalised text, summary and
 * hover text from that same reading, so they agree on which pieces count. An unreadable piece
 * stays in the parsed list as an empty optional, which lets one caller skip it while another
 * refuses the whole text. The typing filter works on single characters and does no parsing.
 */
#include "src/spot/bet_size_text.h"

#include "src/spot/action_model.h"

#include <fmt/format.h>

namespace norvik {

namespace {

// Peels the piece in a fixed order: outer white space, every trailing "%", then a single leading
// "+". So " +075%% " gives 75, while "++5" fails on its second sign and "33.5" on the dot.
BetSizeEntry read_piece(std::string_view piece) {
    piece = trim_unicode_whitespace(piece);
    while (!piece.empty() && piece.back() == '%') piece.remove_suffix(1);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
        // Testing after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit product can't wrap however long the piece is.
        if (v > 4294967295ull) return std::nullopt;
    }
    if (v == 0) return std::nullopt;
    return uint32_t(v);
}

}  // namespace

std::vector<BetSizeEntry> parse_bet_sizes(std::string_view text) {
    std::vector<BetSizeEntry> out;
    text = trim_unicode_whitespace(text);
    while (!text.empty() && text.back() == ',') text.remove_suffix(1);
    // Without this return the loop would report one unreadable entry for a blank text.
    if (text.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // A gap between commas keeps its place: "33,,75" gives 33, nothing, 75.
        out.push_back(read_piece(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

bool has_unreadable(const std::vector<BetSizeEntry>& entries) {
    for (const auto& e : entries)
        if (!e) return true;
    return false;
}

std::vector<uint32_t> readable_bet_sizes(std::string_view text) {
    std::vector<uint32_t> out;
    for (const auto& e : parse_bet_sizes(text))
        if (e) out.push_back(*e);
    return out;
}

std::string filter_bet_size_input(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' || c == ';') out += ',';
        else if ((c >= '0' && c <= '9') || c == ',' || c == '.' || c == '%') out += c;
    }
    return out;
}

std::optional<std::string> normalize_bet_sizes(std::string_view text) {
    auto entries = parse_bet_sizes(text);
    // This check also makes the unconditional dereference in the loop below valid.
    if (has_unreadable(entries)) return std::nullopt;
    std::string out;
    for (const auto& e : entries) {
        if (!out.empty()) out += ',';
        out += std::to_string(*e);
    }
    return out;
}

std::string bet_size_summary(std::string_view text, bool cap_raise_all_in) {
    std::string out;
    for (uint32_t v : readable_bet_sizes(text)) {
        if (!out.empty()) out += ", ";
        out += fmt::format("{}%", v);
    }
    if (!out.empty()) return out;
    return cap_raise_all_in ? "all-in only (the street's last allowed raise)" : "no sizes (check / call only)";
}

std::string bet_size_hover_text(std::string_view text, bool cap_raise_all_in) {
    if (has_unreadable(parse_bet_sizes(text)))
        return fmt::format(
            "Some entries can't be read and will be ignored (decimals, 0, empty gaps).\nSolves: {}\nUse whole percentages "
            "separated by commas, e.g. 33,75.",
            bet_size_summary(text, cap_raise_all_in));
    return fmt::format("Solves: {}\n% of pot, comma-separated, e.g. 33,75.", bet_size_summary(text, cap_raise_all_in));
}

}  // namespace norvik
