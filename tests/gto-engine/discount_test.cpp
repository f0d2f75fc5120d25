/*
 * Checks the DCFR discount schedule, and the text parsers behind it, against tables of expected
 * values. The schedule tests put text into the environment where a case needs it, call
 * resolve_schedule or update_discounts, and compare the resolved parameters, the fields written to
 * a DiscountState or the line printed on stderr. They share the process environment, so the
 * DiscountEnv fixture empties the schedule's variables first and puts the old values back
 * afterwards. The plain TEST cases further down call the parsers and batch switches directly. The
 * last of them depends on order, because the first read of a batch switch fixes its answer for the
 * process.
 */
#include "gto-engine/src/cfr/discount.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gto {
namespace {

// A variable the schedule reads has to be listed here: one left out would keep its value from the
// calling shell and could shift the expected numbers. The table-driven tests also walk this list
// between their cases.
const char* const kScheduleVars[] = {"DCFR_ALPHA", "DCFR_BETA", "DCFR_GAMMA", "DCFR_WARMUP", "DCFR_RESET",
                                     "CFR_ALGO",   "CFR_BUDGET", "HS_A0",     "HS_AS",       "HS_B0",
                                     "HS_BS",      "HS_G0",     "HS_GS"};

// Clears the schedule's variables for one test and restores the process environment after.
class DiscountEnv : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kScheduleVars) {
            const char* v = std::getenv(name);
            // The value is copied into a string before unsetenv, since getenv points into the
            // environment's own storage. nullopt keeps "unset" apart from "set to empty text", so
            // TearDown can restore either.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
    static void set(const char* name, const char* value) { setenv(name, value, 1); }

    // Runs a single update on a fresh state, so the result has to follow from the iteration number
    // and the settings, with no earlier call to build on. The default arguments leave the
    // algorithm and the budget to the environment.
    static DiscountState at(std::uint64_t iteration, std::string algo = {}, std::uint64_t budget = 0) {
        DiscountState s;
        s.iteration = iteration;
        s.cfr_algo = std::move(algo);
        s.budget = budget;
        testing::internal::CaptureStderr();  // keep the iteration-0 line out of the test log
        update_discounts(s);
        testing::internal::GetCapturedStderr();
        return s;
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The schedule counts t = iteration / 2, so the discounts come in equal pairs, one iteration per
// traverser. The positive factor is t^1.5 / (t^1.5 + 1): iteration 8 has t = 4 and gives 8/9 =
// 0.8889. The negative factor uses exponent 0 and is 1/2, except at t = 0, where both factors are
// 1.
TEST_F(DiscountEnv, DefaultScheduleTable) {
    struct Row {
        std::uint64_t iteration;
        float pos, neg, weight;
    };
    // The strategy weight is (u / (u + 1))^2, with u counted from the last restart; restarts fall
    // on t = 0 and on the powers of 4. Iteration 30 has t = 15 and its last restart at 4, so u =
    // 11 and (11/12)^2 = 0.8403. Iteration 32 reaches t = 16 and drops to 0.
    const Row rows[] = {
        {0, 1, 1, 0},           {1, 1, 1, 0},           {2, 0.5f, 0.5f, 0},     {3, 0.5f, 0.5f, 0},
        {4, 0.7388f, 0.5f, 0.25f}, {5, 0.7388f, 0.5f, 0.25f}, {6, 0.8386f, 0.5f, 0.4444f}, {7, 0.8386f, 0.5f, 0.4444f},
        {8, 0.8889f, 0.5f, 0},  {9, 0.8889f, 0.5f, 0},  {30, 0.9831f, 0.5f, 0.8403f}, {31, 0.9831f, 0.5f, 0.8403f},
        {32, 0.9846f, 0.5f, 0}, {33, 0.9846f, 0.5f, 0}, {34, 0.9859f, 0.5f, 0.25f}, {35, 0.9859f, 0.5f, 0.25f},
        {128, 512.0f / 513.0f, 0.5f, 0}, {512, 4096.0f / 4097.0f, 0.5f, 0},
    };
    for (const Row& r : rows) {
        const DiscountState s = at(r.iteration);
        EXPECT_NEAR(s.pos_discount, r.pos, 1e-4f) << "iteration " << r.iteration;
        EXPECT_NEAR(s.neg_discount, r.neg, 1e-6f) << "iteration " << r.iteration;
        EXPECT_NEAR(s.strategy_weight, r.weight, 1e-4f) << "iteration " << r.iteration;
        // The tolerance above would let a small leftover weight pass, so a restart is compared
        // with 0 exactly.
        if (r.weight == 0) {
            EXPECT_EQ(s.strategy_weight, 0.0f) << "restart must be exact, iteration " << r.iteration;
        }
        // The bound is exclusive: iteration 30 is already past a warmup of 30.
        EXPECT_EQ(s.warmup, r.iteration < 30) << r.iteration;
        EXPECT_EQ(s.traverser, r.iteration & 1) << r.iteration;
        EXPECT_FALSE(s.dcfr_plus);
    }
}

// The output fields start with stale values that the call has to replace: cfr_plus goes from true
// to false, and traverser from 2 to 1 because 41 is odd. Iteration, budget and algorithm name are
// inputs and must come through unchanged.
TEST_F(DiscountEnv, ClearsCfrPlusAndKeepsTheInputs) {
    DiscountState s;
    s.iteration = 41;
    s.budget = 7;
    s.cfr_algo = "hstuned";
    s.cfr_plus = true;
    s.traverser = 2;
    update_discounts(s);
    EXPECT_FALSE(s.cfr_plus);
    EXPECT_EQ(s.traverser, 1);
    EXPECT_EQ(s.iteration, 41u);
    EXPECT_EQ(s.budget, 7u);
    EXPECT_EQ(s.cfr_algo, "hstuned");
}

TEST_F(DiscountEnv, ScheduleNamesAndEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        // Empty text here and a budget of 0 below mean that the solver sets nothing itself.
        // CFR_ALGO and CFR_BUDGET are consulted next, and without them the name stays empty and
        // the budget is 1000.
        const char* solver_algo;
        std::uint64_t solver_budget;
        std::uint64_t iteration;
        float alpha, beta, gamma;
        // DCFR_RESET switches restarts off with the exact text "0"; "00" and " 0" leave them on.
        // The hs variants have restarts off without the variable.
        bool reset, dcfr_plus;
        std::uint64_t warmup, budget;
        // The requested name is kept even when it matches no variant: HSDCFR comes back as it was
        // given while the plain DCFR parameters apply. A non-empty name is therefore no sign that
        // a variant was recognised.
        const char* resolved_name;
    };
    // In the hs variants the exponents move linearly with f = iteration / budget, capped at 1. For
    // hsdcfr, alpha = 1 + 3f, beta = -1 - 2f and gamma = 30 - 5f: iteration 500 of 1000 gives 2.5,
    // -2 and 27.5, and iteration 5000 stops at 4, -3 and 25. hsdcfr15 starts gamma at 15, and
    // hstuned holds it at 5. For hsman the HS variables give start and slope, so HS_G0 = 4 and
    // HS_GS = -2 at f = 0.5 make gamma 3.
    const Case cases[] = {
        {"defaults are plain DCFR", {}, "", 0, 0, 1.5f, 0, 2, true, false, 30, 1000, ""},
        {"DCFR variables", {{"DCFR_ALPHA", "2.5"}, {"DCFR_BETA", "-0.5"}, {"DCFR_GAMMA", "3"}, {"DCFR_WARMUP", "7"}, {"DCFR_RESET", "0"}},
         "", 0, 0, 2.5f, -0.5f, 3, false, false, 7, 1000, ""},
        {"solver algo wins over CFR_ALGO", {{"CFR_ALGO", "hsman"}}, "hstuned", 100, 50, 2.5f, -2, 5, false, false, 30, 100, "hstuned"},
        {"CFR_ALGO used when the solver has none", {{"CFR_ALGO", "hsdcfr15"}}, "", 100, 50, 2.5f, -2, 12.5f, false, false, 30, 100, "hsdcfr15"},
        {"names are case sensitive", {{"CFR_ALGO", "HSDCFR"}}, "", 0, 500, 1.5f, 0, 2, true, false, 30, 1000, "HSDCFR"},
        {"hsdcfr half way", {}, "hsdcfr", 1000, 500, 2.5f, -2, 27.5f, false, false, 30, 1000, "hsdcfr"},
        {"progress is capped at 1", {}, "hsdcfr", 1000, 5000, 4, -3, 25, false, false, 30, 1000, "hsdcfr"},
        {"CFR_BUDGET 0 becomes 1", {{"CFR_BUDGET", "0"}}, "hsdcfr15", 0, 1, 4, -3, 10, false, false, 30, 1, "hsdcfr15"},
        {"CFR_BUDGET read when the solver has none", {{"CFR_BUDGET", "+200"}}, "hstuned", 0, 100, 2.5f, -2, 5, false, false, 30, 200, "hstuned"},
        {"hsman defaults equal hsdcfr15", {}, "hsman", 1000, 250, 1.75f, -1.5f, 13.75f, false, false, 30, 1000, "hsman"},
        {"hsman variables", {{"HS_A0", "2"}, {"HS_AS", "0"}, {"HS_B0", "0.5"}, {"HS_BS", "1"}, {"HS_G0", "4"}, {"HS_GS", "-2"}},
         "hsman", 10, 5, 2, 1, 3, false, false, 30, 10, "hsman"},
        {"HS variables ignored outside hsman", {{"HS_A0", "9"}}, "hsdcfr", 10, 0, 1, -1, 30, false, false, 30, 10, "hsdcfr"},
        {"dcfrplus keeps the DCFR variables", {{"DCFR_ALPHA", "3"}, {"DCFR_RESET", "0"}}, "dcfrplus", 0, 0, 3, 0, 2, false, true, 30, 1000, "dcfrplus"},
        {"dcfrplus_g4 fixes alpha and gamma", {{"DCFR_ALPHA", "3"}, {"DCFR_BETA", "0.25"}}, "dcfrplus_g4", 0, 0, 1.5f, 0.25f, 4, true, true, 30, 1000, "dcfrplus_g4"},
        {"warmup -1 is the default", {{"DCFR_WARMUP", "-1"}}, "", 0, 0, 1.5f, 0, 2, true, false, 30, 1000, ""},
        {"warmup abc is the default", {{"DCFR_WARMUP", "abc"}}, "", 0, 0, 1.5f, 0, 2, true, false, 30, 1000, ""},
        {"warmup +5", {{"DCFR_WARMUP", "+5"}}, "", 0, 0, 1.5f, 0, 2, true, false, 5, 1000, ""},
        {"reset 00 stays on", {{"DCFR_RESET", "00"}}, "", 0, 0, 1.5f, 0, 2, true, false, 30, 1000, ""},
        {"reset ' 0' stays on", {{"DCFR_RESET", " 0"}}, "", 0, 0, 1.5f, 0, 2, true, false, 30, 1000, ""},
        {"malformed alpha is the default", {{"DCFR_ALPHA", " 2"}}, "", 0, 0, 1.5f, 0, 2, true, false, 30, 1000, ""},
        {"CFR_ALGO not Unicode is empty", {{"CFR_ALGO", "hs\xff"}}, "", 0, 0, 1.5f, 0, 2, true, false, 30, 1000, ""},
    };
    for (const Case& c : cases) {
        // TearDown runs once, after the whole table, so what the previous case set has to be
        // removed here or it would leak into this one.
        for (const char* v : kScheduleVars) unsetenv(v);
        for (const auto& [k, v] : c.env) set(k, v);
        const ScheduleParams p = resolve_schedule(c.iteration, c.solver_budget, c.solver_algo);
        EXPECT_EQ(p.name, c.resolved_name) << c.name;
        EXPECT_FLOAT_EQ(p.alpha, c.alpha) << c.name;
        EXPECT_FLOAT_EQ(p.beta, c.beta) << c.name;
        EXPECT_FLOAT_EQ(p.gamma, c.gamma) << c.name;
        EXPECT_EQ(p.reset, c.reset) << c.name;
        EXPECT_EQ(p.dcfr_plus, c.dcfr_plus) << c.name;
        EXPECT_EQ(p.warmup, c.warmup) << c.name;
        EXPECT_EQ(p.budget, c.budget) << c.name;
    }
}

// An iteration is in warmup while its number is below the count. A count of 0 therefore leaves no
// warmup at all, and it must not be mistaken for "unset", which would give 30.
TEST_F(DiscountEnv, WarmupZeroUpdatesStrategySumsFromTheStart) {
    set("DCFR_WARMUP", "0");
    EXPECT_FALSE(at(0).warmup);
    set("DCFR_WARMUP", "+5");
    EXPECT_TRUE(at(4).warmup);
    EXPECT_FALSE(at(5).warmup);
}

// Without restarts the weight is (t / (t + 1))^gamma over the whole run. Iteration 32 has t = 16,
// a restart in the default table, and here weighs (16/17)^2 instead of 0.
TEST_F(DiscountEnv, ResetOffWeighsEveryIteration) {
    set("DCFR_RESET", "0");
    EXPECT_FLOAT_EQ(at(32).strategy_weight, std::pow(16.0f / 17.0f, 2.0f));
    EXPECT_EQ(at(0).strategy_weight, 0.0f);  // 0^2
    set("DCFR_GAMMA", "0");
    EXPECT_EQ(at(0).strategy_weight, 1.0f);  // 0^0
}

// pow(0, 0) is 1, so with gamma 0 the formula alone would give a restart the same weight as its
// neighbours. The zero has to be a case of its own, taken before the power.
TEST_F(DiscountEnv, ResetWithGammaZeroIsZeroAtRestartsAndOneElsewhere) {
    set("DCFR_GAMMA", "0");
    for (std::uint64_t it = 0; it < 600; ++it) {
        const std::uint64_t t = it >> 1;
        bool restart = t == 0;
        // Tries 1, 4, 16, 64 and 256, as far as t allows; t ends at 299. At t = 0 the loop body
        // does not run, which is why restart already starts as true there.
        for (std::uint64_t p = 1; p <= t; p *= 4) restart |= (p == t);
        EXPECT_EQ(at(it).strategy_weight, restart ? 0.0f : 1.0f) << "iteration " << it;
    }
}

// The budget of 0 is raised to 1, so progress is at its cap from iteration 1 on. At t = 1 both
// discount factors are 1/2 whatever the exponents are, so the probe at t = 2 is the one that tells
// them apart: 2^4 / (2^4 + 1) = 16/17, and 2^-3 / (2^-3 + 1) = 0.125 / 1.125.
TEST_F(DiscountEnv, ScheduledVariantsReachTheirEndAtIterationOneWithBudgetOne) {
    set("CFR_BUDGET", "0");
    const DiscountState s = at(3, "hsdcfr");  // t = 1, f = 1: alpha 4, beta -3, gamma 25
    EXPECT_FLOAT_EQ(s.pos_discount, 0.5f);
    EXPECT_FLOAT_EQ(s.neg_discount, 0.5f);
    // hsdcfr has restarts off, so t = 1 keeps the small weight (1/2)^25 and is not cut to 0.
    EXPECT_EQ(s.strategy_weight, std::pow(0.5f, 25.0f));
    const DiscountState s2 = at(5, "hsdcfr");  // t = 2
    EXPECT_FLOAT_EQ(s2.pos_discount, 16.0f / 17.0f);
    EXPECT_FLOAT_EQ(s2.neg_discount, 0.125f / 1.125f);
}

// Iteration 400 has t = 200, and 200^200 overflows even a double to infinity. Infinity divided by
// infinity + 1 is NaN, which would spread into whatever it multiplies; the ratio's limit, 1, is
// required instead.
TEST_F(DiscountEnv, HugeExponentGivesFullDiscountInsteadOfNaN) {
    set("DCFR_ALPHA", "200");
    const DiscountState s = at(400);
    EXPECT_EQ(s.pos_discount, 1.0f);
}

TEST_F(DiscountEnv, ScheduleLineAtIterationZeroOnly) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        const char* algo;
        std::uint64_t budget;
        const char* line;
    };
    // An empty algorithm name prints as dcfr. The printed budget behaves like a float shown with
    // the shortest digits that identify it, filled up with zeros: 123456789 prints as 123456790
    // and 2^40 = 1099511627776 as 1099511600000. The 21-digit CFR_BUDGET does not fit 64 bits and
    // falls back to 1000.
    const Case cases[] = {
        {{}, "", 0, "[solver] CFR_ALGO=dcfr params: alpha=1.500 beta=0.000 gamma=2.000 warmup=30 reset=on dcfr_plus=false budget=1000\n"},
        {{{"CFR_ALGO", "hsman"}}, "hstuned", 250, "[solver] CFR_ALGO=hstuned params: alpha=1.000 beta=-1.000 gamma=5.000 warmup=30 reset=off dcfr_plus=false budget=250\n"},
        {{{"DCFR_RESET", "0"}, {"DCFR_WARMUP", "3"}}, "dcfrplus_g4", 0, "[solver] CFR_ALGO=dcfrplus_g4 params: alpha=1.500 beta=0.000 gamma=4.000 warmup=3 reset=off dcfr_plus=true budget=1000\n"},
        {{{"CFR_BUDGET", "100000000000000000000"}}, "", 0, "[solver] CFR_ALGO=dcfr params: alpha=1.500 beta=0.000 gamma=2.000 warmup=30 reset=on dcfr_plus=false budget=1000\n"},
        {{}, "", 123456789, "[solver] CFR_ALGO=dcfr params: alpha=1.500 beta=0.000 gamma=2.000 warmup=30 reset=on dcfr_plus=false budget=123456790\n"},
        {{}, "", 1ull << 40, "[solver] CFR_ALGO=dcfr params: alpha=1.500 beta=0.000 gamma=2.000 warmup=30 reset=on dcfr_plus=false budget=1099511600000\n"},
    };
    for (const Case& c : cases) {
        for (const char* v : kScheduleVars) unsetenv(v);
        for (const auto& [k, v] : c.env) set(k, v);
        DiscountState s;
        s.cfr_algo = c.algo;
        s.budget = c.budget;
        testing::internal::CaptureStderr();
        update_discounts(s);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        // State and environment stay the same and just the iteration moves on, so the silence that
        // follows is due to the iteration number.
        s.iteration = 1;
        testing::internal::CaptureStderr();
        update_discounts(s);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// The fallback -7 is not the value of any accepted text in the table, so it marks a rejection. The
// whole text has to be a number: blanks, suffixes, a decimal comma and hex are refused. Size is no
// reason to refuse: 1e40 becomes infinity and 1e-50 becomes 0. 16777217 is 2^24 + 1, which a float
// cannot hold, and rounds to 16777216.
TEST(EnvParsing, Floats) {
    struct Case {
        const char* text;  // null: unset
        float expected;    // NaN: expect NaN
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {nullptr, -7},   {"1.5", 1.5f},   {"-2", -2},       {"+3", 3},          {"5.", 5},          {".5", 0.5f},
        {"1e3", 1000},   {"1E+2", 100},   {"2.5e-1", 0.25f}, {"inf", inf},       {"-Infinity", -inf}, {"NaN", NAN},
        {"1e40", inf},   {"1e-50", 0},    {"", -7},         {" 1", -7},         {"1 ", -7},         {"1,5", -7},
        {".", -7},       {"e5", -7},      {"1e", -7},       {"0x10", -7},       {"nan(1)", -7},     {"infin", -7},
        {"--1", -7},     {"1.5f", -7},    {"\xc3\xa9", -7},  {"0.1", 0.1f},      {"16777217", 16777216.0f},
    };
    for (const Case& c : cases) {
        const float got = parse_f32_or(c.text, -7.0f);
        // NaN compares unequal to itself, so EXPECT_EQ would fail even on the right answer.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << (c.text ? c.text : "<unset>");
        } else {
            EXPECT_EQ(got, c.expected) << (c.text ? c.text : "<unset>");
        }
    }
}

// The fallback 9 marks a rejection. A leading plus is accepted, a minus is not, even in "-0". 2^64
// - 1 is the largest value taken; one more gives the fallback and does not wrap round to 0.
TEST(EnvParsing, UnsignedIntegers) {
    struct Case {
        const char* text;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {nullptr, 9}, {"0", 0}, {"+5", 5}, {"42", 42}, {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 9}, {"", 9}, {"+", 9}, {"-1", 9}, {"-0", 9}, {" 1", 9}, {"1 ", 9}, {"1e3", 9},
        {"abc", 9}, {"++1", 9}, {"0007", 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_usize_or(c.text, 9), c.expected) << (c.text ? c.text : "<unset>");
}

// The same names are read before and after removal with different results, so these readers have
// to look at the environment on each call, unlike the batch switches below.
TEST(EnvParsing, ReadersUseTheEnvironment) {
    setenv("NORVIK_STORES_TEST_F", "2.25", 1);
    setenv("NORVIK_STORES_TEST_U", "+12", 1);
    EXPECT_EQ(env_f32("NORVIK_STORES_TEST_F", 0), 2.25f);
    EXPECT_EQ(env_usize("NORVIK_STORES_TEST_U", 0), 12u);
    unsetenv("NORVIK_STORES_TEST_F");
    unsetenv("NORVIK_STORES_TEST_U");
    EXPECT_EQ(env_f32("NORVIK_STORES_TEST_F", 0.5f), 0.5f);
    EXPECT_EQ(env_usize("NORVIK_STORES_TEST_U", 3), 3u);
}

// The text is compared whole and untrimmed, so a trailing newline or a leading blank leaves the
// switch off.
TEST(BatchSwitches, OnlyTheTextOneTurnsASwitchOn) {
    struct Case {
        const char* text;
        bool on;
    };
    const Case cases[] = {{nullptr, false}, {"1", true}, {"true", false}, {"11", false},
                          {" 1", false},    {"0", false}, {"", false},    {"1\n", false}};
    for (const Case& c : cases) EXPECT_EQ(switch_is_on(c.text), c.on) << (c.text ? c.text : "<unset>");
}

// These have to be the first reads of both flags in the process. An answer kept from an earlier
// read could reflect another environment, and the two EXPECT_FALSE checks would then test the
// wrong text.
TEST(BatchSwitches, ReadOncePerProcess) {
    const char* g = std::getenv("CFR_BATCH_GLOBAL");
    const char* r = std::getenv("CFR_BATCH_RIVER");
    const std::optional<std::string> saved_g = g ? std::optional<std::string>(g) : std::nullopt;
    const std::optional<std::string> saved_r = r ? std::optional<std::string>(r) : std::nullopt;
    setenv("CFR_BATCH_GLOBAL", "true", 1);
    setenv("CFR_BATCH_RIVER", "11", 1);
    const bool first_g = env_flag_batch_global();
    const bool first_r = env_flag_batch_river();
    EXPECT_FALSE(first_g);
    EXPECT_FALSE(first_r);
    // With "1" a fresh read would return true, so an unchanged answer shows that the first one was
    // kept.
    setenv("CFR_BATCH_GLOBAL", "1", 1);
    setenv("CFR_BATCH_RIVER", "1", 1);
    EXPECT_EQ(env_flag_batch_global(), first_g);
    EXPECT_EQ(env_flag_batch_river(), first_r);
    if (saved_g) setenv("CFR_BATCH_GLOBAL", saved_g->c_str(), 1);
    else unsetenv("CFR_BATCH_GLOBAL");
    if (saved_r) setenv("CFR_BATCH_RIVER", saved_r->c_str(), 1);
    else unsetenv("CFR_BATCH_RIVER");
}

}  // namespace
}  // namespace gto
