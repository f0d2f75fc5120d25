// Byte rules of the payload serialiser: exact encodings, accepted longer forms, every decode
// error kind, and the same answers from the in-memory and the stream reader.
#include "src/solution_io/encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace norvik;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the calls in f on a writer that has no sink and returns what they produced. With no sink
// nothing is spilled, so the running byte count must equal the size of the buffer after every use
// of this helper.
template <typename F>
Bytes encode(F&& f) {
    PayloadWriter w;
    f(w);
    EXPECT_EQ(w.bytes_written(), w.bytes().size());
    return w.bytes();
}

// An InputStream over memory that hands out at most `step` bytes per call, so the stream
// reader's refills cross value boundaries.
class ChunkedInput final : public InputStream {
public:
    ChunkedInput(Bytes b, size_t step) : b_(std::move(b)), step_(step) {}
    std::optional<size_t> read_some(uint8_t* dst, size_t cap, std::string&) override {
        // The smallest of the three limits decides the call. pos_ never passes the end of b_, so
        // the subtraction cannot wrap, and once the data is used up the result is an engaged 0:
        // that is the end of the stream, as opposed to the nullopt of a failure.
        size_t n = std::min({cap, step_, b_.size() - pos_});
        std::copy_n(b_.begin() + pos_, n, dst);
        pos_ += n;
        return n;
    }

private:
    Bytes b_;
    size_t step_;
    size_t pos_ = 0;
};

class FailingInput final : public InputStream {
public:
    std::optional<size_t> read_some(uint8_t*, size_t, std::string& why) override {
        why = "device gone";
        return std::nullopt;
    }
};

// Values up to 250 are their own byte. Above that a marker tells how many little-endian bytes
// follow: FB two, FC four, FD eight, so 65536 becomes FC 00 00 01 00. Signed values are first
// folded so that small magnitudes stay short: 126 becomes 252 and -126 becomes 251, which both
// need the FB form, while 125 becomes 250 and still fits one byte.
TEST(SolutionIoEncoding, VarintsZigzagAndFloatsHaveTheirExactBytes) {
    struct Row {
        const char* name;
        Bytes got;
        Bytes want;
    } rows[] = {
        {"0", encode([](auto& w) { w.write_varint(0); }), {0x00}},
        {"250", encode([](auto& w) { w.write_varint(250); }), {0xFA}},
        {"251", encode([](auto& w) { w.write_varint(251); }), {0xFB, 0xFB, 0x00}},
        {"65535", encode([](auto& w) { w.write_varint(65535); }), {0xFB, 0xFF, 0xFF}},
        {"65536", encode([](auto& w) { w.write_varint(65536); }), {0xFC, 0x00, 0x00, 0x01, 0x00}},
        {"u32 max", encode([](auto& w) { w.write_varint(0xFFFFFFFFull); }), {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"2^32", encode([](auto& w) { w.write_varint(0x100000000ull); }),
         {0xFD, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"zz -1", encode([](auto& w) { w.write_zigzag_i32(-1); }), {0x01}},
        {"zz 1", encode([](auto& w) { w.write_zigzag_i32(1); }), {0x02}},
        {"zz 125", encode([](auto& w) { w.write_zigzag_i32(125); }), {0xFA}},
        {"zz 126", encode([](auto& w) { w.write_zigzag_i32(126); }), {0xFB, 0xFC, 0x00}},
        {"zz -126", encode([](auto& w) { w.write_zigzag_i32(-126); }), {0xFB, 0xFB, 0x00}},
        {"zz max", encode([](auto& w) { w.write_zigzag_i32(2147483647); }), {0xFC, 0xFE, 0xFF, 0xFF, 0xFF}},
        {"zz min", encode([](auto& w) { w.write_zigzag_i32(-2147483647 - 1); }), {0xFC, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"f32 1", encode([](auto& w) { w.write_f32(1.0f); }), {0x00, 0x00, 0x80, 0x3F}},
        {"f32 -2.5", encode([](auto& w) { w.write_f32(-2.5f); }), {0x00, 0x00, 0x20, 0xC0}},
        {"empty text", encode([](auto& w) { w.write_text(""); }), {0x00}},
        {"abc", encode([](auto& w) { w.write_text("abc"); }), {0x03, 0x61, 0x62, 0x63}},
        {"empty list", encode([](auto& w) { w.write_byte_list({}); }), {0x00}},
        {"bools", encode([](auto& w) { w.write_bool(true); w.write_bool(false); }), {0x01, 0x00}},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

TEST(SolutionIoEncoding, ValuesRoundTripThroughBothReaders) {
    const float nan_bits = std::numeric_limits<float>::quiet_NaN();
    Bytes b = encode([&](auto& w) {
        for (uint64_t v : {0ull, 250ull, 251ull, 65535ull, 65536ull, 0xFFFFFFFFull, 0x123456789ABull}) w.write_varint(v);
        for (int32_t v : {0, -1, 1, 126, -126, 2147483647, -2147483647 - 1}) w.write_zigzag_i32(v);
        // Negative zero and NaN are here because a plain == cannot check them: -0.0f equals 0.0f,
        // and NaN equals nothing. The reading side tests the sign bit and isnan instead.
        w.write_f32(-0.0f);
        w.write_f32(nan_bits);
        w.write_f32(std::numeric_limits<float>::infinity());
        w.write_text("h\xC3\xA9llo \xE2\x80\x94");
        // 3000 bytes are far more than the 64-byte buffer given to the stream reader below, so the
        // list has to be put together over many refills.
        w.write_byte_list(Bytes(3000, 7));
    });
    // Takes the base class, so both readers answer to the same expectations in the order the
    // values were written. A failed ASSERT inside the lambda leaves only the lambda; the test then
    // carries on with the lines after the call.
    auto check = [&](PayloadReader& r, const char* which) {
        SCOPED_TRACE(which);
        for (uint64_t want : {0ull, 250ull, 251ull, 65535ull, 65536ull, 0xFFFFFFFFull, 0x123456789ABull}) {
            uint64_t v = 0;
            ASSERT_TRUE(r.read_varint_u64(v)) << r.error_text();
            EXPECT_EQ(v, want);
        }
        for (int32_t want : {0, -1, 1, 126, -126, 2147483647, -2147483647 - 1}) {
            int32_t v = 0;
            ASSERT_TRUE(r.read_zigzag_i32(v)) << r.error_text();
            EXPECT_EQ(v, want);
        }
        float f;
        ASSERT_TRUE(r.read_f32(f));
        EXPECT_TRUE(std::signbit(f) && f == 0.0f);
        ASSERT_TRUE(r.read_f32(f));
        EXPECT_TRUE(std::isnan(f));
        ASSERT_TRUE(r.read_f32(f));
        EXPECT_TRUE(std::isinf(f));
        std::string s;
        ASSERT_TRUE(r.read_text(s));
        EXPECT_EQ(s, "h\xC3\xA9llo \xE2\x80\x94");
        Bytes list;
        ASSERT_TRUE(r.read_byte_list(list));
        EXPECT_EQ(list, Bytes(3000, 7));
    };
    MemoryReader mem(b);
    check(mem, "memory");
    EXPECT_EQ(mem.left(), 0u);
    // Five bytes a call is less than the nine bytes of the largest varint here (FD and eight
    // more), so at least that value cannot arrive in one piece.
    ChunkedInput in(b, 5);
    StreamReader stream(in, 64);
    check(stream, "stream");
    std::string why;
    // A stream has no count of remaining bytes, so the probe does for it what left() does for the
    // memory reader: it shows that the values used up the input exactly.
    EXPECT_EQ(stream.probe_one_more(why), StreamReader::Probe::Eof);
}

// The writer picks the shortest form, but the reader does not insist on it: FB 05 00 is a two-byte
// 5 and reads the same as the single byte 05. What counts is the width of the marker against the
// target type; the error table below has FD refused for a u32.
TEST(SolutionIoEncoding, LongerVarintFormsAreAcceptedWhereTheyFit) {
    struct Row {
        const char* name;
        Bytes in;
        uint64_t want;
    } rows[] = {
        {"FB 05 00", {0xFB, 0x05, 0x00}, 5},
        {"FC 5", {0xFC, 0x05, 0x00, 0x00, 0x00}, 5},
        {"FD 5 as u64", {0xFD, 0x05, 0, 0, 0, 0, 0, 0, 0}, 5},
    };
    for (const auto& r : rows) {
        MemoryReader m(r.in);
        uint64_t v = 0;
        ASSERT_TRUE(m.read_varint_u64(v)) << r.name;
        EXPECT_EQ(v, r.want) << r.name;
    }
    const Bytes longer = {0xFB, 0x05, 0x00};
    MemoryReader m(longer);
    uint32_t v32 = 0;
    ASSERT_TRUE(m.read_varint_u32(v32));
    EXPECT_EQ(v32, 5u);
}

TEST(SolutionIoEncoding, DecodeErrorsNameTheirKindAndFields) {
    using K = PayloadDecodeError::Kind;
    // Picks the read call for a row. The calls write to outputs of different types, so the table
    // holds a tag and the switch below does the dispatch.
    enum Op { U32, U64, Len, Zz, Text, Bool, F32, Variant4, ByteList };
    struct Row {
        const char* name;
        Bytes in;
        Op op;
        K kind;
        // Checks the fields that belong to the row's kind. For short input, missing counts what
        // the current step lacks: a text of 10 bytes with 2 present lacks 8, while a byte list of
        // 5 with 2 present lacks just 1, the byte of its third element.
        std::function<void(const PayloadDecodeError&)> more;
    } rows[] = {
        {"empty varint", {}, U64, K::InputTooShort, [](auto& e) { EXPECT_EQ(e.missing, 1u); }},
        {"251 with one byte", {0xFB, 0x01}, U64, K::InputTooShort, [](auto& e) { EXPECT_EQ(e.missing, 1u); }},
        {"252 with none", {0xFC}, U32, K::InputTooShort, [](auto& e) { EXPECT_EQ(e.missing, 4u); }},
        {"FD in u32", {0xFD, 0, 0, 0, 0, 0, 0, 0, 0}, U32, K::BadIntegerMarker,
         [](auto& e) { EXPECT_EQ(e.expected, IntKind::U32); EXPECT_EQ(e.found, IntKind::U64); }},
        {"FE in u64", {0xFE}, U64, K::BadIntegerMarker,
         [](auto& e) { EXPECT_EQ(e.expected, IntKind::U64); EXPECT_EQ(e.found, IntKind::Int128); }},
        {"FF in length", {0xFF}, Len, K::BadIntegerMarker,
         [](auto& e) { EXPECT_EQ(e.expected, IntKind::ListLength); EXPECT_EQ(e.found, IntKind::Reserved); }},
        {"FF in text length", {0xFF}, Text, K::BadIntegerMarker,
         [](auto& e) { EXPECT_EQ(e.expected, IntKind::U64); }},
        {"FD in zigzag", {0xFD, 0, 0, 0, 0, 0, 0, 0, 0}, Zz, K::BadIntegerMarker,
         [](auto& e) { EXPECT_EQ(e.expected, IntKind::I32); EXPECT_EQ(e.found, IntKind::I64); }},
        {"FE in zigzag", {0xFE}, Zz, K::BadIntegerMarker,
         [](auto& e) { EXPECT_EQ(e.expected, IntKind::I32); EXPECT_EQ(e.found, IntKind::Int128); }},
        {"bool 2", {0x02}, Bool, K::BadBool, [](auto& e) { EXPECT_EQ(e.byte, 2); }},
        {"short f32", {0x00, 0x00}, F32, K::InputTooShort, [](auto& e) { EXPECT_EQ(e.missing, 2u); }},
        {"text FF", {0x01, 0xFF}, Text, K::BadText,
         [](auto& e) { EXPECT_EQ(e.valid_up_to, 0u); EXPECT_EQ(e.invalid_len, std::optional<uint8_t>(1)); }},
        {"text ends in sequence", {0x03, 'a', 0xE2, 0x80}, Text, K::BadText,
         [](auto& e) { EXPECT_EQ(e.valid_up_to, 1u); EXPECT_FALSE(e.invalid_len.has_value()); }},
        {"overlong", {0x02, 0xC0, 0x80}, Text, K::BadText, [](auto& e) { EXPECT_EQ(e.valid_up_to, 0u); }},
        {"surrogate", {0x03, 0xED, 0xA0, 0x80}, Text, K::BadText,
         [](auto& e) { EXPECT_EQ(e.invalid_len, std::optional<uint8_t>(1)); }},
        {"text longer than input", {0x0A, 'a', 'b'}, Text, K::InputTooShort, [](auto& e) { EXPECT_EQ(e.missing, 8u); }},
        {"byte list longer than input", {0x05, 1, 2}, ByteList, K::InputTooShort,
         [](auto& e) { EXPECT_EQ(e.missing, 1u); }},
        {"NodeKind 7", {0x07}, Variant4, K::BadVariant,
         [](auto& e) { EXPECT_EQ(e.index, 7u); EXPECT_EQ(e.alternatives, 4u); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        MemoryReader m(r.in);
        bool ok = true;
        // These stay unset on purpose of the table: each row must fail, so no decoded value is
        // ever looked at.
        uint64_t u64;
        uint32_t u32;
        int32_t i32;
        bool b;
        float f;
        std::string s;
        Bytes bl;
        switch (r.op) {
            case U32: ok = m.read_varint_u32(u32); break;
            case U64: ok = m.read_varint_u64(u64); break;
            case Len: ok = m.read_length(u64); break;
            case Zz: ok = m.read_zigzag_i32(i32); break;
            case Text: ok = m.read_text(s); break;
            case Bool: ok = m.read_bool(b); break;
            case F32: ok = m.read_f32(f); break;
            case Variant4: ok = m.read_variant_index(4, "NodeKind", u32); break;
            case ByteList: ok = m.read_byte_list(bl); break;
        }
        ASSERT_FALSE(ok);
        EXPECT_EQ(m.error().kind, r.kind);
        r.more(m.error());
        EXPECT_FALSE(m.error_text().empty());
        // The first error sticks: later reads fail without replacing it.
        auto kind = m.error().kind;
        // emplace_back only supplies a byte to read into; its value does not matter because the
        // read has to be refused.
        EXPECT_FALSE(m.read_byte(bl.emplace_back()));
        EXPECT_EQ(m.error().kind, kind);
    }
}

TEST(SolutionIoEncoding, HugeDeclaredListsReserveOnlyTheCap) {
    // 2^40 elements declared, three present.
    Bytes b = {0xFD, 0, 0, 0, 0, 0x01, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    MemoryReader m(b);
    std::vector<uint32_t> out;
    // Elements are varints, so a single zero byte counts as a whole element. The 12 bytes after
    // the nine-byte length therefore give 12 values, and the next read finds nothing.
    bool ok = m.read_list(out, [](PayloadReader& r, uint32_t& v) { return r.read_varint_u32(v); });
    ASSERT_FALSE(ok);
    EXPECT_EQ(out.size(), 13u);  // 12 one-byte values, then the failing 13th slot
    // Reserving the declared count would ask for gigabytes on the word of a 21-byte input. The
    // reserve is capped instead, and the vector grows past the cap only as elements really arrive.
    EXPECT_LE(out.capacity(), PayloadReader::prealloc_cap(sizeof(uint32_t)));
    EXPECT_EQ(m.error().kind, PayloadDecodeError::Kind::InputTooShort);

    // A stream text declaring 2^40 bytes fails when the data ends, holding only a chunk.
    Bytes t = {0xFD, 0, 0, 0, 0, 0x01, 0, 0, 0, 'a', 'b'};
    ChunkedInput in(t, 4096);
    StreamReader s(in, 4096);
    std::string text;
    ASSERT_FALSE(s.read_text(text));
    // The memory reader knows its size and can say how much is missing. The stream reader learns
    // of the end only when a read brings nothing, so the same damage shows up as ReadFailed.
    EXPECT_EQ(s.error().kind, PayloadDecodeError::Kind::ReadFailed);
}

TEST(SolutionIoEncoding, StreamReaderReportsEndAndFailuresAsReadFailed) {
    ChunkedInput short_in(Bytes{0xFB, 0x01}, 1);
    StreamReader s(short_in, 16);
    uint64_t v;
    ASSERT_FALSE(s.read_varint_u64(v));
    EXPECT_EQ(s.error().kind, PayloadDecodeError::Kind::ReadFailed);
    // The marker FB asks for two bytes and one is there. The error keeps the size of the whole
    // request, 2, not the part that was lacking.
    EXPECT_EQ(s.error().requested, 2u);

    FailingInput bad;
    StreamReader f(bad, 16);
    uint8_t byte;
    ASSERT_FALSE(f.read_byte(byte));
    EXPECT_EQ(f.error().stream_error, "device gone");
    std::string why;
    // Error is kept apart from Eof, so a device that fails after the last value is not taken for a
    // clean end of the data.
    EXPECT_EQ(f.probe_one_more(why), StreamReader::Probe::Error);
    EXPECT_EQ(why, "device gone");

    ChunkedInput extra(Bytes{0x01, 0x02}, 1);
    StreamReader e(extra, 16);
    ASSERT_TRUE(e.read_byte(byte));
    EXPECT_EQ(e.probe_one_more(why), StreamReader::Probe::Byte);
}

TEST(SolutionIoEncoding, WriterSpillsToItsSinkAndReportsTheFirstFailure) {
    struct Sink : ByteOut {
        Bytes got;
        size_t fail_after_calls = SIZE_MAX;
        size_t calls = 0;
        bool write(const uint8_t* d, size_t n) override {
            // The counter goes up on refused calls too. With a limit of 2, calls 0 and 1 are taken
            // and each later one is refused; the default SIZE_MAX is never reached.
            if (calls++ >= fail_after_calls) return false;
            got.insert(got.end(), d, d + n);
            return true;
        }
    };
    Sink ok_sink;
    PayloadWriter w(&ok_sink, 16);
    Bytes want;
    for (int i = 0; i < 100; ++i) {
        w.write_varint(uint64_t(i) * 1000);
        // The expected bytes come from a fresh writer without a sink for each value. The values
        // take 1, 3 or 5 bytes (66000 is the first to need FC), so they do not line up with the
        // 16-byte spill limit, and a byte lost or doubled at a spill would show.
        PayloadWriter one;
        one.write_varint(uint64_t(i) * 1000);
        want.insert(want.end(), one.bytes().begin(), one.bytes().end());
    }
    // The tail below the spill limit reaches the sink only through flush, so the comparison has to
    // come after it.
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(ok_sink.got, want);
    EXPECT_EQ(w.bytes_written(), want.size());

    Sink failing;
    failing.fail_after_calls = 2;
    PayloadWriter f(&failing, 16);
    for (int i = 0; i < 100; ++i) f.write_f32(1.0f);
    EXPECT_TRUE(f.failed());
    EXPECT_FALSE(f.flush());
    // Four floats fill the 16-byte limit, and the sink takes two such writes before refusing,
    // hence 32. Bytes that were encoded but refused are not counted as delivered.
    EXPECT_EQ(f.bytes_delivered(), 32u);
}

}  // namespace
