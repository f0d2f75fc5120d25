/*
 * Writes a flop as card text in a fixed order and builds the path of its solution file from the
 * job's folder and naming pattern. Each placeholder in the pattern is replaced by that text, and
 * the extension is added last. Patterns that could leave the folder and flops that are not three
 * different cards come back as errors instead of a path.
 */
#include "src/spot/board_output.h"

#include "poker_eval/card.h"

#include <gtest/gtest.h>

namespace {

// The text must hold six characters that form three cards; value() assumes that each one parses.
norvik::JobFlop flop_of(const char* text) {
    norvik::JobFlop f{};
    for (int i = 0; i < 3; ++i) f[i] = poker_eval::parse_card(std::string_view(text + 2 * i, 2)).value();
    return f;
}

// Cards go up by rank, and equal ranks follow the suit order s, h, d, c: Th9hTd becomes 9hThTd.
TEST(BoardOutput, CanonicalCardOrder) {
    struct Case {
        const char* flop;
        const char* text;
    } cases[] = {
        {"AsKdQh", "QhKdAs"}, {"2s2d2h", "2s2h2d"}, {"Th9hTd", "9hThTd"}, {"2c3c4c", "2c3c4c"}, {"AcAdAh", "AhAdAc"},
    };
    for (const auto& c : cases) EXPECT_EQ(norvik::board_output_text(flop_of(c.flop)), c.text) << c.flop;
}

TEST(BoardOutput, PathFromFolderAndPattern) {
    norvik::Job job;
    job.output_folder = "/solves/srp";
    struct Case {
        const char* pattern;
        const char* path;  // or the error
    } cases[] = {
        {"srp <board>", "/solves/srp/srp QhKdAs.nrx"},
        {"<board>", "/solves/srp/QhKdAs.nrx"},
        {"<board>-<board>", "/solves/srp/QhKdAs-QhKdAs.nrx"},
        {"fixed", "/solves/srp/fixed.nrx"},  // no placeholder: one name for every flop
        {"..", "/solves/srp/...nrx"},       // dots alone stay inside the folder
        {"../<board>", "naming pattern '../<board>' would put the solution file outside the output folder"},
        {"/etc/<board>", "naming pattern '/etc/<board>' would put the solution file outside the output folder"},
        {"a\\<board>", "naming pattern 'a\\<board>' would put the solution file outside the output folder"},
    };
    for (const auto& c : cases) {
        job.naming_pattern = c.pattern;
        auto got = norvik::board_output_path(job, flop_of("AsKdQh"));
        // One column serves both outcomes: the path on success, the message on failure.
        EXPECT_EQ(got.ok() ? got->string() : got.error(), c.path) << c.pattern;
    }
    job.naming_pattern = "<board>";
    EXPECT_EQ(norvik::board_output_path(job, {51, 51, 2}).error(), "bad flop [51, 51, 2]: card 51 twice");
    EXPECT_EQ(norvik::board_output_path(job, {0, 1, 200}).error(), "bad flop [0, 1, 200]: card 200 is not a card (0..51)");
}

}  // namespace
