/*
 * Appends CBOR items to the byte container behind out_, picking the shortest head and the shortest
 * float form that keeps the value. Integers and text go through head, which writes the type and
 * its argument; float64 writes its own bytes and asks exact_half whether two are enough.
 */
#include "src/export/cbor.h"

#include <cmath>
#include <cstring>
#include <optional>

namespace norvik {

namespace {

// The half-precision bits of `f` when they hold exactly its value.
std::optional<uint16_t> exact_half(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    const uint16_t sign = uint16_t((bits >> 16) & 0x8000);
    const uint32_t e = (bits >> 23) & 0xFF, m = bits & 0x7FFFFF;
    if (e == 0xFF) return m == 0 ? std::optional<uint16_t>(uint16_t(sign | 0x7C00)) : std::nullopt;
    if (e == 0) return m == 0 ? std::optional<uint16_t>(sign) : std::nullopt;  // single subnormals are below half's range
    const int exp = int(e) - 127;
    if (exp >= -14 && exp <= 15) {
        // A half has no room for the low 13 mantissa bits, so a set one rules it out. 1.5 passes
        // and gives 0x3E00.
        if (m & 0x1FFF) return std::nullopt;
        return uint16_t(sign | uint32_t(exp + 15) << 10 | m >> 13);
    }
    if (exp >= -24 && exp < -14) {
        // A half subnormal: the significand with its leading one, shifted into 10 bits.
        const uint32_t sig = 0x800000 | m;
        // For 2^-15 the shift is 14 and 0x800000 becomes 0x200; for 2^-24, the smallest half, it
        // is 23 and leaves 1.
        const int shift = -(exp + 1);
        if (sig & ((1u << shift) - 1)) return std::nullopt;
        return uint16_t(sign | sig >> shift);
    }
    return std::nullopt;
}

}  // namespace

void CborWriter::head(uint8_t major, uint64_t arg) {
    const uint8_t m = uint8_t(major << 5);
    if (arg < 24) {
        out_->push_back(uint8_t(m | arg));
        return;
    }
    // With major 0, 500 becomes 0x19 0x01 0xF4, high byte first.
    int bytes;
    uint8_t ai;
    if (arg <= 0xFF) bytes = 1, ai = 24;
    else if (arg <= 0xFFFF) bytes = 2, ai = 25;
    else if (arg <= 0xFFFFFFFFull) bytes = 4, ai = 26;
    else bytes = 8, ai = 27;
    out_->push_back(uint8_t(m | ai));
    for (int i = bytes - 1; i >= 0; --i) out_->push_back(uint8_t(arg >> (8 * i)));
}

// A negative v is stored as -1 - v, which cannot overflow: -500 becomes 499.
void CborWriter::signed_integer(int64_t v) {
    if (v >= 0) head(0, uint64_t(v));
    else head(1, uint64_t(-1 - v));
}

void CborWriter::text(std::string_view s) {
    head(3, s.size());
    out_->insert(out_->end(), s.begin(), s.end());
}

void CborWriter::float64(double v) {
    // Every NaN gets the same bytes; its sign and payload are dropped.
    if (std::isnan(v)) {
        out_->insert(out_->end(), {0xF9, 0x7E, 0x00});
        return;
    }
    const float f = float(v);
    if (double(f) == v) {
        if (auto h = exact_half(f)) {
            out_->insert(out_->end(), {0xF9, uint8_t(*h >> 8), uint8_t(*h)});
            return;
        }
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        out_->push_back(0xFA);
        for (int i = 3; i >= 0; --i) out_->push_back(uint8_t(bits >> (8 * i)));
        return;
    }
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    out_->push_back(0xFB);
    for (int i = 7; i >= 0; --i) out_->push_back(uint8_t(bits >> (8 * i)));
}

}  // namespace norvik
