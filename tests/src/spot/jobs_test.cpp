/*
 * Checks that a job comes through its JSON form unchanged and that damaged text is refused with a
 * fixed message. One job built in code and one stored file stand for the same value; most tests
 * alter one of the two and compare the outcome with the other. Text cases run in memory through
 * parse_job and format_job, while the saving tests go through save_job and load_job in a temporary
 * folder of their own. The failing-write test also depends on a global-style failure switch that
 * has to be put back before the next save. The last two tests cover the copy into a tree config
 * and the check of a flop's cards.
 */
#include "src/spot/jobs.h"

#include "common/fs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using norvik::Job;
using norvik::SpotStatus;

namespace {

// These tests only read this file; their saves go to temporary folders, so a run does not change
// the reference.
const fs::path kGolden = fs::path(NORVIK_TEST_DATA) / "records" / "job_golden.json";

// The job that tests/data/records/job_golden.json holds.
Job golden_job() {
    // Change this together with the stored file: one test compares the formatted job with it byte
    // for byte, and others search the stored text for exact fragments such as "rake_cap": 300.0.
    Job j;
    // Quotes, the backslash and the line feed have to be escaped in JSON, while the two-byte UTF-8
    // letter does not. The escape \x89 ends at the t, which is no hex digit.
    j.name = "SRP \"BU\" vs BB \\ test\n\xc3\x89tape";
    j.created_at = 1734787200;
    j.oop_range = "AA, AKs, [50.00]AJs, QQ[/50.00]";
    j.ip_range = "22+, A2s+";
    j.starting_pot = 550;
    j.effective_stack = 9750;
    j.flop_bets = {"33,75", "33"};
    j.turn_bets = {"40,80", "40,80"};
    // Bet sizes stay raw text in a job, so the blanks and the stray x in the second entry have to
    // come back as they are.
    j.river_bets = {"20,40,80", " 50 , x"};
    j.flop_raises = {"60", "60"};
    j.turn_raises = {"", "60"};
    j.river_raises = {"60", "60"};
    j.turn_donks = "40";
    j.river_donks = "";
    j.max_raises_per_street = 2;
    j.last_raise_is_all_in = true;
    j.auto_all_in_threshold = 75.0f;
    j.rake_rate = 0.05f;
    j.rake_cap = 300.0f;
    j.max_iterations = 250;
    // 0.3 has no exact binary form, so equality after loading also shows that the text kept enough
    // digits to give the same float.
    j.target_exploit_pct = 0.3f;
    j.use_compression = false;
    j.bucket_fallback = true;
    j.flops = {{51, 46, 41}, {0, 1, 2}, {48, 44, 40}};
    j.output_folder = "C:\\solves\\srp";
    j.naming_pattern = "srp <board>";
    // One status of each form, and later tests rely on the positions: index 0 is stored as the
    // bare text "Pending", index 1 as an object with the key "Done", index 2 as an object with the
    // key "Failed".
    j.spot_status = {SpotStatus::pending(), SpotStatus::done("C:\\solves\\srp\\srp 2s2h2d.nrx"),
                     SpotStatus::failed("save .nrx: disk full")};
    j.solve_secs = 12.5f;
    return j;
}

// Reads the file again on each call and returns a copy, so a caller may alter its text freely.
std::string golden_text() { return norvik::read_file(kGolden).value(); }

// Temporary folder that lives as long as the object. A failing ASSERT returns from the test early,
// and the destructor still removes the folder then.
class TempDir {
public:
    TempDir() {
        // The process id keeps parallel runs apart and the test name keeps tests of one process
        // apart. current_test_info() is null outside a running test, so a TempDir must be made
        // inside a test body.
        path_ = fs::path(::testing::TempDir()) / ("records_jobs_" + std::to_string(::getpid()) + "_" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A killed run can leave its folder behind and process ids are reused. Starting from an
        // empty folder matters to the test that counts the entries.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The writer and the reader are each held against the stored file, so a mistake made the same way
// in both would still show. A plain round trip would miss it.
TEST(JobFile, GoldenFileIsWrittenByteForByteAndReadsBack) {
    auto text = norvik::format_job(golden_job());
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, golden_text());

    auto loaded = norvik::load_job(kGolden);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, golden_job());
}

TEST(JobFile, SaveCreatesFoldersAndLoadsBack) {
    TempDir tmp;
    // None of the folders a, b and c exists yet, so the save has to create the whole chain.
    fs::path file = tmp.path() / "a" / "b" / "c" / "job.json";
    Job j = golden_job();
    // The golden file has null here. Setting a path, with a three-byte UTF-8 character in it,
    // takes the optional field through the round trip as well.
    j.error_folder = "/errors/\xe2\x82\xac";
    ASSERT_TRUE(norvik::save_job(j, file).ok());
    auto back = norvik::load_job(file);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, j);

    // A job with no flops: empty arrays, and back unchanged.
    Job empty = golden_job();
    empty.flops.clear();
    empty.spot_status.clear();
    auto text = norvik::format_job(empty);
    ASSERT_TRUE(text.ok());
    // The comma and the line feed belong to the search: an empty list has to stay on one line,
    // with another key after it.
    EXPECT_NE(text->find("\"flops\": [],\n"), std::string::npos);
    EXPECT_NE(text->find("\"spot_status\": [],\n"), std::string::npos);
    auto parsed = norvik::parse_job(*text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, empty);
}

// Applies an edit to the golden job as a JSON document (order kept) and prints it again.
std::string edited(const std::function<void(nlohmann::ordered_json&)>& edit) {
    // The printed text need not match the golden file byte for byte, as the callers only parse it.
    auto doc = nlohmann::ordered_json::parse(golden_text());
    edit(doc);
    return doc.dump(2);
}

// Replaces the first match only, so replacing "{\n" touches just the outermost brace. A fragment
// that is not found fails the test and leaves the text alone, which shows when the golden file has
// changed. ASSERT cannot be used here, since it needs a function that returns void.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Each text is parsed and compared with a golden job to which `want` has been applied. An empty
// `want` therefore says that the altered text still means the same job.
TEST(JobFile, ReaderAcceptsWhatTheFormatAllows) {
    struct Case {
        const char* what;
        std::string text;
        std::function<void(Job&)> want;  // applied to the golden job
    } cases[] = {
        {"optional keys absent",
         edited([](auto& d) {
             // The expected job differs only in solve_secs. A missing bucket_fallback is thus read
             // as true, the value the golden job has, and a missing solve_secs as 0.
             for (const char* k : {"queue_order", "bucket_fallback", "error_folder", "solve_secs"}) d.erase(k);
         }),
         [](Job& j) { j.solve_secs = 0.0f; }},
        {"unknown keys skipped, even twice",
         replaced(golden_text(), "{\n", "{\n  \"comment\": {\"a\": [1, 2]},\n  \"comment\": null,\n"), [](Job&) {}},
        {"integer for a float", replaced(golden_text(), "\"rake_cap\": 300.0", "\"rake_cap\": 300"), [](Job&) {}},
        {"line feed after the brace", golden_text() + "\n", [](Job&) {}},
        {"blanks after the brace", golden_text() + "\r\n \t", [](Job&) {}},
        {"keys in another order",
         edited([](auto& d) {
             // The value is copied before its key is erased. Adding it again puts it at the end,
             // because ordered_json keeps the order of insertion.
             auto name = d["name"];
             d.erase("name");
             d["name"] = name;
         }),
         [](Job&) {}},
        {"error folder kept", replaced(golden_text(), "\"error_folder\": null", "\"error_folder\": \"/tmp/e\""),
         [](Job& j) { j.error_folder = "/tmp/e"; }},
        {"bad cards accepted as numbers",
         edited([](auto& d) { d["flops"][0] = {255, 255, 52}; }), [](Job& j) { j.flops[0] = {255, 255, 52}; }},
        {"status list shorter than flops", edited([](auto& d) { d["spot_status"].erase(2); }),
         [](Job& j) { j.spot_status.pop_back(); }},
        {"unit variant as a single-key object", replaced(golden_text(), "\"Pending\"", "{\"Pending\": null}"),
         [](Job&) {}},
    };
    for (auto& c : cases) {
        auto got = norvik::parse_job(c.text);
        ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
        Job want = golden_job();
        // Works on a fresh golden job each time, so no case sees the changes of an earlier one.
        c.want(want);
        EXPECT_EQ(*got, want) << c.what;
    }

    // A float read from an integer is written back with one decimal.
    auto j = norvik::parse_job(replaced(golden_text(), "\"rake_cap\": 300.0", "\"rake_cap\": 300"));
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(norvik::format_job(*j).value(), golden_text());
}

TEST(JobFile, ReaderNamesWhatIsWrong) {
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // without the position, unless `exact`
        // The default lets most cases leave out the fourth value; they need no position that would
        // shift with every edit of the golden file.
        bool exact = false;
    } cases[] = {
        {"empty file", "", "EOF while parsing a value at line 1 column 1", true},
        {"created_at missing", edited([](auto& d) { d.erase("created_at"); }), "missing field `created_at`"},
        {"name and flops missing", edited([](auto& d) { d.erase("flops"); d.erase("name"); }), "missing field `name`"},
        {"spot_status missing", edited([](auto& d) { d.erase("spot_status"); }), "missing field `spot_status`"},
        {"duplicate key", replaced(golden_text(), "{\n", "{\n  \"rake_cap\": 1,\n"),
         "duplicate field `rake_cap` at line 40 column 3", true},
        {"size pair of one text", edited([](auto& d) { d["flop_bets"] = {"33"}; }),
         "invalid length 1, expected an array of length 2"},
        {"size pair of three texts", edited([](auto& d) { d["flop_bets"] = {"33", "50", "75"}; }),
         "trailing characters"},
        {"size pair with a number", edited([](auto& d) { d["turn_bets"][1] = 40; }),
         "invalid type: integer `40`, expected a string"},
        {"flop of two cards", edited([](auto& d) { d["flops"][1] = {1, 2}; }),
         "invalid length 2, expected an array of length 3"},
        {"card above a byte", edited([](auto& d) { d["flops"][1][2] = 256; }),
         "invalid value: integer `256`, expected u8"},
        {"negative card", edited([](auto& d) { d["flops"][1][2] = -1; }), "invalid value: integer `-1`, expected u8"},
        {"flops not a list", edited([](auto& d) { d["flops"] = "x"; }), "invalid type: string \"x\", expected a sequence"},
        {"status in lower case", edited([](auto& d) { d["spot_status"][0] = "pending"; }),
         "unknown variant `pending`, expected one of `Pending`, `Done`, `Failed`"},
        {"done without its path", edited([](auto& d) { d["spot_status"][1]["Done"] = nlohmann::ordered_json::object(); }),
         "missing field `output_path`"},
        {"done path twice", replaced(golden_text(), "\"output_path\":", "\"output_path\": \"a\", \"output_path\":"),
         "duplicate field `output_path`"},
        {"failed without its message",
         edited([](auto& d) { d["spot_status"][2]["Failed"] = nlohmann::ordered_json::object(); }),
         "missing field `error`"},
        {"done as a bare name", edited([](auto& d) { d["spot_status"][0] = "Done"; }),
         "invalid type: unit variant, expected struct variant SpotStatus::Done"},
        {"name is a number", edited([](auto& d) { d["name"] = 5; }), "invalid type: integer `5`, expected a string"},
        {"negative time", edited([](auto& d) { d["created_at"] = -1; }), "invalid value: integer `-1`, expected u64"},
        {"pot beyond i32", edited([](auto& d) { d["starting_pot"] = 2147483648u; }),
         "invalid value: integer `2147483648`, expected i32"},
        {"fractional cap count", edited([](auto& d) { d["max_raises_per_street"] = 2.5; }),
         "invalid type: floating point `2.5`, expected u32"},
        {"null float", edited([](auto& d) { d["rake_cap"] = nullptr; }), "invalid type: null, expected f32"},
        {"bool as text", edited([](auto& d) { d["use_compression"] = "yes"; }),
         "invalid type: string \"yes\", expected a boolean"},
        {"path as number", edited([](auto& d) { d["output_folder"] = 1; }),
         "invalid type: integer `1`, expected path string"},
        {"not an object", "[1, 2]", "invalid type: sequence, expected struct Job at line 1 column 1", true},
        {"text after the object", golden_text() + " x", "trailing characters"},
        {"second object after the object", golden_text() + "{}", "trailing characters"},
        {"cut in half", golden_text().substr(0, golden_text().size() / 2), "EOF while parsing"},
        {"control character in a text", replaced(golden_text(), "\\n\xc3\x89", "\n"),
         "control character (\\u0000-\\u001F) found while parsing a string"},
    };
    for (const auto& c : cases) {
        auto got = norvik::parse_job(c.text);
        ASSERT_FALSE(got.ok()) << c.what;
        if (c.exact) {
            EXPECT_EQ(got.error(), c.message) << c.what;
        } else {
            // rfind with start position 0 can match only at the very beginning, so this is a
            // prefix test.
            EXPECT_EQ(got.error().rfind(c.message, 0), 0u) << c.what << ": " << got.error();
            // A type error also names the field it was read for.
            EXPECT_TRUE(std::regex_search(got.error(), std::regex(" at line \\d+ column \\d+( \\(field `[a-z_]+`\\))?$")))
                << got.error();
            // Other messages may carry the field suffix or not. The "not an object" case also
            // begins with "invalid type" but has no field to name; it is marked exact and does not
            // come here.
            if (c.message.rfind("invalid type", 0) == 0) {
                EXPECT_NE(got.error().find(" (field `"), std::string::npos);
            }
        }
    }
}

TEST(JobFile, BrokenFilesNeverCrashTheReader) {
    const std::string text = golden_text();
    // Stops one short of the full text, as every shorter prefix has to fail. This needs a golden
    // file that ends at its closing brace: blanks after the brace are accepted, so with a final
    // line feed the last prefix would parse.
    for (size_t n = 0; n < text.size(); ++n) {
        auto got = norvik::parse_job(std::string_view(text).substr(0, n));
        EXPECT_FALSE(got.ok()) << "prefix " << n;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // These bytes end texts and objects early, put a digit where none belongs, or break UTF-8,
        // in which 0xff never occurs. Some copies still parse, such as one with a letter of the
        // name turned into 9, so the outcome is not checked.
        for (char flip : {'\0', '"', '}', '9', '\xff'}) {
            std::string bad = text;
            bad[i] = flip;
            (void)norvik::parse_job(bad);  // any outcome but a crash
        }
    }
}

// JSON cannot express NaN or infinity, and its text has to be UTF-8. A job holding such a value
// must be refused without touching the file that is already there.
TEST(JobFile, SaveRefusesWhatCouldNotBeLoadedAgain) {
    TempDir tmp;
    fs::path file = tmp.path() / "job.json";
    // This good file is the one that each refused save below has to leave as it was.
    ASSERT_TRUE(norvik::save_job(golden_job(), file).ok());

    struct Case {
        const char* what;
        std::function<void(Job&)> edit;
        const char* error;
    } cases[] = {
        {"NaN seconds", [](Job& j) { j.solve_secs = std::nanf(""); }, "field `solve_secs` is not a finite number (NaN)"},
        {"infinite rake cap", [](Job& j) { j.rake_cap = INFINITY; }, "field `rake_cap` is not a finite number (inf)"},
        {"output folder not UTF-8", [](Job& j) { j.output_folder = "/x/\xff"; }, "path contains invalid UTF-8 characters"},
        {"done path not UTF-8", [](Job& j) { j.spot_status[1] = SpotStatus::done("\xc3"); },
         "path contains invalid UTF-8 characters"},
    };
    for (const auto& c : cases) {
        Job j = golden_job();
        c.edit(j);
        auto st = norvik::save_job(j, file);
        ASSERT_FALSE(st.ok()) << c.what;
        EXPECT_EQ(st.error(), c.error) << c.what;
        // Checked after each case, since one partial write would spoil the file for the cases that
        // follow.
        EXPECT_EQ(norvik::read_file(file).value(), golden_text()) << c.what;
    }
}

TEST(JobFile, AWriteFailingHalfwayLeavesTheOldFile) {
    TempDir tmp;
    fs::path file = tmp.path() / "job.json";
    ASSERT_TRUE(norvik::save_job(golden_job(), file).ok());

    Job changed = golden_job();
    // The golden status at index 0 is pending, so the new text differs from the old and a write
    // that went through would be noticed.
    changed.spot_status[0] = SpotStatus::done("/solves/one.nrx");
    norvik::set_atomic_write_fail_after_for_tests(100);
    auto st = norvik::save_job(changed, file);
    // The switch is not tied to a file or a job. It is put back before the first ASSERT, which
    // could leave the test early and let the failure reach later saves.
    norvik::set_atomic_write_fail_after_for_tests(-1);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find(file.string()), std::string::npos) << st.error();

    EXPECT_EQ(norvik::read_file(file).value(), golden_text());
    size_t entries = 0;
    // The folder started empty, so anything beside job.json must come from the failed save.
    for (const auto& e : fs::directory_iterator(tmp.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);  // no temporary left behind

    // The same job saves now, so the refusal above came from the switch and not from the job's
    // contents.
    ASSERT_TRUE(norvik::save_job(changed, file).ok());
    EXPECT_EQ(norvik::load_job(file).value(), changed);
}

TEST(JobFile, LoadReportsAMissingFile) {
    auto got = norvik::load_job("/nonexistent/records/job.json");
    ASSERT_FALSE(got.ok());
    // Only the path is demanded, as the reason for the failure may be worded differently from
    // system to system.
    EXPECT_NE(got.error().find("/nonexistent/records/job.json"), std::string::npos);
}

TEST(JobFile, TreeConfigCopiesTheSharedFields) {
    Job j = golden_job();
    norvik::TreeConfig c = norvik::tree_config_from_job(j);
    EXPECT_EQ(c.starting_pot, 550);
    EXPECT_EQ(c.effective_stack, 9750);
    EXPECT_EQ(c.flop_bets, j.flop_bets);
    EXPECT_EQ(c.river_bets[1], " 50 , x");  // copied unparsed
    EXPECT_EQ(c.turn_raises, j.turn_raises);
    EXPECT_EQ(c.river_donks, "");
    EXPECT_EQ(c.rake_cap, 300.0f);
    // Exact float comparison is right here: the value is copied, with no arithmetic on the way.
    EXPECT_EQ(c.target_exploit_pct, 0.3f);
    // The golden job has true here. Trying false as well shows that the result follows the job and
    // is not a fixed value.
    j.bucket_fallback = false;
    EXPECT_FALSE(norvik::tree_config_from_job(j).bucket_fallback);
}

// The reader only asks that a card fits into a byte, so a flop of 255, 255, 52 loads. This
// separate check is what limits cards to 0..51 and forbids repeats.
TEST(JobFile, ValidateFlop) {
    struct Case {
        norvik::JobFlop flop;
        const char* error;  // empty: valid
    } cases[] = {
        {{51, 46, 41}, ""},
        {{0, 1, 2}, ""},
        {{0, 52, 3}, "bad flop [0, 52, 3]: card 52 is not a card (0..51)"},
        {{255, 1, 1}, "bad flop [255, 1, 1]: card 255 is not a card (0..51)"},
        {{7, 3, 7}, "bad flop [7, 3, 7]: card 7 twice"},
        {{9, 9, 9}, "bad flop [9, 9, 9]: card 9 twice"},
    };
    // The order of checks shows in {255, 1, 1}: the card out of range is reported, not the
    // repeated 1. Repeats need not be neighbours, as in {7, 3, 7}.
    for (const auto& c : cases) {
        auto st = norvik::validate_flop(c.flop);
        // Turns success into an empty text, so one comparison covers both valid and bad flops.
        EXPECT_EQ(st.ok() ? std::string() : st.error(), c.error);
    }
}

}  // namespace
