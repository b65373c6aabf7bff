#include "core/platform/memory_use.h"

#include <malloc.h>

namespace {

// Photos, replies of ordinary size and rows stay far below this.
constexpr int large_block_bytes = 1024 * 1024;

}

void return_large_blocks_when_freed()
{
    // glibc raises its threshold for mapping a block on its own each time such a block is
    // freed, so that after the first long reply every later one lands in the heap; the holes
    // they leave between longer-lived rows stay resident. A fixed threshold turns that off.
    mallopt(M_MMAP_THRESHOLD, large_block_bytes);
}
