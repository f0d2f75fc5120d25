#include "poker_eval/eval/seven.h"

#include "poker_eval/card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace poker_eval;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kRandomHands = 100'000;
#else
constexpr int kRandomHands = 1'000'000;
#endif

// ---- Slow, obvious reference -------------------------------------------------------
// A five-card value that compares like poker hands: category in the top bits, then the
// ranks ordered by (multiplicity, rank), both descending, one nibble each.
uint32_t five_value(const std::array<size_t, 5>& cards) {
    int count[13] = {};
    bool flush = true;
    for (size_t c : cards) {
        ++count[c / 4];
        flush = flush && c % 4 == cards[0] % 4;
    }
    // Distinct ranks, most frequent first, then highest first.
    int by_times[5][5], seen[5] = {};
    for (int r = 12; r >= 0; --r)
        if (count[r] > 0) by_times[count[r]][seen[count[r]]++] = r;
    int order[5], n = 0;
    for (int times = 4; times >= 1; --times)
        for (int i = 0; i < seen[times]; ++i) order[n++] = by_times[times][i];

    int straight_top = -1;
    if (n == 5) {
        if (order[0] - order[4] == 4) straight_top = order[0];
        if (order[0] == 12 && order[1] == 3) straight_top = 3;  // A 5 4 3 2
    }
    int category;
    if (straight_top >= 0 && flush) category = 8;
    else if (count[order[0]] == 4) category = 7;
    else if (count[order[0]] == 3 && count[order[1]] == 2) category = 6;
    else if (flush) category = 5;
    else if (straight_top >= 0) category = 4;
    else if (count[order[0]] == 3) category = 3;
    else if (count[order[0]] == 2 && count[order[1]] == 2) category = 2;
    else if (count[order[0]] == 2) category = 1;
    else category = 0;

    uint32_t v = uint32_t(category) << 20;
    if (straight_top >= 0) return v | uint32_t(straight_top) << 16;
    for (int i = 0; i < n; ++i) v |= uint32_t(order[i]) << (16 - 4 * i);
    return v;
}

// All five-card hands, visited once each.
template <typename Fn>
void for_each_five(Fn&& fn) {
    for (size_t a = 0; a < 52; ++a)
        for (size_t b = a + 1; b < 52; ++b)
            for (size_t c = b + 1; c < 52; ++c)
                for (size_t d = c + 1; d < 52; ++d)
                    for (size_t e = d + 1; e < 52; ++e) fn(std::array<size_t, 5>{a, b, c, d, e});
}

constexpr uint32_t kValueLimit = 9u << 20;

// The distinct five-card values in ascending order: a rank is a position in this list.
const std::vector<uint32_t>& reference_values() {
    static const std::vector<uint32_t> values = [] {
        std::vector<bool> seen(kValueLimit);
        for_each_five([&](const std::array<size_t, 5>& h) { seen[five_value(h)] = true; });
        std::vector<uint32_t> v;
        for (uint32_t x = 0; x < kValueLimit; ++x)
            if (seen[x]) v.push_back(x);
        return v;
    }();
    return values;
}

HandRank reference_rank(uint32_t value) {
    static const std::vector<uint16_t> rank_of = [] {
        std::vector<uint16_t> r(kValueLimit, 0xFFFF);
        const auto& v = reference_values();
        for (size_t i = 0; i < v.size(); ++i) r[v[i]] = uint16_t(i);
        return r;
    }();
    return rank_of[value];
}

HandRank reference_seven(const std::array<size_t, 7>& c) {
    uint32_t best = 0;
    for (int skip1 = 0; skip1 < 7; ++skip1)
        for (int skip2 = skip1 + 1; skip2 < 7; ++skip2) {
            std::array<size_t, 5> five{};
            int k = 0;
            for (int i = 0; i < 7; ++i)
                if (i != skip1 && i != skip2) five[k++] = c[i];
            best = std::max(best, five_value(five));
        }
    return reference_rank(best);
}

template <size_t N>
std::array<size_t, N> parse_hand(const std::string& text) {
    std::array<size_t, N> cards{};
    if (text.size() != 2 * N) ADD_FAILURE() << "bad hand text " << text;
    for (size_t i = 0; i < N && 2 * i + 1 < text.size(); ++i) {
        auto c = parse_card(text.substr(2 * i, 2));
        if (!c.ok()) ADD_FAILURE() << c.error();
        else cards[i] = *c;
    }
    return cards;
}

std::string hand_text(const std::array<size_t, 7>& c) {
    std::string s;
    for (size_t x : c) s += card_text(Card(x));
    return s;
}

class Eval : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ev_ = build_seven_eval_tables(); }
    static void TearDownTestSuite() { drop_hand_evaluator(ev_); }
    static HandEvaluatorHandle ev_;
};
HandEvaluatorHandle Eval::ev_;

}  // namespace

// The reference numbering itself must agree with the category table before it can judge.
TEST_F(Eval, ReferenceCategoriesMatchRankRanges) {
    const auto& values = reference_values();
    ASSERT_EQ(values.size(), kHandRankCount);
    for (HandRank r = 0; r < kHandRankCount; ++r) {
        const auto category = HandCategory(values[r] >> 20);
        ASSERT_EQ(hand_category(r), category) << "rank " << r;
        if (r == 0 || HandCategory(values[r - 1] >> 20) != category) {
            EXPECT_EQ(kCategoryFirstRank[size_t(category)], r) << category_name(category);
        }
    }
    EXPECT_EQ(category_name(HandCategory::HighCard), "high-card");
    EXPECT_EQ(category_name(HandCategory::TwoPairs), "two-pairs");
    EXPECT_EQ(category_name(HandCategory::StraightFlush), "straight-flush");
}

TEST_F(Eval, FiveCardExhaustive) {
    size_t hands = 0;
    for_each_five([&](const std::array<size_t, 5>& h) {
        ++hands;
        const HandRank want = reference_rank(five_value(h));
        if (eval_five(*ev_, h) != want) {
            ADD_FAILURE() << card_text(Card(h[0])) << card_text(Card(h[1])) << card_text(Card(h[2]))
                          << card_text(Card(h[3])) << card_text(Card(h[4])) << ": got "
                          << eval_five(*ev_, h) << ", want " << want;
        }
    });
    EXPECT_EQ(hands, 2598960u);
}

TEST_F(Eval, FiveCardCategoryBoundaries) {
    struct Case { const char* hand; HandRank rank; };
    const Case cases[] = {
        {"7c5d4h3s2c", 0},    {"AcKdQhJs9c", 1276}, {"2c2d5h4s3c", 1277}, {"AcAdKhQsJc", 4136},
        {"3c3d2h2s4c", 4137}, {"AcAdKhKsQc", 4994}, {"2c2d2h4s3c", 4995}, {"AcAdAhKsQc", 5852},
        {"Ac5d4h3s2c", 5853}, {"6c5d4h3s2c", 5854}, {"AcKdQhJsTc", 5862}, {"7c5c4c3c2c", 5863},
        {"AcKcQcJc9c", 7139}, {"2c2d2h3s3c", 7140}, {"AcAdAhKsKc", 7295}, {"2c2d2h2s3c", 7296},
        {"AcAdAhAsKc", 7451}, {"Ac5c4c3c2c", 7452}, {"6c5c4c3c2c", 7453}, {"AcKcQcJcTc", 7461},
    };
    for (const auto& c : cases) EXPECT_EQ(eval_five(*ev_, parse_hand<5>(c.hand)), c.rank) << c.hand;
}

TEST_F(Eval, SevenCardKnownHands) {
    struct Case { const char* hand; HandRank rank; };
    const Case cases[] = {
        {"AhKhQhJhTh2c3d", 7461},  // royal flush, any two others
        {"AsKsQsJsTs9s8s", 7461},  // seven spades holding a royal flush and a king-high one
        {"AhKhQhJhTh9h2c", 7461},  // six hearts containing a royal flush
        {"2h3h4h5h7h8h9h", 5911},  // seven hearts without a straight flush: 9-8-7-5-4 flush
        {"AcKd5h4s3c2d7h", 5853},  // the five-high straight
        {"2c3d4h5s6c8d9h", 5854},  // six-high straight
        {"2c3d4h5s7c8d9h", 48},    // nine-high, the lowest seven-card hand
        {"KcKdKh2c2d7s8s", 7272},  // kings full of deuces
        {"AcAd9c9d7h7s2c", 4945},  // aces and nines, seven kicker
        {"AcAdAhAsKcQdJh", 7451},  // four aces, king kicker
        {"AhKhQh9h2hJcTc", 7117},  // a flush beats the straight beside it
        {"AsKdQhJc9s3d2h", 1276},  // ace-king-queen-jack-nine high
        {"AsAdKhQcJs3d2h", 4136},  // aces with king-queen-jack
        {"AsAdKhKcQsQd2h", 4994},  // three pairs: the third pair's queen is the kicker
        {"AsAdAhKcQs3d2h", 5852},  // aces with king-queen
        {"AsKdQhJcTs3d2h", 5862},  // broadway
        {"Ah2h3h4h5hKc9d", 7452},  // steel wheel
        {"Ah2h3h4h5h6c9d", 7452},  // steel wheel beats the six-high straight beside it
        {"Ah2h3h4h5h6h9d", 7453},  // six-high straight flush beats the steel wheel
        {"AhKhQhJh9hTc2d", 7139},  // ace-high flush over broadway
        {"2c2d2h3s3c4d5h", 7140},  // deuces full of treys over the wheel draw
        {"2c2d2h3s3c3dKh", 7152},  // treys full of deuces, not deuces full
        {"KcKdKhQsQcQd2h", 7282},  // kings full of queens from two sets
        {"AcAdAhKsKcQdQh", 7295},  // aces full of kings, the higher of two pairs
        {"2c2d2h2s3c3d3h", 7296},  // four deuces, trey kicker
        {"2c2d2h2sAcAdAh", 7307},  // four deuces, ace kicker
        {"9c9d8h8s7c7dAh", 4444},  // two pair takes the higher two pairs and the ace
    };
    for (const auto& c : cases) {
        const auto h = parse_hand<7>(c.hand);
        EXPECT_EQ(reference_seven(h), c.rank) << "reference, " << c.hand;
        EXPECT_EQ(eval_seven(*ev_, h), c.rank) << c.hand;
        EXPECT_EQ(eval_seven_direct(*ev_, h), c.rank) << c.hand;
    }
}

TEST_F(Eval, SevenCardRandomAgainstReferenceAndOrder) {
    std::mt19937_64 rng(20240611);
    std::array<size_t, 52> deck{};
    std::iota(deck.begin(), deck.end(), size_t(0));
    int failures = 0;
    for (int n = 0; n < kRandomHands && failures < 10; ++n) {
        std::array<size_t, 7> h{};
        for (size_t i = 0; i < 7; ++i) {
            std::swap(deck[i], deck[i + rng() % (52 - i)]);
            h[i] = deck[i];
        }
        const HandRank got = eval_seven(*ev_, h);
        const HandRank want = reference_seven(h);
        if (got != want) {
            ADD_FAILURE() << hand_text(h) << ": got " << got << ", want " << want;
            ++failures;
        }
        if (n % 64 == 0) {  // the same cards in another order
            auto shuffled = h;
            std::shuffle(shuffled.begin(), shuffled.end(), rng);
            if (eval_seven(*ev_, shuffled) != got) {
                ADD_FAILURE() << hand_text(shuffled) << " differs from " << hand_text(h);
                ++failures;
            }
        }
    }
}

// Every seven-rank pattern and every flush rank set, with random distinct suits: reaches
// every table entry that a real hand can reach.
TEST_F(Eval, SevenCardEveryRankPatternAndFlushSet) {
    std::mt19937_64 rng(7);
    int patterns = 0, failures = 0;
    std::array<int, 13> count{};
    auto check = [&](const std::array<size_t, 7>& h) {
        if (eval_seven(*ev_, h) != reference_seven(h) && failures++ < 10)
            ADD_FAILURE() << hand_text(h) << ": got " << eval_seven(*ev_, h) << ", want " << reference_seven(h);
    };
    auto visit = [&](auto&& self, int rank, int left) -> void {
        if (rank < 0) {
            if (left != 0) return;
            ++patterns;
            std::array<size_t, 7> h{};
            size_t n = 0;
            for (int r = 0; r < 13; ++r) {
                std::array<size_t, 4> suits = {0, 1, 2, 3};
                std::shuffle(suits.begin(), suits.end(), rng);
                for (int i = 0; i < count[r]; ++i) h[n++] = size_t(4 * r) + suits[i];
            }
            check(h);
            return;
        }
        for (int c = 0; c <= 4 && c <= left; ++c) {
            count[rank] = c;
            self(self, rank - 1, left - c);
        }
        count[rank] = 0;
    };
    visit(visit, 12, 7);
    EXPECT_EQ(patterns, 49205);

    int flush_sets = 0;
    for (uint32_t mask = 0; mask < (1u << 13); ++mask) {
        const int bits = __builtin_popcount(mask);
        if (bits < 5 || bits > 7) continue;
        ++flush_sets;
        const size_t suit = rng() % 4;
        std::array<size_t, 7> h{};
        size_t n = 0;
        for (int r = 0; r < 13; ++r)
            if (mask >> r & 1) h[n++] = size_t(4 * r) + suit;
        while (n < 7) {  // further cards of other suits, any rank, no repeats
            const size_t c = rng() % 52;
            if (c % 4 != suit && std::find(h.begin(), h.begin() + n, c) == h.begin() + n) h[n++] = c;
        }
        std::shuffle(h.begin(), h.end(), rng);
        check(h);
    }
    EXPECT_EQ(flush_sets, 4719);
}

// The key constants separate what they must; a typo in one would merge two hands.
TEST_F(Eval, KeySumsSeparateHands) {
    // table_size: one more than the largest sum, where the largest sum sizes a table.
    struct Case {
        const char* name; const std::array<uint32_t, 13>* keys; int cards; bool distinct_ranks;
        size_t multisets; size_t table_size;
    };
    const Case cases[] = {
        {"seven-card rank keys", &kSevenRankKeys, 7, false, 49205, kSevenRankTableSize},
        {"five-card rank keys", &kFiveRankKeys, 5, false, 6175, kFiveRankTableSize},
        {"seven-card flush keys (7)", &kSevenFlushKeys, 7, true, 1716, kSevenFlushTableSize},
        {"seven-card flush keys (6)", &kSevenFlushKeys, 6, true, 1716, 0},
        {"seven-card flush keys (5)", &kSevenFlushKeys, 5, true, 1287, 0},
        {"five-card flush keys", &kFiveFlushKeys, 5, true, 1287, kFiveFlushTableSize},
    };
    std::set<uint32_t> flush_sums;  // 5-, 6- and 7-sets share the seven-card flush table
    for (const auto& c : cases) {
        std::set<uint32_t> sums;
        size_t visited = 0;
        uint32_t largest = 0;
        auto visit = [&](auto&& self, int rank, int left, uint32_t sum) -> void {
            if (rank < 0) {
                if (left) return;
                ++visited;
                sums.insert(sum);
                if (c.keys == &kSevenFlushKeys) {
                    EXPECT_TRUE(flush_sums.insert(sum).second) << c.name;
                }
                largest = std::max(largest, sum);
                return;
            }
            for (int k = 0; k <= (c.distinct_ranks ? 1 : 4) && k <= left; ++k)
                self(self, rank - 1, left - k, sum + uint32_t(k) * (*c.keys)[rank]);
        };
        visit(visit, 12, c.cards, 0);
        EXPECT_EQ(visited, c.multisets) << c.name;
        EXPECT_EQ(sums.size(), visited) << c.name;
        if (c.table_size != 0) {
            EXPECT_EQ(largest + 1, c.table_size) << c.name;
        }
    }

    // Seven suits: equal sums must agree on the flush suit.
    std::map<uint32_t, int> verdict;
    for (int c = 0; c <= 7; ++c)
        for (int d = 0; c + d <= 7; ++d)
            for (int h = 0; c + d + h <= 7; ++h) {
                const int s = 7 - c - d - h, counts[4] = {c, d, h, s};
                int suit = -1;
                for (int i = 0; i < 4; ++i)
                    if (counts[i] >= 5) suit = i;
                const uint32_t key = c * kSuitKeys[0] + d * kSuitKeys[1] + h * kSuitKeys[2] + s * kSuitKeys[3];
                auto [it, fresh] = verdict.emplace(key, suit);
                EXPECT_TRUE(fresh || it->second == suit) << "suit counts " << c << d << h << s;
                EXPECT_EQ(ev_->flush_check[key], suit) << "suit counts " << c << d << h << s;
            }
}

TEST_F(Eval, CardIndexOutOfRangePanics) {
    const std::array<size_t, 7> bad[] = {
        {0, 1, 2, 3, 4, 5, 52}, {52, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 255, 4, 5, 6}, {0, 1, 2, 3, 4, 5, SIZE_MAX},
    };
    for (const auto& h : bad) EXPECT_THROW((void)eval_seven(*ev_, h), norvik::Panic);
    EXPECT_NO_THROW((void)eval_seven(*ev_, {45, 46, 47, 48, 49, 50, 51}));
}

// Repeated cards are the caller's to catch, but must never index past a table.
TEST_F(Eval, RepeatedCardsStayInsideTables) {
    struct Case { const char* hand; int rank; };  // rank −1: any value
    const Case cases[] = {
        {"AsAsAsAsAsAsAs", 0},   // flush-key sum far past the flush table
        {"AcAdAhAsAcKdQh", 0},   // five aces: a rank-key sum past every real hand
        {"AcAdAhAsAcAdAh", -1},  // seven aces: the key itself overflows 32 bits
        {"2c2c2c2c2c2c2c", -1},
    };
    for (const auto& c : cases) {
        const HandRank r = eval_seven(*ev_, parse_hand<7>(c.hand));
        EXPECT_LT(r, kHandRankCount) << c.hand;
        if (c.rank >= 0) {
            EXPECT_EQ(r, HandRank(c.rank)) << c.hand;
        }
    }
}

TEST(EvalHandle, TablesLiveUntilLastHandleDrops) {
    auto first = build_seven_eval_tables();
    auto second = first;
    EXPECT_EQ(first.use_count(), 2);
    drop_hand_evaluator(first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_EQ(eval_seven(*second, parse_hand<7>("AhKhQhJhTh2c3d")), 7461u);
}
