// The 9-byte head of a native solution file (.nrx): magic, payload layout version and a
// compression flag, then the payload to the end of the file. No length or checksum is
// stored, so every later check (truncation, trailing bytes) is the payload decoder's.
// The header check is its own function because other code (the batch exporter) probes
// files with it before handing them on.
#pragma once

#include "common/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

namespace norvik {

inline constexpr std::array<uint8_t, 4> NRX_MAGIC = {'N', 'R', 'X', 'V'};
// The only version written; 2 and 3 are read.
inline constexpr uint32_t NRX_VERSION = 3;
inline constexpr uint32_t NRX_OLDEST_VERSION = 2;
inline constexpr size_t NRX_HEADER_LEN = 9;

inline constexpr uint8_t NRX_FLAG_PLAIN = 0;  // payload stored as is
inline constexpr uint8_t NRX_FLAG_ZSTD = 1;   // payload is one zstd stream

struct NrxHeader {
    uint32_t version = NRX_VERSION;
    uint8_t flag = NRX_FLAG_ZSTD;
};

// The 9 header bytes for a version and flag.
std::array<uint8_t, NRX_HEADER_LEN> encode_nrx_header(uint32_t version, uint8_t flag);

// Checks magic and version of 9 header bytes, in that order, with the user-facing messages.
// The flag is returned unchecked: its check belongs to the payload path (version 2 reads the
// payload first, version 3 checks it inside each layout attempt).
Result<NrxHeader> check_nrx_header(std::span<const uint8_t, NRX_HEADER_LEN> bytes);

// Opens `path`, reads exactly 9 bytes and checks them ("open {}: {}", "read header: {}", then
// the check_nrx_header messages). Blocking; closes the file on every path.
Result<NrxHeader> read_nrx_header(const std::filesystem::path& path);

}  // namespace norvik
