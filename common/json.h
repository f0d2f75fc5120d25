// JSON for the program's small record files (jobs, bet-sizing profiles, game configs).
//
// Writing uses a small pretty writer of our own, because these files are compared byte
// for byte: keys in the order the caller emits them, two-blank indent, shortest
// round-trip f32 with ".0" on whole values. It refuses what would not read back (a
// non-finite number, text that is not UTF-8) instead of writing it.
//
// Reading parses with nlohmann-json's SAX interface into a small document that remembers
// where every value starts, so decoders can name the line and column of a failure. Record
// decoders then walk the members in file order, as a streaming reader would: the first
// failure in the file wins, duplicates are caught per record (an unknown key may repeat),
// and a file cut short reports its syntax error rather than a "missing field".
#pragma once

#include "common/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvik::json {

// ---------------------------------------------------------------------------------------
// Writer

// Pretty writer: "{" / "[" then one entry per line indented two blanks per level, "," and a
// line feed between entries, the closing bracket on its own line; empty containers are
// "{}" and "[]". No line feed after the last bracket. Calls must nest properly (a broken
// call sequence is a programming error and panics).
//
// The compact style writes no white space at all (`{"a":1,"b":[2,3]}`), for the export
// documents; with take() a long document streams out piece by piece while it is written.
class Writer {
public:
    enum class Style : uint8_t { Pretty, Compact };
    Writer() = default;
    explicit Writer(Style style) : style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The key of the next value in the current object.
    void key(std::string_view k);

    // A JSON string; text that is not valid UTF-8 makes finish() fail naming the key.
    void string(std::string_view s);
    // A path held as text; invalid UTF-8 fails with "path contains invalid UTF-8 characters".
    void path(std::string_view s);
    void integer(int64_t v);
    void unsigned_integer(uint64_t v);
    // Shortest round-trip form (300.0, 0.05); a non-finite value makes finish() fail.
    void f32(float v);
    // Shortest round-trip f64 in the Ryu layout: plain decimals for magnitudes from 1e-5
    // to below 1e16 (0.05000000074505806, 250.0, -0.0), else an exponent (1e-7, 1.5e16).
    // A non-finite value makes finish() fail.
    void f64(double v);
    // The same, but a non-finite value is written as null (the export documents).
    void f64_or_null(double v);
    void boolean(bool v);
    void null();
    // A value serialised elsewhere (a complete JSON text), spliced in as it is.
    void raw(std::string_view json_value);

    // The finished text, or the first error met while writing.
    Result<std::string> finish();
    // The text written since the last take(), for streaming a document that is still open;
    // the first error met while writing, if any.
    Result<std::string> take();

private:
    struct Level {
        bool object;
        bool empty;
    };
    void before_value();
    void fail(std::string message);
    void indent(size_t levels);

    Style style_ = Style::Pretty;
    bool wrote_top_ = false;
    std::string out_;
    std::vector<Level> stack_;
    bool have_key_ = false;
    std::string last_key_;
    std::optional<Error> error_;
};

// A size pair or any two texts as an array of two strings.
void write_string_pair(Writer& w, const std::array<std::string, 2>& pair);

// Writes a record file: creates the missing parent folders, then replaces the file
// atomically (common/fs.h), so a failed write leaves the previous file whole. A `text`
// holding an error is returned as it is and nothing is touched.
Status write_json_file(const std::filesystem::path& path, const Result<std::string>& text);

// A JSON string literal with the escapes of the record files: \" \\ \b \f \n \r \t, other
// control characters as \u00xx (lower-case hex), everything else as it is.
std::string quote(std::string_view s);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s);

// ---------------------------------------------------------------------------------------
// Document

enum class Kind : uint8_t {
    Null,
    Bool,
    Integer,   // a negative integer (i64)
    Unsigned,  // a non-negative integer (u64)
    Float,     // a number with a fraction or exponent, or too large for u64
    String,
    Array,
    Object,
    Missing,   // no value: the document ended (syntax error) before it
};

struct Member;

// One parsed value and where it stands in the text (byte offsets).
struct Value {
    Kind kind = Kind::Missing;
    bool boolean = false;
    int64_t integer = 0;
    uint64_t unsigned_integer = 0;
    double number = 0.0;
    std::string text;  // string content, or the number's own text for Float
    std::vector<Value> items;
    std::vector<Member> members;
    size_t offset = 0;      // first byte of the value
    size_t end_offset = 0;  // containers: the closing bracket
    bool complete = true;   // containers: closed before the document ended

    // A value cut short by the end of a broken document.
    bool truncated() const { return kind == Kind::Missing || ((kind == Kind::Array || kind == Kind::Object) && !complete); }
};

struct Member {
    std::string key;
    size_t key_offset = 0;
    Value value;
};

struct SyntaxError {
    std::string message;  // "trailing characters", "EOF while parsing an object", ...
    size_t offset = 0;
};

// A parsed text. `root` holds what was read before a syntax error (containers left open
// are marked incomplete); `syntax` is the error that stopped the parse, if any.
struct Document {
    std::optional<Value> root;
    std::optional<SyntaxError> syntax;
};

// Arrays and objects nested this deep or deeper are refused with "recursion limit exceeded"
// at the bracket that opens that level, so no reader's walk can exhaust the stack.
inline constexpr size_t kMaxDepth = 128;

// Parses one JSON value followed by nothing but white space. Never throws.
Document parse(std::string_view text);

// 1-based line and column of a byte offset (the column counts bytes from the line start).
struct Position {
    size_t line;
    size_t column;
};
Position position_of(std::string_view text, size_t offset);

// ---------------------------------------------------------------------------------------
// Decoding

// A decoding failure: its message and the offset it refers to. An `incomplete` failure is
// the end of a truncated document: the syntax error that cut it short is reported instead.
struct Failure {
    std::string message;
    size_t offset = 0;
    bool incomplete = false;
    std::string field;  // a type error: the innermost record field it was read for
};

class [[nodiscard]] Decoded {
public:
    Decoded() = default;
    Decoded(Failure f) : failure_(std::move(f)) {}
    bool ok() const { return !failure_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Failure& failure() const { return *failure_; }

private:
    std::optional<Failure> failure_;
};

Decoded fail_at(size_t offset, std::string message);
Decoded incomplete_at(size_t offset);

// What a value is, in the words of the type messages: "integer `5`", "string \"x\"",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);
// "invalid type: {describe(v)}, expected {expected}" at the value.
Decoded invalid_type(const Value& v, std::string_view expected);

Decoded read_string(const Value& v, std::string& out);
Decoded read_path(const Value& v, std::string& out);
Decoded read_bool(const Value& v, bool& out);
Decoded read_u8(const Value& v, uint8_t& out);
Decoded read_u32(const Value& v, uint32_t& out);
Decoded read_u64(const Value& v, uint64_t& out);
Decoded read_i32(const Value& v, int32_t& out);
// Any JSON number; a value outside the f32 range fails.
Decoded read_f32(const Value& v, float& out);
// An optional path: null gives none.
Decoded read_optional_path(const Value& v, std::optional<std::string>& out);

// An array of exactly `n` elements, each passed to `item` in order. Fewer fail with
// "invalid length {}, expected an array of length {n}" (at the closing bracket), more with
// "trailing characters" (at the first extra element).
Decoded read_fixed_array(const Value& v, size_t n, const std::function<Decoded(size_t, const Value&)>& item);
// An array of two strings (a size pair: OOP's text first).
Decoded read_string_pair(const Value& v, std::array<std::string, 2>& out);
// An array of any length ("a sequence").
Decoded read_sequence(const Value& v, const std::function<Decoded(const Value&)>& item);
// An object whose members are passed in file order, repeated keys included ("a map").
Decoded read_map(const Value& v, const std::function<Decoded(const Member&)>& member);

// One field of a record. A required field's absence fails with "missing field `{name}`";
// an optional one keeps whatever the record held before (its default).
struct Field {
    std::string_view name;
    bool required;
    std::function<Decoded(const Value&)> read;
};

// A record: an object whose known keys may come in any order, unknown keys skipped with
// their values, a repeated known key failing with "duplicate field `{}`" at its second
// occurrence, then the first missing required field in declaration order failing at the
// closing brace. With `array_form`, an array of the values in declaration order is read
// too: a missing required value fails with "invalid length {}, expected struct {name}
// with {n} elements", an extra value with "trailing characters".
struct Record {
    std::string_view name;  // "Job": the type messages say "struct Job"
    bool array_form = false;
    std::vector<Field> fields;
};
Decoded read_record(const Value& v, const Record& record);

// One variant of an enumeration read as a string (unit variants) or as an object with a
// single key naming the variant (its value: null for unit variants, else `payload`).
struct Variant {
    std::string_view name;
    std::function<void()> unit;                       // set for unit variants
    std::function<Decoded(const Value&)> payload;     // set for variants with data
    std::string_view payload_expected = {};           // "struct variant SpotStatus::Done"
};
// Unknown names fail with "unknown variant `{}`, expected one of `A`, `B`, ...".
Decoded read_enum(const Value& v, std::string_view enum_name, const std::vector<Variant>& variants);

// Parses `text` and decodes its root with `decode`. The error text is the failure's message
// followed by " at line {} column {}", and by " (field `{}`)" for a type error inside a record. A failure met before the point where a broken
// document ends wins over its syntax error, as in a streaming reader.
Status decode(std::string_view text, const std::function<Decoded(const Value&)>& decode_root);

}  // namespace norvik::json
