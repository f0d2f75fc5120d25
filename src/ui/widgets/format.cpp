/*
 * Turns chip amounts, counts and actions into text, finds a focused action in a list, measures and
 * cuts UTF-8 by characters, and replaces non-finite layout sizes. The size guards share one
 * mutex-protected set of keys, which lets each quantity and call site log a single time. The
 * caller's source location travels through them as a default argument, so the log names the place
 * that asked for the size.
 */
#include "src/ui/widgets/format.h"

#include "common/log.h"
#include "src/app/solver_app.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

namespace norvik::ui {

std::string format_amount(int32_t amount, bool in_bb) {
    if (!in_bb) return fmt::format("{}", amount);
    // Integer arithmetic: two decimals exactly, no float rounding at the edges.
    int64_t a = amount;
    bool neg = a < 0;
    // Negated in 64 bits, because the lowest 32-bit value has no positive counterpart in 32 bits.
    uint64_t m = uint64_t(neg ? -a : a);
    // Always two decimals first, then trimmed: -250 gives "-2.50" and then "-2.5". The point stops
    // the zero trimming, so 1000 goes "10.00", "10.", "10" and keeps its own zero.
    std::string s = fmt::format("{}{}.{:02}", neg ? "-" : "", m / 100, m % 100);
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

std::string format_thousands(uint64_t n) {
    std::string d = fmt::format("{}", n), out;
    for (size_t i = 0; i < d.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: for 1234567 before index 1
        // (6 left) and index 4 (3 left). The test for i > 0 keeps 123456 from starting with a
        // comma.
        if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
        out += d[i];
    }
    return out;
}

std::string format_line_step(const gto::ActionEdge& e, bool in_bb) {
    const char* who = e.player == gto::Player::Oop ? "OOP" : "IP";
    switch (e.kind.tag) {
        case gto::ActionKind::Check: return fmt::format("{} CHECK", who);
        case gto::ActionKind::Fold: return fmt::format("{} FOLD", who);
        case gto::ActionKind::Call: return fmt::format("{} CALL {}", who, format_amount(e.amount, in_bb));
        case gto::ActionKind::Bet: return fmt::format("{} BET {}", who, format_amount(e.amount, in_bb));
        case gto::ActionKind::Raise: return fmt::format("{} RAISE {}", who, format_amount(e.amount, in_bb));
    }
    // Reached only by a tag that no case names; the step is then empty text.
    return {};
}

std::optional<size_t> find_action_index(const std::optional<gto::ActionEdge>& focused,
                                        const std::vector<gto::ActionEdge>& actions) {
    if (!focused || actions.empty()) return std::nullopt;
    const auto& f = *focused;
    // The exact pass runs over the whole list first and returns at once, so the nearest-amount
    // search below sees only lists without an exact match.
    for (size_t i = 0; i < actions.size(); ++i)
        if (actions[i].kind.tag == f.kind.tag && actions[i].player == f.player && actions[i].amount == f.amount) return i;
    std::optional<size_t> best;
    int64_t best_d = 0;
    for (size_t i = 0; i < actions.size(); ++i) {
        if (actions[i].kind.tag != f.kind.tag || actions[i].player != f.player) continue;
        // Subtracted in 64 bits so that amounts far apart cannot overflow. A focused bet of 200
        // against bets of 100 and 250 gives distances 100 and 50, so 250 is chosen.
        int64_t d = std::llabs(int64_t(actions[i].amount) - int64_t(f.amount));
        if (!best || d < best_d) best = i, best_d = d;  // strict: the earlier one wins a tie
    }
    return best;
}

std::optional<size_t> find_action_index(const SolverApp& app, const std::vector<gto::ActionEdge>& actions) {
    return find_action_index(app.focused_action, actions);
}

// Drops the line and the focused action together, so no focus from the old line survives, and
// leaves the navigation itself to whoever reads the flag.
void clear_browser_line(SolverApp& app) {
    app.browsed_line.clear();
    app.focused_action.reset();
    app.renavigate = true;
}

namespace {
// Guards both the pointer below and the set it points to; take it before touching either.
std::mutex g_guard_mu;
std::set<std::string>* g_guard_keys = nullptr;
}  // namespace

void log_non_finite_once(std::string_view quantity, std::string_view file, unsigned line) {
    std::string key = fmt::format("{}@{}:{}", quantity, file, line);
    {
        // The inner block releases the lock before the line is logged, so other threads do not
        // wait on the log. A failed insert means that this key has already been reported.
        std::lock_guard lk(g_guard_mu);
        if (!g_guard_keys) g_guard_keys = new std::set<std::string>();  // lives until exit
        if (!g_guard_keys->insert(key).second) return;
    }
    log_line("[nan-guard] non-finite {} at {}:{} — sanitized. This is the class of value that trips Dear ImGui's "
             "item hit test (imgui.cpp, ImGui::ItemHoverable).",
             quantity, file, line);
}

size_t non_finite_sites_logged() {
    std::lock_guard lk(g_guard_mu);
    return g_guard_keys ? g_guard_keys->size() : 0;
}

float guard_width(float w, float clip, std::source_location site) {
    // Any finite width passes unchanged, zero and negative ones included, so callers still have to
    // clamp. The clip width is consulted only for NaN or infinity.
    if (std::isfinite(w)) return w;
    log_non_finite_once(kAvailWidthGuard, site.file_name(), site.line());
    if (std::isfinite(clip) && clip > 0) return clip;
    return 640.0f;
}

float sanitized_avail_width(std::source_location site) {
    ImVec2 cmin = ImGui::GetWindowDrawList()->GetClipRectMin(), cmax = ImGui::GetWindowDrawList()->GetClipRectMax();
    // Hands on the caller's site; left to the default, every report would point at this line.
    return guard_width(ImGui::GetContentRegionAvail().x, cmax.x - cmin.x, site);
}

float guard_size(float v, std::source_location site) {
    if (std::isfinite(v)) return v;
    log_non_finite_once(kAllocGuard, site.file_name(), site.line());
    return 0.0f;
}

// Both components carry the same site, so two bad ones produce one log line.
ImVec2 guard_size(ImVec2 s, std::source_location site) { return ImVec2(guard_size(s.x, site), guard_size(s.y, site)); }

size_t utf8_length(std::string_view s) {
    size_t n = 0;
    // Counts the bytes that are not continuation bytes (binary 10xxxxxx). "€" is E2 82 AC and
    // counts once, for its first byte.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string utf8_prefix(std::string_view s, size_t n) {
    size_t chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((uint8_t(s[i]) & 0xC0) == 0x80) continue;
        // Cuts at the first byte of character n, so the last character kept is complete.
        if (chars == n) return std::string(s.substr(0, i));
        ++chars;
    }
    return std::string(s);
}

std::string utf8_suffix(std::string_view s, size_t n) {
    size_t len = utf8_length(s);
    if (len <= n) return std::string(s);
    // For "a€b" and n = 2 the length is 3 and one character is skipped, which returns "€b" from
    // byte 1. With n = 0 the loop never reaches the skip count and the empty result at the end
    // applies.
    size_t skip = len - n, chars = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((uint8_t(s[i]) & 0xC0) == 0x80) continue;
        if (chars == skip) return std::string(s.substr(i));
        ++chars;
    }
    return {};
}

}  // namespace norvik::ui
