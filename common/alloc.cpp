#include "common/alloc.h"

#ifdef NORVIK_HAVE_MIMALLOC
#include <mimalloc.h>
#endif
#include <malloc.h>

namespace norvik {

void release_free_memory() {
#ifdef NORVIK_HAVE_MIMALLOC
    mi_collect(true);
#else
    ::malloc_trim(0);
#endif
}

}  // namespace norvik
