// Graded-session documents: the JSON a played session arrives in, what the grading reads
// from it (hands with their solution paths, graded decisions) and how the results are set
// back into it. The document is kept whole as a JSON value so that every key the grading
// does not know is carried through; objects hold their keys in byte order, which is also
// the order they are written in.
//
// Writing uses a writer of our own because the output's number forms are fixed: integers
// stay integers, other numbers take the shortest text that reads back as the same double
// with ".0" on whole values, and non-finite values become null.
#pragma once

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvik {

// Arrays and objects nested this deep or deeper are refused (one level less is read).
inline constexpr size_t kMaxSessionDepth = 128;

// Parses one JSON value followed only by blanks, tabs, CR and LF. The error is the
// reader's message with line and column. A repeated key keeps its last value.
Result<nlohmann::json> parse_session_text(std::string_view text);

// The indented text of a document (two blanks per level, keys in byte order, no line end
// after the last brace). Fails on a string that is not valid UTF-8.
Result<std::string> write_session_text(const nlohmann::json& doc);

// The string elements of an array, in order; empty for any other value.
std::vector<std::string> json_string_list(const nlohmann::json& v);

// One decision to price.
struct GradeItem {
    size_t decision_index = 0;  // position in "decisions", skipped decisions counted
    std::vector<std::string> node_path;
    std::string token;
    std::string combo_mapped;
    std::vector<std::string> rep_cards;
};

// Solution path → its items, paths in component order, items in array order.
using GradeGroups = std::map<std::filesystem::path, std::vector<GradeItem>>;

// The hands' solution paths and the decisions that pass the pricing rules, grouped by
// solution. Error "decisions missing" when the root holds no "decisions" array.
Result<GradeGroups> collect_grade_items(const nlohmann::json& root);

// The result of pricing one item.
struct GradeOutcome {
    size_t decision_index = 0;
    bool priced = false;
    std::vector<std::pair<std::string, double>> ev_by_token;  // big blinds, in action order
    double ev_chosen_bb = 0;
    double ev_best_bb = 0;
    std::string error;  // when not priced
};

struct GradeTotals {
    uint32_t ev_priced = 0;
    double ev_loss_total = 0;  // unrounded
    std::map<std::string, uint32_t> failures;
};

// Two decimals, halves away from zero; a non-finite value stays as it is (written null).
double round_cents(double v);
// The category of a failure text: the text before its first ":", or all of it.
std::string failure_category(std::string_view error);

// Writes every outcome into its decision's "grade" object and the totals into
// "grading_totals"; returns the totals. A "grading_totals" that is neither an object nor
// null is replaced by the totals object (`replaced_totals` tells the caller).
GradeTotals apply_outcomes(nlohmann::json& root, const std::vector<GradeOutcome>& outcomes, bool* replaced_totals = nullptr);

// `{"load": 1, "nav": 2}` (ascending keys); `{}` when empty.
std::string format_failure_counts(const std::map<std::string, uint32_t>& failures);

}  // namespace norvik
