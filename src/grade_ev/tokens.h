// Action tokens of graded sessions: "check", "fold", "call", "allin" and sized tokens
// "bet:N", "donk:N", "raise:N" (N a pot percentage). A session names the steps of its
// lines and the chosen actions this way; the grading matches them against the actions a
// solved node offers, falling back to the nearest size of the same family, and reports EVs
// under the tokens of the node's own actions. Tokens are ASCII and case matters.
#pragma once

#include "gto-engine/src/action_edge.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvik {

// Whether `token` names `action` exactly. `max_amount` is the largest amount among the
// node's actions ("allin" names a bet or raise of that amount).
bool match_action_token(const gto::ActionEdge& action, std::string_view token, int32_t max_amount);

// For a sized token: the position of the bet (bet/donk) or raise (raise) whose size is
// closest to N, the earlier one on a tie; nothing for any other token or family.
std::optional<size_t> nearest_size_action(std::span<const gto::ActionEdge> actions, std::string_view token);

// The token under which an action's EV is reported: "check", "fold", "call", or
// "bet:"/"raise:" followed by the digits of the short label (an all-in's amount), or the
// size percentage when the label has no digit.
std::string format_action_token(const gto::ActionEdge& action);

// The grading's lookup: the first action that the token matches exactly, else the nearest
// size; nothing when neither finds one. `max_amount` is taken from the list.
std::optional<size_t> find_token_action(std::span<const gto::ActionEdge> actions, std::string_view token);

}  // namespace norvik
