/*
 * Encodes and decodes the payload byte format and words its errors. The writer gathers bytes in a
 * buffer that either spills into a sink or grows to hold everything. The reader builds its typed
 * reads on one virtual `fill`, served from a span in memory or from a refilled stream buffer. The
 * first error is kept and makes later fills refuse, so decoders can chain reads and check once.
 * The integer layout is produced in one method but parsed in two, and all three must agree.
 */
#include "src/solution_io/encoding.h"

#include <fmt/format.h>

#include <algorithm>

namespace norvik {

std::string payload_encode_message(std::string_view text) { return fmt::format("{} encode: {}", kPayloadCodec, text); }
std::string payload_decode_v2_message(std::string_view text) {
    return fmt::format("{} decode (v2): {}", kPayloadCodec, text);
}
std::string payload_decode_v3_message(std::string_view text) {
    return fmt::format("{} decode (v3): {}", kPayloadCodec, text);
}

std::string_view int_kind_name(IntKind k) {
    switch (k) {
        case IntKind::U32: return "unsigned 32-bit";
        case IntKind::U64: return "unsigned 64-bit";
        case IntKind::Int128: return "128-bit";
        case IntKind::ListLength: return "list length";
        case IntKind::I32: return "signed 32-bit";
        case IntKind::I64: return "signed 64-bit";
        case IntKind::Reserved: return "reserved";
    }
    // Reached only by a value outside the enumerators. Without a default case, compilers can warn
    // when a new kind has no name.
    return "?";
}

std::string PayloadDecodeError::text() const {
    switch (kind) {
        case Kind::InputTooShort:
            return fmt::format("input too short: {} more byte{} needed{}", missing, missing == 1 ? "" : "s",
                               record.empty() ? "" : " in the " + record);
        case Kind::BadIntegerMarker:
            return fmt::format("bad integer marker: expected {}, found a {} marker", int_kind_name(expected),
                               int_kind_name(found));
        case Kind::BadBool: return fmt::format("bad bool byte {}", byte);
        case Kind::BadText:
            if (invalid_len) {
                return fmt::format("text is not valid UTF-8: {} valid leading bytes, then an invalid sequence of {}",
                                   valid_up_to, *invalid_len);
            }
            return fmt::format("text is not valid UTF-8: {} valid leading bytes, then an incomplete sequence",
                               valid_up_to);
        case Kind::BadVariant:
            return fmt::format("bad variant index {} for {} ({} alternatives)", index, label, alternatives);
        case Kind::ReadFailed:
            return fmt::format("read of {} byte{} failed{}: {}", requested, requested == 1 ? "" : "s",
                               record.empty() ? "" : " in the " + record, stream_error);
        case Kind::OverBudget:
            return fmt::format("the decoded data would pass the memory budget of {} bytes{}", budget,
                               record.empty() ? "" : " in the " + record);
    }
    return "unknown decode error";
}

// Reports the first bad sequence as its start and length. E2 82 41 gives (0, 2), since two bytes
// fit before 41 breaks the sequence; E2 82 at the end of the input gives (0, nothing), because
// more bytes could still complete it.
std::optional<std::pair<size_t, std::optional<uint8_t>>> utf8_error(std::span<const uint8_t> s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t need;
        uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // The narrowed second byte rejects what the lead byte alone cannot: overlong forms
            // after E0 and F0, surrogates after ED, and values past U+10FFFF after F4.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence, so the error
            // covers one byte.
            return std::pair{i, std::optional<uint8_t>(1)};
        }
        // Length of the longest valid prefix of the sequence decides the error's length.
        size_t k = 1;
        for (; k <= need; ++k) {
            if (i + k >= n) return std::pair{i, std::optional<uint8_t>()};
            uint8_t c = s[i + k];
            uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) return std::pair{i, std::optional<uint8_t>(uint8_t(k))};
        }
        i += need + 1;
    }
    return std::nullopt;
}

// ---- writer ----

PayloadWriter::PayloadWriter(ByteOut* sink, size_t buffer_cap) : sink_(sink), cap_(std::max<size_t>(buffer_cap, 16)) {
    // With a sink the buffer does not outgrow `cap_`, so this one reservation lasts. In memory it
    // grows as needed.
    if (sink_) buf_.reserve(cap_);
}

// Picks the shortest form. 250 is the single byte FA, while 251 needs FB FB 00 because a lone FB
// is a marker; 300 becomes FB 2C 01, low byte first.
void PayloadWriter::write_varint(uint64_t v) {
    uint8_t b[9];
    size_t n;
    if (v <= 250) {
        b[0] = uint8_t(v);
        n = 1;
    } else if (v <= 0xFFFF) {
        b[0] = 251;
        n = 3;
    } else if (v <= 0xFFFFFFFFu) {
        b[0] = 252;
        n = 5;
    } else {
        b[0] = 253;
        n = 9;
    }
    for (size_t i = 1; i < n; ++i) b[i] = uint8_t(v >> (8 * (i - 1)));
    write_raw(b, n);
}

void PayloadWriter::write_raw(const uint8_t* data, size_t len) {
    count_ += len;
    if (!sink_) {
        buf_.insert(buf_.end(), data, data + len);
        return;
    }
    // Input larger than the free space goes out in pieces. A buffer that is exactly full waits for
    // the next write or a flush.
    while (len > 0) {
        if (buf_.size() == cap_) spill();
        size_t take = std::min(len, cap_ - buf_.size());
        buf_.insert(buf_.end(), data, data + take);
        data += take;
        len -= take;
    }
}

// Clearing also after a failure matters to `write_raw`: with a full buffer it would take 0 bytes
// per round and loop forever.
void PayloadWriter::spill() {
    if (!failed_ && !buf_.empty()) {
        if (sink_->write(buf_.data(), buf_.size())) {
            delivered_ += buf_.size();
        } else {
            failed_ = true;
        }
    }
    buf_.clear();  // after a failure bytes are dropped; the writer reports the failure
}

// Must be called after the last write to a sink, as the writer has no destructor that delivers the
// remaining bytes.
bool PayloadWriter::flush() {
    if (sink_) spill();
    return !failed_;
}

// ---- readers ----

bool PayloadReader::fail_marker(IntKind expected, IntKind found) {
    PayloadDecodeError e;
    e.kind = PayloadDecodeError::Kind::BadIntegerMarker;
    e.expected = expected;
    e.found = found;
    return fail(std::move(e));
}

static uint64_t le_value(const uint8_t* b, size_t n) {
    uint64_t v = 0;
    // Widened before shifting, because a byte promotes to int, where a shift of 32 or more is
    // undefined.
    for (size_t i = 0; i < n; ++i) v |= uint64_t(b[i]) << (8 * i);
    return v;
}

// `expected` affects only the error's wording. Longer forms than needed are accepted: FB 05 00
// reads as 5.
bool PayloadReader::read_varint(uint64_t& out, IntKind expected) {
    uint8_t m;
    if (!fill(&m, 1)) return false;
    if (m <= 250) {
        out = m;
        return true;
    }
    if (m == 254) return fail_marker(expected, IntKind::Int128);
    if (m == 255) return fail_marker(expected, IntKind::Reserved);
    size_t n = m == 251 ? 2 : m == 252 ? 4 : 8;
    uint8_t b[8];
    if (!fill(b, n)) return false;
    out = le_value(b, n);
    return true;
}

bool PayloadReader::read_u32_as(uint32_t& out, IntKind expected, IntKind found64) {
    uint8_t m;
    if (!fill(&m, 1)) return false;
    if (m <= 250) {
        out = m;
        return true;
    }
    // A 64-bit marker is refused before its value is read, even if that value would fit. `found64`
    // lets signed reads name the signed kind.
    if (m == 253) return fail_marker(expected, found64);
    if (m == 254) return fail_marker(expected, IntKind::Int128);
    if (m == 255) return fail_marker(expected, IntKind::Reserved);
    size_t n = m == 251 ? 2 : 4;
    uint8_t b[4];
    if (!fill(b, n)) return false;
    out = uint32_t(le_value(b, n));
    return true;
}

bool PayloadReader::read_bool(bool& out) {
    uint8_t b;
    if (!fill(&b, 1)) return false;
    if (b > 1) {
        PayloadDecodeError e;
        e.kind = PayloadDecodeError::Kind::BadBool;
        e.byte = b;
        return fail(std::move(e));
    }
    out = b == 1;
    return true;
}

bool PayloadReader::read_zigzag_i32(int32_t& out) {
    uint32_t u = 0;
    if (!read_u32_as(u, IntKind::I32, IntKind::I64)) return false;
    // Undoes the zigzag mapping: the low bit selects an all-ones mask. 4 gives 2, and 3 gives 1
    // xor FFFFFFFF, which is -2.
    out = int32_t((u >> 1) ^ (0u - (u & 1u)));
    return true;
}

bool PayloadReader::read_f32(float& out) {
    uint8_t b[4];
    if (!fill(b, 4)) return false;
    uint32_t bits = uint32_t(le_value(b, 4));
    std::memcpy(&out, &bits, 4);
    return true;
}

bool PayloadReader::charge(uint64_t bytes) {
    // The first test keeps the subtraction from wrapping, and subtracting avoids overflow in
    // `charged_ + bytes`. With a budget of 100 and 90 charged, 20 more fails as 90 > 80. Charges
    // add up over the reader's life and are not given back.
    if (bytes <= budget_ && charged_ <= budget_ - bytes) {
        charged_ += bytes;
        return true;
    }
    PayloadDecodeError e;
    e.kind = PayloadDecodeError::Kind::OverBudget;
    e.budget = budget_;
    return fail(std::move(e));
}

bool PayloadReader::read_bytes_chunked(std::vector<uint8_t>& out, uint64_t n) {
    // Grows with the data, so a stream's damaged length claims at most one chunk ahead.
    constexpr uint64_t kChunk = uint64_t(1) << 20;
    out.clear();
    uint64_t done = 0;
    while (done < n) {
        size_t take = size_t(std::min(kChunk, n - done));
        // Charged before the resize, so an exceeded budget stops the read before the memory is
        // claimed. On failure `out` may hold the earlier chunks.
        if (!charge(take)) return false;
        out.resize(size_t(done) + take);
        if (!fill(out.data() + done, take)) return false;
        done += take;
    }
    return true;
}

bool PayloadReader::read_text(std::string& out) {
    uint64_t n = 0;
    if (!read_varint(n, IntKind::U64)) return false;
    // Only a source that knows its remaining size can refuse here; a stream finds out in `fill`.
    if (auto left = remaining(); left && *left < n) {
        PayloadDecodeError e;
        e.kind = PayloadDecodeError::Kind::InputTooShort;
        e.missing = n - *left;
        return fail(std::move(e));
    }
    // Checked in a temporary, so `out` keeps its old text when the bytes are not UTF-8.
    std::vector<uint8_t> bytes;
    if (!read_bytes_chunked(bytes, n)) return false;
    if (auto bad = utf8_error(bytes)) {
        PayloadDecodeError e;
        e.kind = PayloadDecodeError::Kind::BadText;
        e.valid_up_to = bad->first;
        e.invalid_len = bad->second;
        return fail(std::move(e));
    }
    out.assign(bytes.begin(), bytes.end());
    return true;
}

bool PayloadReader::read_byte_list(std::vector<uint8_t>& out) {
    uint64_t n = 0;
    if (!read_length(n)) return false;
    if (auto left = remaining(); left && *left < n) {
        // Element-wise reading would fail at the first byte past the end.
        PayloadDecodeError e;
        e.kind = PayloadDecodeError::Kind::InputTooShort;
        e.missing = 1;
        return fail(std::move(e));
    }
    return read_bytes_chunked(out, n);
}

bool PayloadReader::read_variant_index(uint32_t alternatives, std::string_view label, uint32_t& out) {
    if (!read_varint_u32(out)) return false;
    // With 3 alternatives, 0 to 2 pass. `out` already holds the bad index when this fails.
    if (out >= alternatives) {
        PayloadDecodeError e;
        e.kind = PayloadDecodeError::Kind::BadVariant;
        e.index = out;
        e.alternatives = alternatives;
        e.label = std::string(label);
        return fail(std::move(e));
    }
    return true;
}

// All or nothing: a short read copies no bytes and leaves the cursor in place.
bool MemoryReader::fill(uint8_t* dst, size_t n) {
    if (failed()) return false;
    if (left() < n) {
        PayloadDecodeError e;
        e.kind = PayloadDecodeError::Kind::InputTooShort;
        e.missing = n - left();
        return fail(std::move(e));
    }
    if (n) std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return true;
}

// The minimum size matters: a read into zero capacity would return 0 bytes, which `refill` takes
// for the end of the stream.
StreamReader::StreamReader(InputStream& in, size_t buffer_size)
    : in_(in), buf_(new uint8_t[std::max<size_t>(buffer_size, 64)]), cap_(std::max<size_t>(buffer_size, 64)) {}

// Overwrites the buffer from its start, so call it only when the buffered bytes are used up.
bool StreamReader::refill(std::string& why, bool& eof) {
    eof = false;
    auto got = in_.read_some(buf_.get(), cap_, why);
    if (!got) return false;
    pos_ = 0;
    end_ = *got;
    eof = end_ == 0;
    return true;
}

// Joins buffered pieces: asked for 8 bytes with 3 left, it copies 3, refills and copies up to 5
// more. If the stream ends midway, the copied bytes stay counted in `consumed_`, and the error
// gives the full request, not the rest.
bool StreamReader::fill(uint8_t* dst, size_t n) {
    if (failed()) return false;
    size_t done = 0;
    while (done < n) {
        if (pos_ == end_) {
            std::string why;
            bool eof;
            if (!refill(why, eof) || eof) {
                PayloadDecodeError e;
                e.kind = PayloadDecodeError::Kind::ReadFailed;
                e.stream_error = eof ? "unexpected end of stream" : why;
                e.requested = n;
                return fail(std::move(e));
            }
        }
        size_t take = std::min(n - done, end_ - pos_);
        std::memcpy(dst + done, buf_.get() + pos_, take);
        pos_ += take;
        done += take;
        consumed_ += take;
    }
    return true;
}

// Peeks without advancing, so the byte found stays unread and `consumed_` does not change. It may
// still refill the buffer.
StreamReader::Probe StreamReader::probe_one_more(std::string& why) {
    if (pos_ < end_) return Probe::Byte;
    bool eof;
    if (!refill(why, eof)) return Probe::Error;
    return eof ? Probe::Eof : Probe::Byte;
}

}  // namespace norvik
