// Bet-size list texts as the spot setup edits them: "33,75" in whole pot percentages. The
// texts are stored as typed (after the input filter and, once focus leaves, normalisation);
// `parse_bet_sizes` is the one reader of them, shared by the editor's summary and the solve
// driver, so the hover's "Solves: …" is what the solver really builds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

// One comma-separated piece: its value, or nothing when it cannot be read (empty, 0, a
// decimal, a sign other than a leading "+", a value beyond 4,294,967,295).
using BetSizeEntry = std::optional<uint32_t>;

// Trims the text, drops trailing commas, then reads every piece (trimmed, trailing "%"
// removed) in text order; duplicates and order stay. A blank text gives no entries.
std::vector<BetSizeEntry> parse_bet_sizes(std::string_view text);
bool has_unreadable(const std::vector<BetSizeEntry>& entries);
// The readable values only, in order.
std::vector<uint32_t> readable_bet_sizes(std::string_view text);

// The typing filter: space and ";" become ",", digits "," "." "%" stay, all else is dropped.
std::string filter_bet_size_input(std::string_view text);
// The readable values joined by "," (so "33%,+075," becomes "33,75"); nothing when an entry
// is unreadable, since rewriting would silently drop what the user typed.
std::optional<std::string> normalize_bet_sizes(std::string_view text);
// "33%, 75%", or "no sizes (check / call only)" without a readable entry. A raise list whose
// street forces its capped raise all-in (`cap_raise_all_in`) still gets that raise when it
// is empty, so its summary says so instead.
std::string bet_size_summary(std::string_view text, bool cap_raise_all_in = false);
// The editor's hover text for the text as it stands.
std::string bet_size_hover_text(std::string_view text, bool cap_raise_all_in = false);

}  // namespace norvik
