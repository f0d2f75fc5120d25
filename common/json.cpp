/*
 * Writes JSON through a streaming writer and reads it into a tree whose values remember their byte
 * offsets. decode runs the read path: parse feeds nlohmann's SAX events to Builder, the read
 * functions check the resulting tree against the expected shapes, and a failure's offset becomes a
 * line and column. A text that breaks off still leaves a partial tree, so a wrong value before the
 * break can be reported ahead of the syntax error. On the write side, calls out of order panic,
 * while bad data is remembered and returned by finish or take.
 */
#include "common/json.h"

#include "common/fs.h"
#include "common/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

namespace norvik::json {

// ---------------------------------------------------------------------------------------
// Writer

namespace {

// Returns the length of the well-formed sequence starting at p, or 0 if there is none. At least
// one byte must be left, since the first is read unchecked.
size_t utf8_sequence_length(const unsigned char* p, size_t left) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // The lead byte gives the length and the top bits; each later byte adds six. For C3 A9, cp
    // starts at 3 and becomes 3 * 64 + 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is malformed, and the loop below must not read
    // past it.
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr uint32_t min_for_length[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses code points written longer than needed (C0 80 gives 0, below 0x80), those past
    // U+10FFFF, and the surrogate range.
    if (cp < min_for_length[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

// Steps from sequence to sequence, so the first malformed one ends the check. Empty text is valid.
bool valid_utf8(std::string_view s) {
    auto p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        size_t n = utf8_sequence_length(p + i, s.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// Copies unescaped runs whole and breaks them only at quotes, backslashes and control bytes. Bytes
// from 0x80 up pass through unchanged, so checking the UTF-8 is left to the caller.
void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    size_t plain = 0;  // start of the run of bytes that need no escape
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // The pending run has to go out before the escape to keep the order. For a"b it appends a,
        // then the escaped quote, and the next run starts at b.
        out.append(s.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += fmt::format("\\u{:04x}", c);
        }
    }
    // Flushes the run after the last escape, or the whole text if nothing needed one.
    out.append(s.data() + plain, s.size() - plain);
    out += '"';
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_quoted(out, s);
    return out;
}

void Writer::indent(size_t levels) { out_.append(levels * 2, ' '); }

// Keeps the first error and lets writing go on, so callers need not check each call; finish and
// take return it.
void Writer::fail(std::string message) {
    if (!error_) error_ = Error{std::move(message)};
}

// Each value and opening bracket passes through here before it is written. It places the comma and
// line break in arrays, and enforces one top-level value and a key before each object value.
void Writer::before_value() {
    if (stack_.empty()) {
        if (wrote_top_) panic("json writer: a second top-level value");
        wrote_top_ = true;
        return;
    }
    Level& top = stack_.back();
    // key() has already written the comma, the name and the colon, so here the pending key is just
    // used up.
    if (top.object) {
        if (!have_key_) panic("json writer: a value in an object without a key");
        have_key_ = false;
        return;
    }
    if (style_ == Style::Compact) {
        if (!top.empty) out_ += ',';
    } else {
        out_ += top.empty ? "\n" : ",\n";
        indent(stack_.size());
    }
    top.empty = false;
}

// The have_key_ test refuses two keys in a row. The separator is written here and not in
// before_value, because in an object it belongs before the key.
void Writer::key(std::string_view k) {
    if (stack_.empty() || !stack_.back().object || have_key_) panic("json writer: key `{}` out of place", k);
    Level& top = stack_.back();
    if (style_ == Style::Compact) {
        if (!top.empty) out_ += ',';
        append_quoted(out_, k);
        out_ += ':';
    } else {
        out_ += top.empty ? "\n" : ",\n";
        indent(stack_.size());
        out_ += quote(k);
        out_ += ": ";
    }
    top.empty = false;
    have_key_ = true;
    // Kept after the value is written, so an error inside an array names the key seen most
    // recently.
    last_key_.assign(k);
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    // The two flags are object and empty; begin_array pushes false for the first.
    stack_.push_back({true, true});
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({false, true});
}

void Writer::end_object() {
    // A pending key here would mean a name without a value, so it panics like a wrong bracket.
    if (stack_.empty() || !stack_.back().object || have_key_) panic("json writer: unbalanced end_object");
    bool empty = stack_.back().empty;
    stack_.pop_back();
    // An empty container stays on one line. Otherwise the level is popped first, so the closing
    // bracket is indented like the line that opened it.
    if (!empty && style_ == Style::Pretty) {
        out_ += '\n';
        indent(stack_.size());
    }
    out_ += '}';
}

void Writer::end_array() {
    if (stack_.empty() || stack_.back().object) panic("json writer: unbalanced end_array");
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (!empty && style_ == Style::Pretty) {
        out_ += '\n';
        indent(stack_.size());
    }
    out_ += ']';
}

void Writer::string(std::string_view s) {
    before_value();
    // The text is still appended after an error, which keeps the call sequence intact; the output
    // is then withheld by finish or take.
    if (!valid_utf8(s)) fail(fmt::format("text of `{}` contains invalid UTF-8 characters", last_key_));
    append_quoted(out_, s);
}

void Writer::path(std::string_view s) {
    before_value();
    if (!valid_utf8(s)) fail("path contains invalid UTF-8 characters");
    append_quoted(out_, s);
}

void Writer::integer(int64_t v) {
    before_value();
    out_ += fmt::format("{}", v);
}

void Writer::unsigned_integer(uint64_t v) {
    before_value();
    out_ += fmt::format("{}", v);
}

void Writer::f32(float v) {
    before_value();
    if (!std::isfinite(v)) {
        // Written as null it could never be read back; refuse the whole text instead.
        fail(fmt::format("field `{}` is not a finite number ({})", last_key_, shortest_f32(v)));
        out_ += "null";
        return;
    }
    out_ += shortest_f32(v);
}

void Writer::f64(double v) {
    before_value();
    if (!std::isfinite(v)) {
        fail(fmt::format("field `{}` is not a finite number ({})", last_key_, shortest_f64(v)));
        out_ += "null";
        return;
    }
    out_ += ryu_f64(v);
}

// Unlike f64, a value that is not finite becomes null here without recording an error.
void Writer::f64_or_null(double v) {
    before_value();
    out_ += std::isfinite(v) ? ryu_f64(v) : std::string("null");
}

// The text goes in unchecked and is not indented again, so it must be exactly one complete JSON
// value.
void Writer::raw(std::string_view json_value) {
    before_value();
    out_ += json_value;
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

// Needs all containers closed. The output is moved out, so the writer does not keep a copy.
Result<std::string> Writer::finish() {
    if (!stack_.empty()) panic("json writer: finish with {} open containers", stack_.size());
    if (error_) return *error_;
    return std::move(out_);
}

// Hands out the text so far and may be called with containers open. The stack and comma state
// stay, so the pieces joined in order make one document.
Result<std::string> Writer::take() {
    if (error_) return *error_;
    std::string piece = std::move(out_);
    // A moved-from string has unspecified contents, so it is cleared before the next piece.
    out_.clear();
    return piece;
}

void write_string_pair(Writer& w, const std::array<std::string, 2>& pair) {
    w.begin_array();
    w.string(pair[0]);
    w.string(pair[1]);
    w.end_array();
}

// Takes the writer's result directly. If that is an error it is passed on before any folder or
// file is touched.
Status write_json_file(const std::filesystem::path& path, const Result<std::string>& text) {
    if (!text.ok()) return Error{text.error()};
    std::filesystem::path parent = path.parent_path();
    // A bare file name has no parent, so there is no folder to create.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return err("create folder {}: {}", parent.string(), ec.message());
    }
    return write_file_atomic(path, *text);
}

// ---------------------------------------------------------------------------------------
// Parsing

namespace {

// Forward iterator over the text that publishes how far the parser has read, so the SAX
// events can tell where their token ended.
struct CountingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // Points to one location shared by all copies. The parser copies iterators, so a position kept
    // inside one copy would be lost to Builder.
    const char** high_water = nullptr;

    reference operator*() const { return *p; }
    CountingIterator& operator++() {
        ++p;
        *high_water = p;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator t = *this;
        ++*this;
        return t;
    }
    bool operator==(const CountingIterator& o) const { return p == o.p; }
    bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Builds the tree from SAX events, which carry no positions. A token's start is found by skipping
// from prev_end_, its end from the iterator's high-water mark. Returning false from an event stops
// the parse.
class Builder {
public:
    using json = nlohmann::json;

    // nlohmann skips a byte order mark without an event, so the first token search has to start
    // after it. Offsets still count from the start of the text.
    Builder(std::string_view text, const char* const* high_water) : text_(text), high_water_(high_water) {
        if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") prev_end_ = 3;
    }

    Document take() { return std::move(doc_); }

    bool null() {
        scalar(Kind::Null, false, [](Value&) {});
        return true;
    }
    bool boolean(bool b) {
        scalar(Kind::Bool, false, [&](Value& v) { v.boolean = b; });
        return true;
    }
    // Values that are not negative are stored as Unsigned, so Integer means negative for the
    // readers. The text -0 arrives here as 0 and becomes Unsigned.
    bool number_integer(json::number_integer_t i) {
        scalar(i < 0 ? Kind::Integer : Kind::Unsigned, true, [&](Value& v) {
            v.integer = i;
            v.unsigned_integer = i < 0 ? 0 : uint64_t(i);
        });
        return true;
    }
    bool number_unsigned(json::number_unsigned_t u) {
        scalar(Kind::Unsigned, true, [&](Value& v) { v.unsigned_integer = u; });
        return true;
    }
    // The digits are kept beside the double because read_f32 converts from them.
    bool number_float(json::number_float_t f, const json::string_t& s) {
        scalar(Kind::Float, true, [&](Value& v) {
            v.number = f;
            v.text = s;
        });
        return true;
    }
    bool string(json::string_t& s) {
        scalar(Kind::String, false, [&](Value& v) { v.text = std::move(s); });
        return true;
    }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open_container(Kind::Object); }
    // Adds the member with an empty value at once. open_slot later fills that value, and if the
    // text ends first, its offset points just past the key.
    bool key(json::string_t& k) {
        size_t start = skip(prev_end_);
        Value* top = stack_.back();
        top->members.push_back(Member{std::move(k), start, Value{}});
        prev_end_ = consumed();
        top->members.back().value.offset = prev_end_;
        return true;
    }
    bool end_object() {
        close_container();
        return true;
    }
    bool start_array(std::size_t) { return open_container(Kind::Array); }
    bool end_array() {
        close_container();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // nlohmann counts the bytes read, so one less is the last byte it looked at, clamped to
        // the text.
        size_t at = std::min(position > 0 ? position - 1 : 0, text_.size());
        auto [message, at_token_start] = syntax_message(ex);
        if (at_token_start) {
            // Point at the first byte of the offending token, not at its last one.
            size_t s = skip_blanks(prev_end_);
            // Steps over one separator. In [1, tru] the parser stops at offset 7, but the search
            // from offset 2 passes the comma and reports 4. In [1,,2] the second comma is itself
            // the error and is kept.
            if (s < at && (text_[s] == ',' || text_[s] == ':')) s = skip_blanks(s + 1);
            at = std::min(s, at);
        }
        // The root built so far stays in the document beside the error.
        doc_.syntax = SyntaxError{std::move(message), at};
        return false;
    }

private:
    // Offset just past the last byte the lexer has read, which for a number includes one byte of
    // lookahead.
    size_t consumed() const { return size_t(*high_water_ - text_.data()); }

    // Start of the next token: between two SAX events only blanks and separators stand.
    size_t skip(size_t from) const {
        while (from < text_.size() && (is_ws(text_[from]) || text_[from] == ',' || text_[from] == ':')) ++from;
        return from;
    }

    // Leaves separators alone, since a misplaced comma or colon may be the very token to report.
    size_t skip_blanks(size_t from) const {
        while (from < text_.size() && is_ws(text_[from])) ++from;
        return from;
    }

    // Picks where the next value goes: the root, the value of the member key() just added, or a
    // new array item.
    Value& open_slot() {
        if (stack_.empty()) {
            doc_.root.emplace();
            return *doc_.root;
        }
        Value* top = stack_.back();
        if (top->kind == Kind::Object) return top->members.back().value;
        top->items.emplace_back();
        return top->items.back();
    }

    template <typename Fill>
    void scalar(Kind kind, bool number, Fill fill) {
        size_t start = skip(prev_end_);
        size_t end = consumed();
        if (number) {
            // The lexer reads one character past a number; find the number's own end.
            end = start;
            while (end < text_.size() && is_number_char(text_[end])) ++end;
        }
        Value& v = open_slot();
        v.kind = kind;
        v.offset = start;
        // End offsets name the last byte itself: 12 at offset 5 has end 7 and end_offset 6.
        v.end_offset = end > start ? end - 1 : start;
        fill(v);
        // For a number this is its own end, not the lexer's position one byte on.
        prev_end_ = end;
    }

    // False (and the parse stops) at the bracket that would open level kMaxDepth.
    bool open_container(Kind kind) {
        size_t start = skip(prev_end_);
        // Stopping with false raises no parse_error event, so the error has to be stored here.
        if (stack_.size() + 1 >= kMaxDepth) {
            doc_.syntax = SyntaxError{"recursion limit exceeded", start};
            return false;
        }
        Value& v = open_slot();
        v.kind = kind;
        v.offset = start;
        // Stays false if the text ends before the closing bracket, which is how the readers
        // recognise a container that was cut off.
        v.complete = false;
        // The pointer refers into the parent's vector. It stays valid because just the container
        // on top of the stack grows, so a parent gets no new elements until this one is closed.
        stack_.push_back(&v);
        prev_end_ = consumed();
        return true;
    }

    void close_container() {
        Value* top = stack_.back();
        size_t end = consumed();
        // Points at the closing bracket, where missing fields and short arrays are reported.
        top->end_offset = end > 0 ? end - 1 : 0;
        top->complete = true;
        stack_.pop_back();
        prev_end_ = end;
    }

    // Our reader's wording for nlohmann's syntax errors, so every record file reports the
    // same short messages whatever broke it. The flag asks for the offending token's start.
    std::pair<std::string, bool> syntax_message(const nlohmann::detail::exception& ex) const {
        // The tests search nlohmann's message text, and their order matters: lexer errors come
        // before the "while parsing object" contexts, and "object key" and "object separator"
        // before plain "object", which matches both.
        std::string what = ex.what();
        auto has = [&](std::string_view s) { return what.find(s) != std::string::npos; };
        Kind context = stack_.empty() ? Kind::Missing : stack_.back()->kind;
        // Comes first because {} x also contains "invalid literal", yet the fault is the extra
        // text.
        if (has("; expected end of input")) return {"trailing characters", true};
        // nlohmann's id for a number too large for a double, such as 1e999.
        if (ex.id == 406) return {"number out of range", true};
        if (has("missing closing quote")) return {"EOF while parsing a string", false};
        if (has("control character")) return {"control character (\\u0000-\\u001F) found while parsing a string", false};
        if (has("ill-formed UTF-8") || has("surrogate")) return {"invalid unicode code point", false};
        if (has("must be followed by 4 hex digits") || has("forbidden character after backslash"))
            return {"invalid escape", false};
        if (has("invalid number")) return {"invalid number", false};
        // The innermost open container decides what the text broke off in; with none open it was a
        // plain value.
        if (has("unexpected end of input")) {
            if (context == Kind::Object) return {"EOF while parsing an object", false};
            if (context == Kind::Array) return {"EOF while parsing a list", false};
            return {"EOF while parsing a value", false};
        }
        if (has("invalid literal")) return {"expected value", true};
        if (has("while parsing object key")) {
            // In {"a":1,} a key was due but the brace came. Members already present show that a
            // comma led there.
            if (has("unexpected '}'") && !stack_.back()->members.empty()) return {"trailing comma", true};
            return {"key must be a string", true};
        }
        if (has("while parsing object separator")) return {"expected `:`", true};
        if (has("while parsing object")) return {"expected `,` or `}`", true};
        if (has("while parsing array")) return {"expected `,` or `]`", true};
        // The array counterpart, as in [1,]: nlohmann was waiting for a value, so the message does
        // not mention an array.
        if (has("unexpected ']'") && context == Kind::Array && !stack_.back()->items.empty())
            return {"trailing comma", true};
        return {"expected value", true};
    }

    std::string_view text_;
    const char* const* high_water_;
    size_t prev_end_ = 0;
    Document doc_;
    std::vector<Value*> stack_;
};

}  // namespace

Document parse(std::string_view text) {
    // Shared by both iterators and the builder, so it has to outlive the sax_parse call.
    const char* high_water = text.data();
    CountingIterator first{text.data(), &high_water};
    CountingIterator last{text.data() + text.size(), &high_water};
    Builder builder(text, &high_water);
    // The two flags ask for strict parsing, so text after the root is an error, and for comments
    // to be refused. The returned bool is not needed, as errors are stored in the document.
    nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    Document d = builder.take();
    // Guarantees that a document without a root has a syntax error, which decode relies on when it
    // reads doc.syntax.
    if (!d.root && !d.syntax) d.syntax = SyntaxError{"EOF while parsing a value", text.size()};
    return d;
}

Position position_of(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return {line, offset - line_start + 1};
}

// ---------------------------------------------------------------------------------------
// Decoding

Decoded fail_at(size_t offset, std::string message) { return Failure{std::move(message), offset, false, {}}; }
// The flag tells decode that the text broke off here, so the syntax error is reported in place of
// this message.
Decoded incomplete_at(size_t offset) { return Failure{"incomplete document", offset, true, {}}; }

// Supplies the "found" half of a type error: numbers, booleans and strings appear with their
// value, containers just by kind.
std::string describe(const Value& v) {
    switch (v.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
        case Kind::Integer: return fmt::format("integer `{}`", v.integer);
        case Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_integer);
        case Kind::Float: return fmt::format("floating point `{}`", shortest_f64(v.number));
        case Kind::String: return fmt::format("string {}", quote(v.text));
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
        case Kind::Missing: return "nothing";
    }
    return "value";
}

// A value the text cut off is reported as incomplete, not as having the wrong type.
Decoded invalid_type(const Value& v, std::string_view expected) {
    if (v.truncated()) return incomplete_at(v.offset);
    return fail_at(v.offset, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Decoded read_string(const Value& v, std::string& out) {
    if (v.kind != Kind::String) return invalid_type(v, "a string");
    out = v.text;
    return {};
}

// Differs from read_string just in the wording of the type error.
Decoded read_path(const Value& v, std::string& out) {
    if (v.kind != Kind::String) return invalid_type(v, "path string");
    out = v.text;
    return {};
}

// Null clears the output and a string sets it; on failure it keeps its old value.
Decoded read_optional_path(const Value& v, std::optional<std::string>& out) {
    if (v.kind == Kind::Null) {
        out.reset();
        return {};
    }
    std::string s;
    if (Decoded d = read_path(v, s); !d) return d;
    out = std::move(s);
    return {};
}

Decoded read_bool(const Value& v, bool& out) {
    if (v.kind != Kind::Bool) return invalid_type(v, "a boolean");
    out = v.boolean;
    return {};
}

namespace {

// Reads an integer into T without wrapping: for u8, 300 and -1 are invalid values. A number
// written as a float, such as 1.0, is an invalid type.
template <typename T>
Decoded read_integer(const Value& v, T& out, std::string_view type) {
    using L = std::numeric_limits<T>;
    if (v.kind == Kind::Unsigned) {
        // Compared as 64-bit unsigned, which can hold the maximum of each type used here.
        if (v.unsigned_integer > uint64_t(L::max()))
            return fail_at(v.offset, fmt::format("invalid value: integer `{}`, expected {}", v.unsigned_integer, type));
        out = T(v.unsigned_integer);
        return {};
    }
    if (v.kind == Kind::Integer) {
        // Integer values are negative, so an unsigned T refuses them outright and a signed T needs
        // just its lower bound checked.
        if (!L::is_signed || v.integer < int64_t(L::min()))
            return fail_at(v.offset, fmt::format("invalid value: integer `{}`, expected {}", v.integer, type));
        out = T(v.integer);
        return {};
    }
    return invalid_type(v, type);
}

}  // namespace

Decoded read_u8(const Value& v, uint8_t& out) { return read_integer(v, out, "u8"); }
Decoded read_u32(const Value& v, uint32_t& out) { return read_integer(v, out, "u32"); }
Decoded read_u64(const Value& v, uint64_t& out) { return read_integer(v, out, "u64"); }
Decoded read_i32(const Value& v, int32_t& out) { return read_integer(v, out, "i32"); }

// Whole numbers are accepted and rounded to the nearest float, so 16777217 reads as 16777216.
Decoded read_f32(const Value& v, float& out) {
    if (v.kind == Kind::Unsigned) {
        out = float(v.unsigned_integer);
        return {};
    }
    if (v.kind == Kind::Integer) {
        out = float(v.integer);
        return {};
    }
    if (v.kind != Kind::Float) return invalid_type(v, "f32");
    // Read the digits straight into f32: going through f64 first could round twice.
    float f = 0.0f;
    auto [ptr, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), f);
    // from_chars gives this one code for too large and too small; the stored double tells them
    // apart. 1e39 is refused, while 1e-50 becomes 0.
    if (ec == std::errc::result_out_of_range) {
        if (std::fabs(v.number) > double(FLT_MAX))
            return fail_at(v.offset, fmt::format("invalid value: {}, expected f32", describe(v)));
        f = float(v.number);  // an underflow: zero or a subnormal
    } else if (ec != std::errc() || ptr != v.text.data() + v.text.size()) {
        f = float(v.number);
    }
    // Catches an infinity that the narrowing from double may have produced.
    if (!std::isfinite(f)) return fail_at(v.offset, fmt::format("invalid value: {}, expected f32", describe(v)));
    out = f;
    return {};
}

// Passes each item with its index and stops at the first failure. Items are decoded before the
// length is judged, so errors come in text order.
Decoded read_fixed_array(const Value& v, size_t n, const std::function<Decoded(size_t, const Value&)>& item) {
    if (v.kind != Kind::Array) return invalid_type(v, fmt::format("an array of length {}", n));
    for (size_t i = 0; i < v.items.size(); ++i) {
        if (i >= n) return fail_at(v.items[i].offset, "trailing characters");
        if (Decoded d = item(i, v.items[i]); !d) return d;
    }
    // Comes before the length test, as a cut-off array may have had more items.
    if (!v.complete) return incomplete_at(v.end_offset);
    if (v.items.size() < n)
        return fail_at(v.end_offset, fmt::format("invalid length {}, expected an array of length {}", v.items.size(), n));
    return {};
}

Decoded read_string_pair(const Value& v, std::array<std::string, 2>& out) {
    // Filled first, so the output changes only when both strings were read.
    std::array<std::string, 2> pair;
    Decoded d = read_fixed_array(v, 2, [&](size_t i, const Value& item) { return read_string(item, pair[i]); });
    if (d) out = std::move(pair);
    return d;
}

// Stops at the first failing item; whatever the callback did for earlier items stays done.
Decoded read_sequence(const Value& v, const std::function<Decoded(const Value&)>& item) {
    if (v.kind != Kind::Array) return invalid_type(v, "a sequence");
    for (const Value& x : v.items)
        if (Decoded d = item(x); !d) return d;
    if (!v.complete) return incomplete_at(v.end_offset);
    return {};
}

// Members arrive in text order, and repeated keys are passed on; refusing them is up to the
// callback.
Decoded read_map(const Value& v, const std::function<Decoded(const Member&)>& member) {
    if (v.kind != Kind::Object) return invalid_type(v, "a map");
    for (const Member& m : v.members)
        if (Decoded d = member(m); !d) return d;
    if (!v.complete) return incomplete_at(v.end_offset);
    return {};
}

namespace {

// Names the field a type error was met in; an inner record's field, named first, wins.
Decoded with_field(Decoded d, std::string_view field) {
    const Failure& f = d.failure();
    // Range errors and other messages pass unchanged, as does a failure that already names a
    // field.
    if (!f.field.empty() || f.message.rfind("invalid type: ", 0) != 0) return d;
    Failure named = f;
    named.field = std::string(field);
    return named;
}

}  // namespace

// Reads an object by key or, where the record allows it, an array by position. Fields are read as
// they are met, so a failure leaves earlier ones already set.
Decoded read_record(const Value& v, const Record& record) {
    const auto& fields = record.fields;
    if (v.kind == Kind::Object) {
        std::vector<bool> seen(fields.size(), false);
        for (const Member& m : v.members) {
            auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == m.key; });
            if (it == fields.end()) {
                if (m.value.truncated()) return incomplete_at(m.value.offset);
                continue;  // unknown keys are skipped with their values
            }
            size_t i = size_t(it - fields.begin());
            // The error points at the second key, before its value is read, so the first value is
            // not overwritten.
            if (seen[i]) return fail_at(m.key_offset, fmt::format("duplicate field `{}`", escape_controls(m.key)));
            seen[i] = true;
            if (Decoded d = it->read(m.value); !d) return with_field(std::move(d), it->name);
        }
        // Must precede the missing-field test, because the absent fields may have been in the part
        // that was cut off.
        if (!v.complete) return incomplete_at(v.end_offset);
        for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i])
                return fail_at(v.end_offset, fmt::format("missing field `{}`", fields[i].name));
        return {};
    }
    if (v.kind == Kind::Array && record.array_form) {
        // Items match fields by their order in the record, so reordering the list changes this
        // form. Extra items are refused, where unknown keys in an object are skipped.
        for (size_t i = 0; i < v.items.size(); ++i) {
            if (i >= fields.size()) return fail_at(v.items[i].offset, "trailing characters");
            if (Decoded d = fields[i].read(v.items[i]); !d) return with_field(std::move(d), fields[i].name);
        }
        if (!v.complete) return incomplete_at(v.end_offset);
        // A short array is fine if the fields left over are optional: two items satisfy three
        // fields whose last is not required.
        for (size_t i = v.items.size(); i < fields.size(); ++i)
            if (fields[i].required)
                return fail_at(v.end_offset, fmt::format("invalid length {}, expected struct {} with {} elements",
                                                         v.items.size(), record.name, fields.size()));
        return {};
    }
    return invalid_type(v, fmt::format("struct {}", record.name));
}

// Accepts a plain string for a variant without payload, or an object with one key naming the
// variant and holding its payload. A variant without payload may also be written as an object with
// null.
Decoded read_enum(const Value& v, std::string_view enum_name, const std::vector<Variant>& variants) {
    auto expected = [&] {
        std::string s = "one of ";
        for (size_t i = 0; i < variants.size(); ++i) s += fmt::format("{}`{}`", i ? ", " : "", variants[i].name);
        return s;
    };
    auto find = [&](std::string_view name) -> const Variant* {
        for (const Variant& x : variants)
            if (x.name == name) return &x;
        return nullptr;
    };
    if (v.kind == Kind::String) {
        const Variant* x = find(v.text);
        if (!x) return fail_at(v.offset, fmt::format("unknown variant `{}`, expected {}", escape_controls(v.text), expected()));
        // A variant that has a payload cannot be given as a bare name.
        if (!x->unit) return fail_at(v.offset, fmt::format("invalid type: unit variant, expected {}", x->payload_expected));
        x->unit();
        return {};
    }
    if (v.kind == Kind::Object) {
        if (v.members.empty()) {
            if (!v.complete) return incomplete_at(v.end_offset);
            return fail_at(v.offset, "invalid length 0, expected map with a single key");
        }
        // The first key is judged before the number of keys, so an unknown name is reported ahead
        // of a surplus member.
        const Member& m = v.members.front();
        const Variant* x = find(m.key);
        if (!x) return fail_at(m.key_offset, fmt::format("unknown variant `{}`, expected {}", escape_controls(m.key), expected()));
        if (x->unit) {
            if (m.value.kind != Kind::Null) return invalid_type(m.value, "unit variant");
            x->unit();
        } else if (Decoded d = x->payload(m.value); !d) {
            return d;
        }
        // By now the variant has been applied, so a caller must not use its output when this
        // fails.
        if (v.members.size() > 1)
            return fail_at(v.members[1].key_offset,
                           fmt::format("invalid length {}, expected map with a single key", v.members.size()));
        if (!v.complete) return incomplete_at(v.end_offset);
        return {};
    }
    return invalid_type(v, fmt::format("enum {}", enum_name));
}

// Runs the whole read: parse, decode, then turn an offset into a position. decode_root may have
// changed its outputs even when an error is returned, so they count only on success.
Status decode(std::string_view text, const std::function<Decoded(const Value&)>& decode_root) {
    Document doc = parse(text);
    auto at = [&](const std::string& message, size_t offset) -> Status {
        Position p = position_of(text, offset);
        return err("{} at line {} column {}", message, p.line, p.column);
    };
    if (!doc.root) return at(doc.syntax->message, doc.syntax->offset);
    Decoded d = decode_root(*doc.root);
    if (!d && !d.failure().incomplete) {
        Status st = at(d.failure().message, d.failure().offset);
        if (d.failure().field.empty()) return st;
        // The field name goes after the position.
        return err("{} (field `{}`)", st.error(), d.failure().field);
    }
    // Reached after a good decode too: text following a complete root still fails the whole.
    if (doc.syntax) return at(doc.syntax->message, doc.syntax->offset);
    if (!d) return at("EOF while parsing a value", text.size());  // cannot happen: a closed document
    return {};
}

}  // namespace norvik::json
