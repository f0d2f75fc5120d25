// A small CBOR encoder for the companion file, written for RFC 8949's preferred
// serialisation: shortest heads, definite lengths only, and each float in the shortest of
// half, single and double precision that gives the value back bit for bit. A general
// library would choose its own float widths; the companion viewer's reader and our
// goldens depend on these exact bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace norvik {

class CborWriter {
public:
    explicit CborWriter(std::vector<uint8_t>& out) : out_(&out) {}

    void unsigned_integer(uint64_t v) { head(0, v); }
    // Major type 0 for 0 and above, else major type 1 with argument -1 - v.
    void signed_integer(int64_t v);
    void text(std::string_view s);
    void array(uint64_t n) { head(4, n); }
    void map(uint64_t n) { head(5, n); }
    void null() { out_->push_back(0xF6); }
    // NaN is written as the half-precision quiet NaN F9 7E 00.
    void float64(double v);

private:
    void head(uint8_t major, uint64_t arg);
    std::vector<uint8_t>* out_;
};

}  // namespace norvik
