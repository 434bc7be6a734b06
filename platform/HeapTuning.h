#pragma once

namespace platform {

// Keeps the large temporary buffers of image processing on the heap between frames. With glibc's
// defaults every multi-megabyte OpenCV temporary is a fresh mmap that page-faults again on each
// call, which makes the per-frame presets and the frame stack several times slower.
void tuneHeapForLargeImages();

} // namespace platform
