/*
 * Builds and checks the fixed head of a solution file. Bytes 0 to 3 hold the magic, 4 to 7 the
 * version, and 8 the flag. read_nrx_header only fetches the bytes and leaves judging them to
 * check_nrx_header.
 */
#include "src/solution_io/header.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace norvik {

std::array<uint8_t, NRX_HEADER_LEN> encode_nrx_header(uint32_t version, uint8_t flag) {
    std::array<uint8_t, NRX_HEADER_LEN> h{};
    std::copy(NRX_MAGIC.begin(), NRX_MAGIC.end(), h.begin());
    // Lowest byte first whatever the host's byte order: version 3 is stored as 3, 0, 0, 0.
    for (int i = 0; i < 4; ++i) h[4 + i] = uint8_t(version >> (8 * i));
    h[8] = flag;
    return h;
}

Result<NrxHeader> check_nrx_header(std::span<const uint8_t, NRX_HEADER_LEN> bytes) {
    if (!std::equal(NRX_MAGIC.begin(), NRX_MAGIC.end(), bytes.begin())) {
        return err_text(
            "Not an NRX solution file (missing 'NRXV' magic). If this is a legacy .pfs file from the "
            "previous engine, it can't be loaded \u2014 please re-solve the spot.");
    }
    // Each byte is widened before its shift; otherwise it would be promoted to a signed int, and a
    // shift by 24 could reach the sign bit.
    uint32_t version = uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 |
                       uint32_t(bytes[7]) << 24;
    if (version > NRX_VERSION) {
        return err("NRX file version {} is newer than supported version {}. Upgrade the app or re-save the file.",
                   version, NRX_VERSION);
    }
    if (version < NRX_OLDEST_VERSION) {
        return err("NRX file version {} predates R26 (current version {}). The storage layout changed and old "
                   "files cannot be loaded; please re-solve from the original inputs.",
                   version, NRX_VERSION);
    }
    return NrxHeader{version, bytes[8]};
}

Result<NrxHeader> read_nrx_header(const std::filesystem::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return err("open {}: {}", path.string(), std::strerror(errno));
    std::array<uint8_t, NRX_HEADER_LEN> bytes{};
    size_t got = std::fread(bytes.data(), 1, bytes.size(), f.get());
    if (got != bytes.size()) {
        // A short read has two causes: errno describes a real read error, while a file under 9
        // bytes sets no error at all.
        if (std::ferror(f.get())) return err("read header: {}", std::strerror(errno));
        return err_text("read header: unexpected end of file");
    }
    return check_nrx_header(bytes);
}

}  // namespace norvik
