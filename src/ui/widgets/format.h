// Small pure helpers many views share (chip amounts, counts, line steps, the focused action
// among a node's actions) and the non-finite guard: a NaN or infinite size handed back to
// ImGui breaks its hit testing, so every width taken from the layout passes one of the two
// guards, which replace the value and log once per call site.
#pragma once

#include "gto-engine/src/action_edge.h"

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {
class SolverApp;
}

namespace norvik::ui {

// Chips, or big blinds (100 chips) with at most two decimals and no trailing zeros.
std::string format_amount(int32_t amount, bool in_bb);
// 1234567 → "1,234,567".
std::string format_thousands(uint64_t n);
// "OOP BET 2.5", "IP CHECK".
std::string format_line_step(const gto::ActionEdge& edge, bool in_bb);
// The focused action's index among `actions`: the exact match, else the nearest amount of the
// same kind and player (the earlier one on a tie), else nothing.
std::optional<size_t> find_action_index(const std::optional<gto::ActionEdge>& focused,
                                        const std::vector<gto::ActionEdge>& actions);
std::optional<size_t> find_action_index(const SolverApp& app, const std::vector<gto::ActionEdge>& actions);
// Back to the root on the next frame.
void clear_browser_line(SolverApp& app);

inline constexpr const char* kAvailWidthGuard = "available width";
inline constexpr const char* kAllocGuard = "allocation size";

// Logs "[nan-guard] …" the first time `quantity` goes bad at this site; thread-safe.
void log_non_finite_once(std::string_view quantity, std::string_view file, unsigned line);
// How many distinct sites have logged (for tests).
size_t non_finite_sites_logged();

// The area's available width, or its clip width, or 640 when neither is finite and positive.
float guard_width(float available, float clip_width,
                  std::source_location site = std::source_location::current());
// The current window's available width through the guard.
float sanitized_avail_width(std::source_location site = std::source_location::current());
// Each non-finite component becomes 0.
ImVec2 guard_size(ImVec2 size, std::source_location site = std::source_location::current());
float guard_size(float v, std::source_location site = std::source_location::current());

// Unicode scalar values of UTF-8 text, and its first `n` of them.
size_t utf8_length(std::string_view s);
std::string utf8_prefix(std::string_view s, size_t n);
std::string utf8_suffix(std::string_view s, size_t n);

}  // namespace norvik::ui
