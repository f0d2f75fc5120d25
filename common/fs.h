// Nothing half-written: every file that matters goes through write_file_atomic, which
// writes a sibling temporary file, flushes it to disk and renames it over the target.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norvik {

// Writes `bytes` to `path` atomically. On any failure the previous file (if any) is left
// whole, the temporary is removed, and the error names the path and the cause.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Streaming form: `produce` writes through the given sink (which returns false on a write
// error); the target is replaced only when produce succeeds and every byte reached disk.
using ByteSink = std::function<bool(const void* data, size_t len)>;
Status write_file_atomic_stream(const std::filesystem::path& path,
                                const std::function<Status(const ByteSink&)>& produce);

// Reads a whole file; the error says "open {path}: {reason}" or "read {path}: {reason}".
Result<std::string> read_file(const std::filesystem::path& path);

// Test seam: when set, the atomic writer fails after writing this many bytes of the
// temporary file (simulates a full disk). Negative disables it.
void set_atomic_write_fail_after_for_tests(long long bytes);

}  // namespace norvik
