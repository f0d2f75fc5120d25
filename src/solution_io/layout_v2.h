// The version-2 payload, read only: SolutionMeta (current form), then a solver record that
// keeps full f32 rows (a dropped table, the strategy sums, and the two EV caches) where
// version 3 keeps byte rows. Bytes after the last field are ignored, as older releases
// wrote them.
#pragma once

#include "common/result.h"
#include "src/solution_io/encoding.h"
#include "src/solution_io/model.h"

#include <cstdint>
#include <span>
#include <utility>

namespace norvik {

bool decode_v2_solver(PayloadReader& r, SerializableSolverV2& s);

// Decodes the whole in-memory payload: meta, then the nine solver fields; stops after the
// ninth. The error is the decode error's text.
// `budget`: the bytes the decoded records may take (the reader refuses the rest, naming
// the record it was in).
Result<std::pair<SolutionMeta, SerializableSolverV2>> decode_v2_payload(std::span<const uint8_t> bytes,
                                                                       uint64_t budget = UINT64_MAX);

// The reader's common record from a decoded version-2 payload; `discarded_rows` is dropped.
LoadedSolution loaded_from_v2(SolutionMeta meta, SerializableSolverV2 s);

}  // namespace norvik
