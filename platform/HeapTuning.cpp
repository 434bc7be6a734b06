#include "platform/HeapTuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void tuneHeapForLargeImages()
{
#if defined(__GLIBC__)
    // Both together: raising only the mmap threshold lets the trim give the pages back anyway.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
#endif
}

} // namespace platform
