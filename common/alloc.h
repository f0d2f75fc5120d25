// The process allocator is mimalloc (linked, not preloaded); after large work we ask it to
// hand free memory back to the system. Sanitizer builds use the system allocator instead.
#pragma once

namespace norvik {

// Returns free allocator memory to the system (a forced collection). Cheap when idle.
void release_free_memory();

// While one is alive, memory freed anywhere in the process goes back to the system at once
// instead of after the allocator's short delay. Setup steps that grow and drop large
// temporaries (the tree build, the solver's construction) hold one, so what they leave
// behind does not sit in the process next to the row stores. Nests and may be held on
// several threads; the usual delay returns when the last one ends.
class PromptRelease {
public:
    PromptRelease();
    ~PromptRelease();
    PromptRelease(const PromptRelease&) = delete;
    PromptRelease& operator=(const PromptRelease&) = delete;
};

// Whether some PromptRelease is alive.
bool prompt_release_active();

}  // namespace norvik
