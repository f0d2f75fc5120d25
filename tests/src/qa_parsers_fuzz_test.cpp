// Randomised robustness of the text and file readers: random and mutated inputs must come
// back as a Result (a value or a message), never a crash, a hang or an out-of-bounds read.
// The sanitizer build runs these too. Seeds are fixed so a failure names a reproducible
// round; every accepted input is also checked against what the reader promises.
#include "solution_io/solution_io_fixtures.h"

#include "poker_eval/eval/seven.h"
#include "src/spot/boards.h"
#include "src/spot/range.h"
#include "src/solution_io/reader.h"
#include "src/solution_io/rebuild.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace nrx_test;

namespace {

using Rng = std::mt19937_64;

size_t pick(Rng& rng, size_t n) { return n == 0 ? 0 : size_t(rng() % n); }

// Bytes the grammars care about, plus white space and UTF-8 pieces (whole, cut short and
// stray continuation bytes) that a pasted text can hold.
const std::vector<std::string>& alphabet() {
    static const std::vector<std::string> a = [] {
        std::vector<std::string> v;
        for (char c : std::string("AKQJT98765432akqjtxshdcSHDCoO+-:.,[]/#=% \t\r\n0123456789"))
            v.push_back(std::string(1, c));
        for (const char* s : {"\xC2\xA0", "\xE2\x80\x83", "\xE3\x80\x80", "\xC3\xA9", "\xF0\x9F\x82\xA1", "\xC2",
                              "\xE2\x80", "\x80", "\xBF", "\xFF", "\xFE"})
            v.push_back(s);
        v.push_back(std::string(1, '\0'));
        return v;
    }();
    return a;
}

std::string random_text(Rng& rng, size_t max_len) {
    std::string s;
    size_t n = pick(rng, max_len + 1);
    for (size_t i = 0; i < n; ++i) s += alphabet()[pick(rng, alphabet().size())];
    return s;
}

// A few edits of a text: replace, insert or delete a byte, insert an alphabet piece,
// duplicate or drop a run.
std::string mutate_text(Rng& rng, std::string s) {
    size_t edits = 1 + pick(rng, 4);
    for (size_t e = 0; e < edits; ++e) {
        size_t at = pick(rng, s.size() + 1);
        switch (pick(rng, 6)) {
            case 0:
                if (!s.empty()) s[pick(rng, s.size())] = char(rng());
                break;
            case 1: s.insert(s.begin() + std::ptrdiff_t(at), char(rng())); break;
            case 2:
                if (at < s.size()) s.erase(at, 1);
                break;
            case 3: s.insert(at, alphabet()[pick(rng, alphabet().size())]); break;
            case 4: {
                size_t len = pick(rng, 12);
                s.insert(at, s.substr(at, len));
                break;
            }
            default:
                if (at < s.size()) s.erase(at, pick(rng, 8));
                break;
        }
    }
    return s;
}

// Accepted ranges keep every weight finite in [0, 1] and survive the writer and the
// reader again within the writer's rounding.
void expect_sound_range(const norvik::Range& r, const std::string& text, const std::string& round) {
    for (size_t c = 0; c < r.size(); ++c) {
        ASSERT_TRUE(std::isfinite(r[c]) && r[c] >= 0.0f && r[c] <= 1.0f) << round << " text '" << text << "' combo " << c;
    }
    std::string written = norvik::format_range(r);
    auto again = norvik::parse_range(written);
    ASSERT_TRUE(again.ok()) << round << " written '" << written << "': " << again.error();
    for (size_t c = 0; c < r.size(); ++c)
        ASSERT_NEAR((*again)[c], r[c], 0.0002f) << round << " text '" << text << "' combo " << c;
}

TEST(QaParserFuzz, RangeTextsGiveARangeOrAMessage) {
    const std::vector<std::string> seeds = {
        "AA,KK,QQ,AKs,AKo",
        "[50]AJs, KQo[/50], TT+:75%, A2s+, K9o+",
        "# comment\n22+:0.5 AsKd:100 7h6h, [12.5]T9s-65s[/12.5]",
        "QQ-99, AKs: 50, [33.33]A5s,A4s[/33.33] = trailing",
        "\xC2\xA0" "AA\xE2\x80\x83,KK:.5",
    };
    Rng rng(20240611);
    size_t accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = round % 2 ? random_text(rng, 40) : mutate_text(rng, seeds[pick(rng, seeds.size())]);
        auto r = norvik::parse_range(text);
        if (r.ok()) {
            ++accepted;
            expect_sound_range(*r, text, "round " + std::to_string(round));
        } else {
            EXPECT_FALSE(r.error().empty()) << "round " << round << " text '" << text << "'";
        }
        if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(accepted, 200u) << "the mutations must leave many texts readable";
}

TEST(QaParserFuzz, ClassTokensAtAnyBlockWeightStayInTheUnitInterval) {
    Rng rng(77);
    const float blocks[] = {0.0f, 0.5f, 1.0f, 2.0f, -1.0f, NAN, INFINITY, -INFINITY, 1e30f};
    for (int round = 0; round < 2000; ++round) {
        norvik::Range r;
        std::string token = random_text(rng, 8);
        float block = blocks[pick(rng, std::size(blocks))];
        (void)norvik::apply_class_token(token, block, r);
        for (size_t c = 0; c < r.size(); ++c)
            ASSERT_TRUE(r[c] >= 0.0f && r[c] <= 1.0f) << "round " << round << " token '" << token << "' block " << block;
    }
}

// Each accepted board holds three to five distinct real cards and reads back from its own
// text; each refusal has a message.
TEST(QaParserFuzz, BoardTextsGiveCardsOrAMessage) {
    const std::vector<std::string> seeds = {"AsKdQh", " askdqh2c ", "Th9h8h7h6h", "2c3c4c"};
    Rng rng(5150);
    for (int round = 0; round < 4000; ++round) {
        std::string text = round % 2 ? random_text(rng, 14) : mutate_text(rng, seeds[pick(rng, seeds.size())]);
        auto b = norvik::parse_board(text);
        if (!b.ok()) {
            EXPECT_FALSE(b.error().empty()) << "round " << round;
            continue;
        }
        ASSERT_GE(b->size(), 3u) << text;
        ASSERT_LE(b->size(), 5u) << text;
        uint64_t seen = 0;
        for (auto c : *b) {
            ASSERT_LT(c, poker_eval::kNumCards) << text;
            ASSERT_FALSE(seen & poker_eval::card_bit(c)) << text;
            seen |= poker_eval::card_bit(c);
        }
        auto again = norvik::parse_board(norvik::board_text(*b));
        ASSERT_TRUE(again.ok()) << text;
        EXPECT_EQ(*again, *b) << text;
    }
}

// The forgiving line reader against a slow reference: split at line feeds, keep the lines
// that the strict board reader takes as exactly three cards.
std::vector<norvik::Flop> reference_flops(const std::string& text) {
    std::vector<norvik::Flop> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        auto b = norvik::parse_board(line);
        if (b.ok() && b->size() == 3) out.push_back({(*b)[0], (*b)[1], (*b)[2]});
    }
    return out;
}

TEST(QaParserFuzz, FlopListsSkipEveryLineThatIsNotAFlop) {
    const std::string good(norvik::flop_subset_25_text().substr(0, 80));
    Rng rng(31337);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        if (round % 3 == 0) {
            text = random_text(rng, 60);
        } else {
            text = good;
            for (int k = 0, n = 1 + int(pick(rng, 6)); k < n; ++k) text = mutate_text(rng, text);
        }
        norvik::BoardLineCursor cursor{text};
        std::vector<norvik::Flop> got;
        size_t last = 0;
        while (auto f = norvik::next_board_line(cursor)) {
            ASSERT_GT(cursor.pos, last) << "round " << round << ": the cursor must move";
            ASSERT_LE(cursor.pos, text.size()) << "round " << round;
            last = cursor.pos;
            got.push_back(*f);
        }
        EXPECT_EQ(cursor.pos, text.size()) << "round " << round;
        ASSERT_EQ(got, reference_flops(text)) << "round " << round << " text '" << text << "'";
    }
}

// ---- solution files

const poker_eval::HandEvaluator& evaluator() {
    static const poker_eval::HandEvaluatorHandle ev = poker_eval::build_seven_eval_tables();
    return *ev;
}

// What a loaded damaged file may still do: rebuild into a solver or be refused in words.
// True when the file loaded.
bool load_and_rebuild(const std::filesystem::path& p, const std::string& what) {
    auto got = load_solution_file(p);
    if (!got.ok()) {
        EXPECT_FALSE(got.error().empty()) << what;
        return false;
    }
    testing::internal::CaptureStderr();
    auto s = rebuild_solver(std::move(got).value(), &evaluator());
    testing::internal::GetCapturedStderr();
    if (!s.ok()) {
        EXPECT_FALSE(s.error().empty()) << what;
    }
    return true;
}

// Several bytes changed at once, runs inserted, dropped or repeated: damage that a single
// flipped byte does not reach (two fields out of step, lengths that still fit).
Bytes mutate_bytes(Rng& rng, Bytes b) {
    size_t edits = 2 + pick(rng, 7);
    for (size_t e = 0; e < edits; ++e) {
        size_t at = pick(rng, b.size() + 1);
        switch (pick(rng, 5)) {
            case 0:
            case 1:
                if (!b.empty()) b[pick(rng, b.size())] = uint8_t(rng());
                break;
            case 2: {
                Bytes run(1 + pick(rng, 8));
                for (auto& x : run) x = uint8_t(rng());
                b.insert(b.begin() + std::ptrdiff_t(at), run.begin(), run.end());
                break;
            }
            case 3:
                if (at < b.size()) b.erase(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(std::min(b.size(), at + 1 + pick(rng, 8))));
                break;
            default: {
                size_t len = std::min(b.size() - std::min(at, b.size()), 1 + pick(rng, 16));
                Bytes run(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + len));
                b.insert(b.begin() + std::ptrdiff_t(at), run.begin(), run.end());
                break;
            }
        }
    }
    return b;
}

TEST(QaParserFuzz, SolutionFilesWithSeveralMutationsLoadOrFailInWords) {
    auto dir = temp_dir("qa-mutate");
    auto p = dir / "m.nrx";
    const Bytes v3 = v3_payload(small_meta(), small_solver());
    const Bytes v3_old = v3_payload(small_meta(), small_solver(), MetaForm::Older099);
    const Bytes v2 = v2_payload(small_meta(), small_v2());
    struct Source {
        const char* name;
        uint32_t version;
        const Bytes* payload;
    } sources[] = {{"v3", 3, &v3}, {"v3 older meta", 3, &v3_old}, {"v2", 2, &v2}};
    Rng rng(4242);
    size_t loaded = 0;
    for (int round = 0; round < 600; ++round) {
        const Source& src = sources[pick(rng, std::size(sources))];
        uint8_t flag = uint8_t(pick(rng, 2));
        Bytes body = mutate_bytes(rng, *src.payload);
        // Compressed files: damage before compression (a well-formed frame of a bad payload)
        // or after it (a frame zstd itself must refuse or decode into something).
        if (flag == NRX_FLAG_ZSTD) body = round % 4 == 1 ? mutate_bytes(rng, zstd_compress(*src.payload)) : zstd_compress(body);
        write_raw(p, file_bytes(src.version, flag, body));
        loaded += load_and_rebuild(p, std::string(src.name) + " flag " + std::to_string(flag) + " round " + std::to_string(round));
    }
    EXPECT_GT(loaded, 0u) << "some mutations (weights, texts) must leave a loadable file";
}

TEST(QaParserFuzz, GarbageAfterAValidHeaderIsRefused) {
    auto dir = temp_dir("qa-garbage");
    auto p = dir / "g.nrx";
    Rng rng(99);
    for (int round = 0; round < 600; ++round) {
        uint32_t version = 2 + uint32_t(pick(rng, 2));
        uint8_t flag = uint8_t(pick(rng, 2));
        Bytes body(pick(rng, 4096));
        // Plain noise, or noise of small bytes, which reads as short lengths and varints.
        const uint32_t top = round % 2 ? 256 : 4;
        for (auto& x : body) x = uint8_t(rng() % top);
        if (flag == NRX_FLAG_ZSTD && round % 3 == 0) body = zstd_compress(body);
        write_raw(p, file_bytes(version, flag, body));
        auto got = load_solution_file(p);
        if (!got.ok()) {
            EXPECT_FALSE(got.error().empty()) << "round " << round;
        } else {
            // Noise that happens to decode must still pass the structure check.
            load_and_rebuild(p, "garbage round " + std::to_string(round));
        }
    }
}

TEST(QaParserFuzz, ReadSolutionFileOnMutatedFilesGivesAGameOrAMessage) {
    auto dir = temp_dir("qa-open");
    auto p = dir / "o.nrx";
    const Bytes v3 = v3_payload(small_meta(), small_solver());
    Rng rng(7);
    for (int round = 0; round < 200; ++round) {
        write_raw(p, file_bytes(3, NRX_FLAG_ZSTD, zstd_compress(mutate_bytes(rng, v3))));
        testing::internal::CaptureStderr();
        auto got = read_solution_file(p);
        testing::internal::GetCapturedStderr();
        if (!got.ok()) {
            EXPECT_FALSE(got.error().empty()) << "round " << round;
        }
    }
}

}  // namespace
