// The compact serialisation of solution-file payloads. It is not self-describing: no
// names, tags or counts beyond list and text lengths, so a reader knows the layout from the
// header's version alone and reads exactly those fields in order.
//
// Kinds: byte, bool (0/1), varint (one byte up to 250; 251/252/253 announce a u16/u32/u64
// that follows), zigzag i32 as a varint, f32 as raw little-endian bits, texts and lists as
// a varint length then their contents, variants as a varint index then their fields.
//
// Readers keep a sticky error (the first `PayloadDecodeError`); every read returns false
// once it is set, so record decoders are plain sequences of reads ending in one check.
// Lists never reserve more than 1 MiB ahead of elements that have arrived, and the
// in-memory reader checks a text's length against what remains before reserving it, so a
// damaged length cannot claim memory the input cannot fill.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

// The word that names this serialiser in payload messages.
inline constexpr std::string_view kPayloadCodec = "payload";
// "payload encode: {}", "payload decode (v2): {}", "payload decode (v3): {}".
std::string payload_encode_message(std::string_view text);
std::string payload_decode_v2_message(std::string_view text);
std::string payload_decode_v3_message(std::string_view text);

// Integer kinds named by BadIntegerMarker.
enum class IntKind : uint8_t { U32, U64, Int128, ListLength, I32, I64, Reserved };
std::string_view int_kind_name(IntKind k);

struct PayloadDecodeError {
    enum class Kind : uint8_t { InputTooShort, BadIntegerMarker, BadBool, BadText, BadVariant, ReadFailed, OverBudget };
    Kind kind = Kind::InputTooShort;
    uint64_t missing = 0;                   // InputTooShort
    IntKind expected = IntKind::U32;        // BadIntegerMarker
    IntKind found = IntKind::U64;           // BadIntegerMarker
    uint8_t byte = 0;                       // BadBool
    uint64_t valid_up_to = 0;               // BadText
    std::optional<uint8_t> invalid_len;     // BadText: none when the text ends inside a sequence
    uint32_t index = 0, alternatives = 0;   // BadVariant
    std::string label;                      // BadVariant: the type's name
    std::string stream_error;               // ReadFailed
    uint64_t requested = 0;                 // ReadFailed
    uint64_t budget = 0;                    // OverBudget: the bytes the reader may hold
    std::string record;                     // the record being read, when the decoder named it

    // Names the kind and its fields in decimal, e.g. "input too short: 3 more bytes needed";
    // a short read adds the record it stopped in (" in the tree").
    std::string text() const;
};

// UTF-8 check in the strict sense (no overlong forms, surrogates or values past U+10FFFF).
// Returns nothing when valid, else (valid prefix length, length of the invalid sequence or
// nothing when the input ends inside a sequence).
std::optional<std::pair<size_t, std::optional<uint8_t>>> utf8_error(std::span<const uint8_t> bytes);

// Where encoded bytes go. `write` returns false on failure; the sink keeps its own reason.
class ByteOut {
public:
    virtual ~ByteOut() = default;
    virtual bool write(const uint8_t* data, size_t len) = 0;
};

// Encoder over a buffer: bytes collect in `buffer_cap` bytes and go to the sink when full
// (or at flush). Without a sink the buffer simply grows (in-memory encoding). The first
// failed sink write makes the writer fail; later writes do nothing.
class PayloadWriter {
public:
    explicit PayloadWriter(ByteOut* sink = nullptr, size_t buffer_cap = size_t(1) << 20);

    void write_byte(uint8_t v) {
        if (buf_.size() == cap_ && sink_) spill();
        buf_.push_back(v);
        ++count_;
    }
    void write_bool(bool v) { write_byte(v ? 1 : 0); }
    void write_varint(uint64_t v);
    void write_zigzag_i32(int32_t v) {
        write_varint(uint32_t((uint32_t(v) << 1) ^ uint32_t(v >> 31)));
    }
    void write_f32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        uint8_t b[4] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
        write_raw(b, 4);
    }
    void write_text(std::string_view s) {
        write_varint(s.size());
        write_raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    void write_byte_list(std::span<const uint8_t> bytes) {
        write_varint(bytes.size());
        write_raw(bytes.data(), bytes.size());
    }
    void write_raw(const uint8_t* data, size_t len);

    // Hands buffered bytes to the sink; false when it (or an earlier write) failed.
    bool flush();
    bool failed() const { return failed_; }
    // Bytes encoded so far, whether or not they reached the sink.
    uint64_t bytes_written() const { return count_; }
    // Bytes the sink accepted before it failed.
    uint64_t bytes_delivered() const { return delivered_; }
    // In-memory encoding: the bytes (only meaningful without a sink).
    const std::vector<uint8_t>& bytes() const { return buf_; }
    std::vector<uint8_t> take_bytes() { return std::move(buf_); }

private:
    void spill();
    ByteOut* sink_;
    size_t cap_;
    std::vector<uint8_t> buf_;
    uint64_t count_ = 0, delivered_ = 0;
    bool failed_ = false;
};

// Decoder base: the read operations over `fill`, which the in-memory and stream readers
// implement. Every read returns true with its value, or false with `error()` set.
class PayloadReader {
public:
    virtual ~PayloadReader() = default;

    bool read_byte(uint8_t& out) { return fill(&out, 1); }
    bool read_bool(bool& out);
    bool read_varint_u32(uint32_t& out) { return read_u32_as(out, IntKind::U32, IntKind::U64); }
    bool read_varint_u64(uint64_t& out) { return read_varint(out, IntKind::U64); }
    // A list length (errors name the list-length kind).
    bool read_length(uint64_t& out) { return read_varint(out, IntKind::ListLength); }
    bool read_zigzag_i32(int32_t& out);
    bool read_f32(float& out);
    bool read_text(std::string& out);
    bool read_byte_list(std::vector<uint8_t>& out);
    bool read_variant_index(uint32_t alternatives, std::string_view label, uint32_t& out);

    // A list whose elements `read_elem(reader, T&)` reads; reserves at most 1 MiB of elements
    // ahead of the data.
    template <typename T, typename F>
    bool read_list(std::vector<T>& out, F&& read_elem) {
        uint64_t n = 0;
        if (!read_length(n)) return false;
        out.clear();
        out.reserve(size_t(std::min<uint64_t>(n, prealloc_cap(sizeof(T)))));
        for (uint64_t i = 0; i < n; ++i) {
            if (!charge(sizeof(T))) return false;
            out.emplace_back();
            if (!read_elem(*this, out.back())) return false;
        }
        return true;
    }
    static uint64_t prealloc_cap(size_t elem_size) { return (uint64_t(1) << 20) / (elem_size ? elem_size : 1); }

    // The most bytes the decoded records may take; past it the decode fails (OverBudget)
    // instead of exhausting memory on what a damaged or hostile stream claims.
    void set_budget(uint64_t bytes) { budget_ = bytes; }
    // Names the record the next reads belong to, for the messages of short reads. Always true,
    // so decoders can chain it.
    bool in_record(const char* name) {
        record_ = name;
        return true;
    }

    bool failed() const { return error_.has_value(); }
    const PayloadDecodeError& error() const { return *error_; }
    std::string error_text() const { return error_ ? error_->text() : std::string("no error"); }

protected:
    // Exactly n bytes into dst, or false with the error set.
    virtual bool fill(uint8_t* dst, size_t n) = 0;
    // Bytes left, when the source knows (in-memory); lets texts refuse impossible lengths.
    virtual std::optional<uint64_t> remaining() const { return std::nullopt; }
    bool fail(PayloadDecodeError e) {
        if (!error_) {
            if (record_) e.record = record_;
            error_ = std::move(e);
        }
        return false;
    }
    bool charge(uint64_t bytes);
    bool fail_marker(IntKind expected, IntKind found);

private:
    bool read_varint(uint64_t& out, IntKind expected);
    bool read_u32_as(uint32_t& out, IntKind expected, IntKind found64);
    bool read_bytes_chunked(std::vector<uint8_t>& out, uint64_t n);
    std::optional<PayloadDecodeError> error_;
    uint64_t budget_ = UINT64_MAX, charged_ = 0;
    const char* record_ = nullptr;
};

// A byte span with a cursor: the whole payload in memory (version 2, tests).
class MemoryReader final : public PayloadReader {
public:
    explicit MemoryReader(std::span<const uint8_t> bytes) : data_(bytes) {}
    size_t position() const { return pos_; }
    size_t left() const { return data_.size() - pos_; }

protected:
    bool fill(uint8_t* dst, size_t n) override;
    std::optional<uint64_t> remaining() const override { return left(); }

private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

// A source of bytes for the stream reader: the file, or a decompressor over it.
class InputStream {
public:
    virtual ~InputStream() = default;
    // Up to `cap` bytes into dst; 0 only at the end of the stream. On failure returns
    // nothing and leaves the reason in `why`.
    virtual std::optional<size_t> read_some(uint8_t* dst, size_t cap, std::string& why) = 0;
};

// Pulls exact byte counts from an InputStream through its own buffer (version 3).
class StreamReader final : public PayloadReader {
public:
    StreamReader(InputStream& in, size_t buffer_size);
    // After the decode: is there one more byte? Eof, Byte, or Error with `why` set.
    enum class Probe { Eof, Byte, Error };
    Probe probe_one_more(std::string& why);
    // Bytes handed to the decoder so far.
    uint64_t consumed() const { return consumed_; }

protected:
    bool fill(uint8_t* dst, size_t n) override;

private:
    bool refill(std::string& why, bool& eof);
    InputStream& in_;
    std::unique_ptr<uint8_t[]> buf_;  // uninitialised: only the bytes read are touched
    size_t cap_;
    size_t pos_ = 0, end_ = 0;
    uint64_t consumed_ = 0;
};

}  // namespace norvik
