// How the process hands memory back to the system, set once at start-up.
#pragma once

// Blocks of a megabyte or more, such as a long reply's body, are mapped on their own and
// returned to the system when freed, rather than left as holes in the heap.
void return_large_blocks_when_freed();
