/*
 * Builds a flop's solution path by validating the cards, writing them in sorted order, expanding
 * the naming pattern and joining the result to the output folder.
 */
#include "src/spot/board_output.h"

#include "poker_eval/card.h"

#include <algorithm>

namespace norvik {

std::string board_output_text(const JobFlop& flop) {
    // Sorting a copy leaves the caller's card order alone.
    JobFlop cards = flop;
    // Card = 4 * rank + suit: rank ascending, then suit descending.
    std::sort(cards.begin(), cards.end(), [](uint8_t a, uint8_t b) {
        if (a / 4 != b / 4) return a / 4 < b / 4;
        return a % 4 > b % 4;
    });
    std::string text;
    for (uint8_t c : cards) text += poker_eval::card_text(c);
    return text;
}

Result<std::filesystem::path> board_output_path(const Job& job, const JobFlop& flop) {
    // Validation comes first because board_output_text relies on a valid flop.
    if (Status st = validate_flop(flop); !st.ok()) return Error{st.error()};
    const std::string board = board_output_text(flop);
    std::string name;
    std::string_view pattern = job.naming_pattern;
    static constexpr std::string_view kPlaceholder = "<board>";
    // One pass from left to right; inserted board text is not scanned again. For AsKdQh,
    // "x_<board>" becomes "x_QhKdAs".
    for (size_t i = 0; i < pattern.size();) {
        if (pattern.compare(i, kPlaceholder.size(), kPlaceholder) == 0) {
            name += board;
            i += kPlaceholder.size();
        } else {
            name += pattern[i++];
        }
    }
    // A separator would let the pattern climb out of the folder ("../x", "/etc/x").
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return err("naming pattern '{}' would put the solution file outside the output folder", job.naming_pattern);
    // The extension is appended as text, so a dot inside the pattern is kept.
    return std::filesystem::path(job.output_folder) / (name + ".nrx");
}

}  // namespace norvik
