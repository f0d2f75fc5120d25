// The process allocator is mimalloc (linked, not preloaded); after large work we ask it to
// hand free memory back to the system. Sanitizer builds use the system allocator instead.
#pragma once

namespace norvik {

// Returns free allocator memory to the system (a forced collection). Cheap when idle.
void release_free_memory();

}  // namespace norvik
