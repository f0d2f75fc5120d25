#include "common/alloc.h"

#ifdef NORVIK_HAVE_MIMALLOC
#include <mimalloc.h>
#endif
#include <malloc.h>

#include <mutex>

namespace norvik {

void release_free_memory() {
#ifdef NORVIK_HAVE_MIMALLOC
    mi_collect(true);
#else
    ::malloc_trim(0);
#endif
}

namespace {
std::mutex g_prompt_mu;
int g_prompt_holders = 0;
#ifdef NORVIK_HAVE_MIMALLOC
long g_saved_delay = 0;
#endif
}  // namespace

PromptRelease::PromptRelease() {
    std::lock_guard lk(g_prompt_mu);
    if (g_prompt_holders++ == 0) {
#ifdef NORVIK_HAVE_MIMALLOC
        // mimalloc keeps freed spans committed for this many milliseconds and only looks at
        // them again on later allocator calls of the same thread, so a forced collection
        // does not reach them; a delay of 0 decommits them when they are freed.
        g_saved_delay = mi_option_get(mi_option_decommit_delay);
        mi_option_set(mi_option_decommit_delay, 0);
#endif
    }
}

PromptRelease::~PromptRelease() {
    std::lock_guard lk(g_prompt_mu);
    if (--g_prompt_holders == 0) {
#ifdef NORVIK_HAVE_MIMALLOC
        mi_option_set(mi_option_decommit_delay, g_saved_delay);
#endif
    }
}

bool prompt_release_active() {
    std::lock_guard lk(g_prompt_mu);
    return g_prompt_holders > 0;
}

}  // namespace norvik
