/*
 * Pins the exact text the JSON writer produces and the exact messages the reader gives. The writer
 * tests chain calls on one Writer and look at the outcome in finish, because a bad value is
 * reported there and not by the call that wrote it. The reader tests run text through decode into
 * a small record or an enum and compare the whole error string, including its line and column.
 * Positions are one-based and columns count bytes, so a change in wording or in where a failure is
 * noticed breaks a table row.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nj = norvik::json;

namespace {

// Nested containers indent by two spaces per level, while an empty list or map stays on one line
// as [] or {}. The closing bracket therefore depends on whether anything was written since the
// opening one.
TEST(JsonWriter, PrettyLayoutWithEmptyContainers) {
    nj::Writer w;
    w.begin_object();
    w.key("name");
    w.string("a \"q\" \\ \n\t\x01 é");
    w.key("list");
    w.begin_array();
    w.begin_array();
    w.unsigned_integer(1);
    w.integer(-2);
    w.end_array();
    w.begin_object();
    w.key("k");
    w.null();
    w.end_object();
    w.end_array();
    w.key("empty_list");
    w.begin_array();
    w.end_array();
    w.key("empty_map");
    w.begin_object();
    w.end_object();
    w.key("f");
    // A whole number written as a float keeps a fraction, 300.0, so it can be told apart from an
    // integer in the text.
    w.f32(300.0f);
    w.key("g");
    // The f32 path prints the shortest digits that give the same float back, here 0.05. The same
    // value widened to double prints as 0.05000000074505806 in the f64 test below.
    w.f32(0.05f);
    w.key("b");
    w.boolean(false);
    w.end_object();
    auto text = w.finish();
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text,
              "{\n"
              "  \"name\": \"a \\\"q\\\" \\\\ \\n\\t\\u0001 é\",\n"
              "  \"list\": [\n"
              "    [\n"
              "      1,\n"
              "      -2\n"
              "    ],\n"
              "    {\n"
              "      \"k\": null\n"
              "    }\n"
              "  ],\n"
              "  \"empty_list\": [],\n"
              "  \"empty_map\": {},\n"
              "  \"f\": 300.0,\n"
              "  \"g\": 0.05,\n"
              "  \"b\": false\n"
              "}");
}

// The failing call sits in the middle of an object, and the writer must carry its error through
// the later end_object to finish. Messages name the pending key `x`, except the path one.
TEST(JsonWriter, RefusesWhatCouldNotBeReadBack) {
    struct Case {
        const char* what;
        // Writes exactly one value for the key `x`, so the object is well formed apart from that
        // value.
        std::function<void(nj::Writer&)> write;
        const char* error;
    } cases[] = {
        {"nan", [](nj::Writer& w) { w.f32(std::nanf("")); }, "field `x` is not a finite number (NaN)"},
        {"inf", [](nj::Writer& w) { w.f32(INFINITY); }, "field `x` is not a finite number (inf)"},
        {"bad path", [](nj::Writer& w) { w.path("a\xff"); }, "path contains invalid UTF-8 characters"},
        {"bad text", [](nj::Writer& w) { w.string("\xc0\x80"); }, "text of `x` contains invalid UTF-8 characters"},
    };
    for (const auto& c : cases) {
        nj::Writer w;
        w.begin_object();
        w.key("x");
        c.write(w);
        w.end_object();
        auto r = w.finish();
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

// take hands out the text so far but keeps the nesting and comma state, so a large document can be
// flushed in pieces. The pieces joined in order form the whole document.
TEST(JsonWriter, CompactLayoutStreamsInPieces) {
    nj::Writer w(nj::Writer::Style::Compact);
    w.begin_object();
    w.key("a");
    w.unsigned_integer(1);
    w.key("nodes");
    w.begin_array();
    auto head = w.take();
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(*head, R"({"a":1,"nodes":[)");
    // raw inserts finished JSON as one element. The writer still places the commas: none before
    // the first element, though the array was opened in the piece already taken, and one before
    // the second.
    w.raw(R"({"id":0})");
    w.raw(R"({"id":1})");
    w.end_array();
    w.key("e");
    w.begin_object();
    w.end_object();
    w.end_object();
    // finish returns just what was written after take, so the head must not show up a second time.
    EXPECT_EQ(w.finish().value(), R"({"id":0},{"id":1}],"e":{}})");
}

TEST(JsonWriter, EscapeTable) {
    struct Case {
        // The input is a std::string because one row contains a NUL byte, which would end a plain
        // C string early. That row passes its length, 4, explicitly.
        std::string in, out;
    };
    const Case cases[] = {
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"\x7f/ —é", "\"\x7f/ —é\""},
    };
    for (const auto& c : cases) {
        nj::Writer w(nj::Writer::Style::Compact);
        w.string(c.in);
        EXPECT_EQ(w.finish().value(), c.out) << c.out;
    }
}

// Fixed notation is used from 1e-5 (0.00001) up to 1e15, and the exponent form for 1e-7 and for
// 1e16 and above. Fixed output has at least one decimal, an exponent has no plus sign, and
// negative zero keeps its sign.
TEST(JsonWriter, F64InTheRyuLayout) {
    struct Case {
        double v;
        const char* out;
    };
    const Case cases[] = {
        {double(0.05f), "0.05000000074505806"},
        {250.0, "250.0"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e-5, "0.00001"},
        {0.3333, "0.3333"},
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.25e17, "1.25e17"},
        {-12.5, "-12.5"},
        {5e-324, "5e-324"},
    };
    for (const auto& c : cases) {
        nj::Writer w(nj::Writer::Style::Compact);
        w.f64(c.v);
        EXPECT_EQ(w.finish().value(), c.out) << c.out;
    }
    nj::Writer w(nj::Writer::Style::Compact);
    w.begin_array();
    // f64_or_null turns NaN and infinities into null, where f64 makes finish fail, as the strict
    // writer below shows.
    w.f64_or_null(std::nan(""));
    w.f64_or_null(-INFINITY);
    w.end_array();
    EXPECT_EQ(w.finish().value(), "[null,null]");
    nj::Writer strict;
    strict.f64(INFINITY);
    EXPECT_FALSE(strict.finish().ok());
}

TEST(JsonUtf8, AcceptsOnlyWellFormedText) {
    EXPECT_TRUE(nj::valid_utf8("plain ascii"));
    // Covers one sequence each of two, three and four bytes.
    EXPECT_TRUE(nj::valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x82\xa1"));  // é € 🂡
    EXPECT_FALSE(nj::valid_utf8("\xc3"));              // cut short
    // These three bytes would decode to 0x2F, a slash, which must be written as one byte.
    EXPECT_FALSE(nj::valid_utf8("\xe0\x80\xaf"));      // overlong
    // This decodes to U+D800, the first surrogate, which has no place in UTF-8.
    EXPECT_FALSE(nj::valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(nj::valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

// A small record exercising every reader rule the record files rely on.
struct Sample {
    std::string name;
    // The default is not zero, so a test can tell a field that kept its default from one that was
    // cleared.
    uint32_t count = 7;
    std::array<std::string, 2> pair;
    float f = 1.5f;
    int32_t i = 0;
};

// Decodes text into a Sample by way of a field table. The lambdas write into the local s by
// reference, so s has to outlive the decode call; on failure the half-filled record is dropped and
// the error is returned.
norvik::Result<Sample> read_sample(std::string_view text, bool array_form = false) {
    Sample s;
    // The flag after each name says whether the field is required: name and pair are, the rest
    // keep their defaults. The table order is also the order of elements in the array form, and it
    // differs from the member order of Sample.
    nj::Record rec{"Sample", array_form,
                   {
                       {"name", true, [&](const nj::Value& v) { return nj::read_string(v, s.name); }},
                       {"pair", true, [&](const nj::Value& v) { return nj::read_string_pair(v, s.pair); }},
                       {"count", false, [&](const nj::Value& v) { return nj::read_u32(v, s.count); }},
                       {"f", false, [&](const nj::Value& v) { return nj::read_f32(v, s.f); }},
                       {"i", false, [&](const nj::Value& v) { return nj::read_i32(v, s.i); }},
                   }};
    auto st = nj::decode(text, [&](const nj::Value& v) { return nj::read_record(v, rec); });
    // Puts "sample: " in front of the message, which is why the tests add that prefix to the
    // expected text.
    if (!st.ok()) return st.context("sample");
    return s;
}

// The position tells what went wrong where. Text that ends too early is reported one past its last
// byte, so three spaces give column 4. A missing field is reported at the closing brace, a
// duplicate at the second key, and a wrong value at its first byte. In these rows a wrong type
// inside a field also names the field, while a value out of range does not.
TEST(JsonReader, ReportsFailuresWithLineAndColumn) {
    // Two limits apply to numbers. 1e400 does not fit a double and fails as a number, while 1e39
    // parses but does not fit the f32 field, so it is an invalid value. 1.0 is refused for a u32
    // by type, although it is whole.
    struct Case {
        const char* text;
        const char* error;  // empty: reads
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"   ", "EOF while parsing a value at line 1 column 4"},
        {"{\"name\": \"a\"", "EOF while parsing an object at line 1 column 13"},
        {"{\"name\": \"a\", \"pair\": [\"x\"", "EOF while parsing a list at line 1 column 27"},
        {"{\"name\": \"a", "EOF while parsing a string at line 1 column 12"},
        {"{\"name\": \"a\", \"pair\": [\"\", \"\"]} x", "trailing characters at line 1 column 33"},
        {"{\"name\": \"a\", \"pair\": [\"\", \"\"]}{}", "trailing characters at line 1 column 32"},
        {"{\"name\" \"a\"}", "expected `:` at line 1 column 9"},
        {"{\"name\": \"a\" \"pair\": 1}", "expected `,` or `}` at line 1 column 14"},
        {"{\"name\": \"a\", \"pair\": [\"\" \"\"]}", "expected `,` or `]` at line 1 column 27"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"{\"name\": \"a\", }", "trailing comma at line 1 column 15"},
        {"{\"pair\": [\"a\", ]}", "trailing comma at line 1 column 16"},
        {"{\"name\": \"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        {"{\"name\": \"\\x\"}", "invalid escape at line 1 column 12"},
        {"{\"count\": -}", "invalid number at line 1 column 12"},
        {"{\"count\": tru}", "expected value at line 1 column 11"},
        {"{\"f\": 1e400}", "number out of range at line 1 column 7"},
        // Decoding failures, in file order.
        {"{\"pair\": [\"\", \"\"]}", "missing field `name` at line 1 column 18"},
        {"{\n  \"name\": \"a\"\n}", "missing field `pair` at line 3 column 1"},
        {"{\"name\": \"a\", \"name\": \"b\", \"pair\": [\"\", \"\"]}", "duplicate field `name` at line 1 column 15"},
        {"{\"name\": 5}", "invalid type: integer `5`, expected a string at line 1 column 10 (field `name`)"},
        {"{\"name\": \"a\", \"count\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 24"},
        {"{\"name\": \"a\", \"count\": 4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
        {"{\"name\": \"a\", \"count\": 1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 24 (field `count`)"},
        {"{\"name\": \"a\", \"i\": -2147483649}", "invalid value: integer `-2147483649`, expected i32 at line 1 column 20"},
        {"{\"name\": \"a\", \"f\": 1e39}", "invalid value: floating point `1e+39`, expected f32 at line 1 column 20"},
        {"{\"name\": \"a\", \"f\": \"1\"}", "invalid type: string \"1\", expected f32 at line 1 column 20 (field `f`)"},
        {"{\"name\": \"a\", \"pair\": [\"x\"]}", "invalid length 1, expected an array of length 2 at line 1 column 27"},
        {"{\"name\": \"a\", \"pair\": [\"x\", \"y\", \"z\"]}", "trailing characters at line 1 column 34"},
        {"{\"name\": \"a\", \"pair\": {}}", "invalid type: map, expected an array of length 2 at line 1 column 23 (field `pair`)"},
        {"[\"a\", [\"\", \"\"]]", "invalid type: sequence, expected struct Sample at line 1 column 1"},
        {"null", "invalid type: null, expected struct Sample at line 1 column 1"},
        // A failure before the point where a broken file ends wins over its syntax error...
        {"{\"name\": 5, \"pair\": [", "invalid type: integer `5`, expected a string at line 1 column 10 (field `name`)"},
        // ...but a cut-short file never reports the fields it did not reach.
        {"{\"name\": \"a\", \"pair\": [\"\", ", "EOF while parsing a list at line 1 column 28"},
        {"{\"name\": \"a\", \"other\": {\"x\": [", "EOF while parsing a list at line 1 column 31"},
        // Unknown keys are skipped with their values, even when they repeat.
        {"{\"x\": {\"y\": [1, {}]}, \"name\": \"a\", \"x\": 2, \"pair\": [\"\", \"\"]}", ""},
        {"\xEF\xBB\xBF{\"name\": \"a\", \"pair\": [\"\", \"\"]}\n", ""},
    };
    for (const auto& c : cases) {
        // The array form is off here, so a top-level list is refused as a sequence.
        auto r = read_sample(c.text);
        if (*c.error == 0) {
            EXPECT_TRUE(r.ok()) << c.text << " -> " << (r.ok() ? "" : r.error());
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), std::string("sample: ") + c.error) << c.text;
    }
}

// The limit counts open containers. 127 nested lists still parse and fail later on their type, and
// the 128th bracket stops the parser at column 128. In the second row the object takes one level
// and the brackets start at column 10, so the 127th of them is level 128, at 10 + 126 = 136.
TEST(JsonReader, RefusesDeepNestingWithoutExhaustingTheStack) {
    // Generated as a fuzzer found them: hundreds of thousands of open brackets.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {std::string(300000, '[') + std::string(300000, ']'), "recursion limit exceeded at line 1 column 128"},
        {"{\"name\": " + std::string(400000, '['), "recursion limit exceeded at line 1 column 136"},
        {std::string(127, '[') + std::string(127, ']'), "invalid type: sequence, expected struct Sample at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto r = read_sample(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), std::string("sample: ") + c.error);
    }
}

// The keys come in another order than the field table, and f is given as an integer, which a float
// field accepts.
TEST(JsonReader, ReadsValuesAndKeepsDefaults) {
    auto r = read_sample("{\"pair\": [\"33, 75\", \"\"], \"name\": \"n\\u00e9\\\"\", \"f\": 300, \"i\": -5}");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->name, "n\xc3\xa9\"");
    EXPECT_EQ(r->pair[0], "33, 75");
    EXPECT_EQ(r->pair[1], "");
    EXPECT_EQ(r->count, 7u);  // default kept
    EXPECT_EQ(r->f, 300.0f);
    EXPECT_EQ(r->i, -5);
}

// A value too small for a float becomes 0 without an error, as 1e-50 does, whereas one too large
// is refused. 18446744073709551615, the largest 64-bit unsigned integer, is accepted and rounded
// to the nearest float.
TEST(JsonReader, FloatsReadStraightIntoF32) {
    struct Case {
        const char* text;
        float want;
    } cases[] = {{"0.3", 0.3f}, {"0.05", 0.05f}, {"-2", -2.0f}, {"1e-50", 0.0f},
                 {"3.4028235e38", 3.4028235e38f}, {"18446744073709551615", 1.8446744e19f}};
    for (const auto& c : cases) {
        auto r = read_sample(std::string("{\"name\": \"\", \"pair\": [\"\", \"\"], \"f\": ") + c.text + "}");
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        // The comparison is exact, so a result one rounding step off fails.
        EXPECT_EQ(r->f, c.want) << c.text;
    }
}

// Elements are matched to fields by position, and trailing optional ones may be left out. A list
// that ends before the required two is too short, reported at its closing bracket; a sixth element
// counts as trailing characters at its own position.
TEST(JsonReader, ArrayFormOfARecord) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"[\"a\", [\"1\", \"2\"]]", ""},
        {"[\"a\", [\"1\", \"2\"], 3, 2.5, -1]", ""},
        {"[\"a\"]", "invalid length 1, expected struct Sample with 5 elements at line 1 column 5"},
        {"[\"a\", [\"1\", \"2\"], 3, 2.5, -1, 0]", "trailing characters at line 1 column 31"},
    };
    for (const auto& c : cases) {
        auto r = read_sample(c.text, true);
        if (*c.error == 0) {
            EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), std::string("sample: ") + c.error) << c.text;
    }
}

// A variant without data may be a bare string or an object with a null value; one with data needs
// the object form. Names are case-sensitive, and the object must have exactly one key.
TEST(JsonReader, EnumsAsStringsOrSingleKeyObjects) {
    struct Case {
        const char* text;
        const char* result;  // chosen variant, or the error
    } cases[] = {
        {"\"Unit\"", "Unit"},
        {"{\"Unit\": null}", "Unit"},
        {"{\"Data\": 5}", "Data 5"},
        {"\"unit\"", "unknown variant `unit`, expected one of `Unit`, `Data` at line 1 column 1"},
        {"{\"Nope\": 1}", "unknown variant `Nope`, expected one of `Unit`, `Data` at line 1 column 2"},
        // Input copied into a message has its control characters escaped.
        {"\"a\\u001b[2Jb\\n\"", "unknown variant `a\\u001b[2Jb\\n`, expected one of `Unit`, `Data` at line 1 column 1"},
        {"\"Data\"", "invalid type: unit variant, expected tuple variant E::Data at line 1 column 1"},
        {"{\"Unit\": 1}", "invalid type: integer `1`, expected unit variant at line 1 column 10"},
        {"{\"Data\": 1, \"Unit\": null}", "invalid length 2, expected map with a single key at line 1 column 13"},
        {"{}", "invalid length 0, expected map with a single key at line 1 column 1"},
        {"7", "invalid type: integer `7`, expected enum E at line 1 column 1"},
    };
    for (const auto& c : cases) {
        std::string got;
        // Each variant sets one of two callbacks and leaves the other null, which decides the
        // shape it accepts. The last text of Data is what the error says was expected when the
        // name comes as a bare string.
        std::vector<nj::Variant> variants{
            {"Unit", [&] { got = "Unit"; }, nullptr},
            {"Data", nullptr,
             [&](const nj::Value& v) {
                 uint32_t n = 0;
                 nj::Decoded d = nj::read_u32(v, n);
                 // This is set even if the number failed to read, which does no harm: the final
                 // check looks at got just when decoding succeeded.
                 got = fmt::format("Data {}", n);
                 return d;
             },
             "tuple variant E::Data"},
        };
        auto st = nj::decode(c.text, [&](const nj::Value& v) { return nj::read_enum(v, "E", variants); });
        EXPECT_EQ(st.ok() ? got : st.error(), c.result) << c.text;
    }
}

TEST(JsonPosition, CountsLinesAndBytes) {
    EXPECT_EQ(nj::position_of("ab\ncd", 0).line, 1u);
    EXPECT_EQ(nj::position_of("ab\ncd", 0).column, 1u);
    EXPECT_EQ(nj::position_of("ab\ncd", 4).line, 2u);
    EXPECT_EQ(nj::position_of("ab\ncd", 4).column, 2u);
    EXPECT_EQ(nj::position_of("ab", 99).column, 3u);  // past the end: one after the last byte
}

}  // namespace
