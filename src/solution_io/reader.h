// Reading a native solution file: header check, payload decode (version 3 streamed through
// the decompressor field by field, trying the current first record and then the older one;
// version 2 read whole into memory), then the structure check. Nothing reaches the engine
// before the whole file has decoded and passed the check; the rebuild into a live solver
// is in rebuild.h.
#pragma once

#include "common/platform/system.h"
#include "common/result.h"
#include "src/solution_io/layout_v3.h"
#include "src/solution_io/model.h"

#include <filesystem>

namespace norvik {

// Decodes a version-3 payload of `path` (from byte 9 on) with the given first-record form.
// Messages: "open {}: {}", "seek past header: {}", "zstd stream init: {}", "unknown
// compression flag {}", "decode: {}", "post-decode read probe: {}", "payload has trailing
// bytes (layout mismatch)". `progress`, when given, receives how many payload bytes the
// decode took before it stopped (the payload's length on success).
// What one file's reader may decompress and hold: the memory guard's budget, 85 % of the
// free memory (12 GiB assumed when the system cannot say).
uint64_t solution_read_budget(const MemoryInfo& memory = system_memory());

// `budget` caps both the bytes decompressed and the bytes the decoded records take.
Result<LoadedSolution> decode_v3_payload_form(const std::filesystem::path& path, uint8_t flag, MetaForm form,
                                              uint64_t* progress = nullptr, uint64_t budget = solution_read_budget());
inline Result<LoadedSolution> decode_v3_payload(const std::filesystem::path& path, uint8_t flag) {
    return decode_v3_payload_form(path, flag, MetaForm::Current);
}
inline Result<LoadedSolution> decode_v3_payload_099(const std::filesystem::path& path, uint8_t flag) {
    return decode_v3_payload_form(path, flag, MetaForm::Older099);
}

// Whole zstd data (every frame) decompressed; the error is zstd's text, or the budget's when
// the data would expand past `budget` bytes.
Result<std::vector<uint8_t>> zstd_decompress_all(std::span<const uint8_t> data, uint64_t budget = UINT64_MAX);

// Header, payload and structure check; the returned record is safe to rebuild from.
// Blocking; keeps nothing and closes every handle. The version read is stored in `version`
// when given.
Result<LoadedSolution> load_solution_file(const std::filesystem::path& path, uint32_t* version = nullptr,
                                          uint64_t budget = solution_read_budget());

}  // namespace norvik
