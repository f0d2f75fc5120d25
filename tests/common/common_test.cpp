/*
 * Checks small shared helpers: number and time formatting, bit counting, results that carry an
 * error text, atomic file writes, channels between threads and the prompt-release guard. The file
 * tests share a fixture that gives them a folder of their own and, when they end, switches off the
 * injected write failure, which is set outside the fixture and would otherwise reach later tests.
 */
#include "common/alloc.h"
#include "common/bits.h"
#include "common/channel.h"
#include "common/fs.h"
#include "common/result.h"
#include "common/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace norvik;

TEST(Text, ShortestFloatsAndDurations) {
    struct Case { float v; const char* want; };
    // The text has the fewest digits that still give back the same float, so 0.1f is 0.1 and not
    // 0.100000001. Whole numbers keep a .0 here, while the plain form below drops it.
    for (auto c : {Case{300.f, "300.0"}, Case{0.05f, "0.05"}, Case{60.f, "60.0"}, Case{0.1f, "0.1"},
                   Case{-2.5f, "-2.5"}, Case{1e20f, "1e+20"}}) {
        EXPECT_EQ(shortest_f32(c.v), c.want) << c.v;
    }
    EXPECT_EQ(shortest_f32_plain(1000.f), "1000");
    struct D { double s; const char* want; };
    // The unit follows the size, so 0.012345 seconds become 12.345ms, and trailing zeros are
    // dropped, so 2.0 is 2s.
    for (auto d : {D{1.5, "1.5s"}, D{0.012345, "12.345ms"}, D{850e-6, "850µs"}, D{850e-9, "850ns"}, D{2.0, "2s"}}) {
        EXPECT_EQ(format_elapsed(d.s), d.want) << d.s;
    }
}

TEST(Bits, CountAgreesWithTheLibrary) {
    // Every single bit, every prefix mask (the rank lookups' shape) and a spread of words.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 64; ++i) {
        const std::uint64_t bit = std::uint64_t(1) << i;
        EXPECT_EQ(count_bits(bit), 1);
        // Subtracting 1 from a single bit sets all the bits below it. For i = 5, 32 - 1 = 31 has
        // five ones, and its complement has the other 59.
        EXPECT_EQ(count_bits(bit - 1), i);
        EXPECT_EQ(count_bits(~(bit - 1)), 64 - i);
        // An xorshift step. The fixed start makes the words the same in every run, and a start
        // other than zero never leads to zero.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        EXPECT_EQ(count_bits(x), std::popcount(x)) << x;
    }
    EXPECT_EQ(count_bits(0), 0);
    EXPECT_EQ(count_bits(~std::uint64_t(0)), 64);
}

TEST(Result, ValuesErrorsAndContext) {
    Result<int> ok = 3;
    Result<int> bad = err("bad {}", 7);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 3);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "bad 7");
    // The context goes in front of the original text, so nested steps read from the outside in.
    EXPECT_EQ(bad.context("read header").message, "read header: bad 7");
    // Unwrapping an error throws, so callers have to check ok() first.
    EXPECT_THROW((void)bad.value(), Panic);
    Status s = err_text("x");
    EXPECT_FALSE(s.ok());
}

class AtomicWrite : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / fmt::format("norvik-fs-{}", ::getpid());
        fs::create_directories(dir);
    }
    void TearDown() override {
        set_atomic_write_fail_after_for_tests(-1);
        fs::remove_all(dir);
    }
    fs::path dir;
};

TEST_F(AtomicWrite, ReplacesAndSurvivesFailure) {
    auto p = dir / "f.json";
    ASSERT_TRUE(write_file_atomic(p, "old contents").ok());
    EXPECT_EQ(*read_file(p), "old contents");
    // Makes the next write break off, to show that the target is replaced only by a complete file.
    set_atomic_write_fail_after_for_tests(4);
    auto st = write_file_atomic(p, "new contents that do not fit");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("write "), std::string::npos);
    // Switched off here so that the failure in the missing folder below is a real one.
    set_atomic_write_fail_after_for_tests(-1);
    EXPECT_EQ(*read_file(p), "old contents");
    // No temporary is left beside the target.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir)) { (void)e; ++files; }
    EXPECT_EQ(files, 1);
    EXPECT_FALSE(write_file_atomic(dir / "missing" / "x", "y").ok());
    EXPECT_FALSE(read_file(dir / "nope").ok());
}

TEST_F(AtomicWrite, ThrowingProducerLeavesOldFileAndNoTemporary) {
    auto p = dir / "f.nrx";
    ASSERT_TRUE(write_file_atomic(p, "old contents").ok());
    // The exception reaches the caller as it is instead of turning into a Status, so the temporary
    // must be removed while the stack unwinds.
    EXPECT_THROW((void)write_file_atomic_stream(p,
                                                [](const ByteSink& sink) -> Status {
                                                    sink("partial", 7);
                                                    throw std::bad_alloc();
                                                }),
                 std::bad_alloc);
    EXPECT_EQ(*read_file(p), "old contents");
    int files = 0;
    for (auto& e : fs::directory_iterator(dir)) { (void)e; ++files; }
    EXPECT_EQ(files, 1);
}

TEST(Channel, NonBlockingReceiveAndClose) {
    auto [tx, rx] = Channel<int>::make();
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Empty);
    // The sender moves into the thread and is gone after the join. The 100 values already queued
    // must still come out in order before Closed is reported.
    std::thread t([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 100; ++i) tx.send(i);
    });
    t.join();
    int n = 0;
    while (rx.try_recv(v) == RecvStatus::Value) EXPECT_EQ(v, n++);
    EXPECT_EQ(n, 100);
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Closed);
}

TEST(PromptRelease, LastHolderEndsItOnAnyThread) {
    EXPECT_FALSE(prompt_release_active());
    {
        // The state has to be counted, not a flag: the end of the inner guard must not end it
        // while the outer one lives.
        PromptRelease outer;
        {
            PromptRelease inner;
            EXPECT_TRUE(prompt_release_active());
        }
        EXPECT_TRUE(prompt_release_active());
        // Lifetimes that overlap without nesting, on another thread.
        auto other = std::make_unique<PromptRelease>();
        // Ends the guard on a thread other than the one that made it. The join makes sure this has
        // happened before the check.
        std::thread([&] { other.reset(); }).join();
        EXPECT_TRUE(prompt_release_active());
    }
    EXPECT_FALSE(prompt_release_active());
    release_free_memory();
}
