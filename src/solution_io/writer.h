// Writing a native solution file: the 9-byte header and one zstd stream (level 3, up to 16
// compression workers) holding the payload, which the caller's encoder produces field by
// field into a 1 MiB buffer; the payload is never held whole. Everything goes to a
// temporary sibling file that replaces the target only when every step succeeded, so a
// failed save leaves the previous file whole and says why.
#pragma once

#include "common/result.h"
#include "src/solution_io/encoding.h"
#include "src/solution_io/model.h"

#include <filesystem>
#include <functional>

namespace gto {
struct Solver;
}

namespace norvik {

struct NrxWriteStats {
    uint64_t payload_bytes = 0;     // before compression
    uint64_t compressed_bytes = 0;  // after compression, header not counted
    unsigned zstd_threads = 0;
};

// Compression workers for a reported logical processor count: capped at 16, 4 when 0.
unsigned zstd_worker_count(unsigned reported_processors);

// Creates missing parent folders ("create dir {}: {}"), then writes header and payload
// atomically. `encode` writes the payload into the given writer; a failed write ends the
// save with "payload encode: {}", the other steps with "create file {}: {}", "zstd init:
// {}", "zstd threads: {}", "write payload: {}" or "zstd finish: {}". Blocking.
Result<NrxWriteStats> write_nrx_file(const std::filesystem::path& path,
                                     const std::function<void(PayloadWriter&)>& encode);

// A file-model solution as a version-3 file (the engine-free path; tests and tools).
Result<NrxWriteStats> write_solution_records(const std::filesystem::path& path, const SolutionMeta& meta,
                                             const SerializableSolverV3& solver);

// Saves a solved game as a version-3 file: quantises every node's strategy in parallel on
// the calling thread's task arena (encode_solution_node), then streams meta, tree, board,
// hands, rows and iteration counter through write_nrx_file, and logs one "[save]" line.
// The solver and the meta are only read; the caller must own the solver meanwhile. On
// failure the previous file at `path` is untouched and the message says why.
Status write_solution_file(const gto::Solver& solver, const SolutionMeta& meta, const std::filesystem::path& path);

// "[save] {path}: quantize {:.1}s, encode+compress+write {:.1}s ({} MB -> {} MB, {} zstd threads)".
std::string save_log_line(const std::filesystem::path& path, float quantize_secs, float encode_secs,
                          const NrxWriteStats& stats);

// Test seam: the processor count used for the worker count; 0 restores the system's.
void set_reported_processors_for_tests(unsigned count);

}  // namespace norvik
