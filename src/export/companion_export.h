// The companion file (.norvik) of one solved spot, written whole or not at all. The file
// is built under a temporary sibling name with a zeroed header; after the walk, the
// manifest and the index, the header's version and index offset are written and flushed,
// then its magic, flushed again, and only then is the file renamed over the target. So a
// reader (and the batch export's skip probe) never takes an unfinished file for an export,
// and a failed export leaves any earlier file of that name as it was.
#pragma once

#include "common/result.h"
#include "src/export/companion_walk.h"
#include "src/spot/tree_config.h"

#include <array>
#include <cstdint>
#include <filesystem>

namespace norvik {

// The compression level actually used: below 2 → 1, above 22 → 22.
int32_t clamp_companion_level(int32_t level);

// Writes `path` (its folder exists) for the game behind `source`, whose tree starts on
// `flop` with the config's starting pot. Blocking on the caller's thread; river jobs run
// through `runner`. Errors: "create {}: {}", "write header placeholder: {}", "init zstd
// compressor (level {}): {}", "norvik walk: {}", "norvik write: {}", "write version: {}",
// "write index_offset: {}", "write magic: {}", "sync: {}", "replace {}: {}"; on any of
// them the temporary file is removed and `path` is untouched.
Result<ExportStats> write_companion_file(const std::filesystem::path& path, int32_t level,
                                         const ExportSource& source, const TreeConfig& config,
                                         const std::array<gto::Card, 3>& flop, const ExportMetadata& meta,
                                         const RiverJobRunner& runner = run_on_compute_pool);

// True when `path` is a whole companion file: magic "NRXV", version 2, and an index frame
// that starts at the header's offset and ends exactly at the end of the file.
bool is_complete_companion_file(const std::filesystem::path& path);

}  // namespace norvik
