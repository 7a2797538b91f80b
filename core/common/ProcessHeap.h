#pragma once

#include <malloc.h>

namespace ondaro {

// The heap limits of a serving process, set once at start before any thread exists. Benchmarks of
// the streaming paths set them too, so that they pay what the tuner pays.
inline void limitProcessHeap() {
    // glibc gives threads heaps of their own, up to eight per core: the hundreds of stream threads
    // of a busy tuner then spread their buffers over dozens of heaps, each holding pages another
    // could reuse. A few heaps keep that memory shared at little cost in contention.
    constexpr int maxArenas = 8;
    // Freed memory a heap keeps for the next allocations rather than giving back to the system,
    // and the size from which a buffer gets pages of its own. A relay hands every viewer its
    // blocks at once and they are freed together after the writes, and an item's opening decodes
    // a few pictures and frees them: with glibc's first limits (128 KiB) each such burst shrank
    // the heap and the next one faulted its pages back in. Fixed limits also stop glibc from
    // raising them on its own, so the map threshold is set with them.
    constexpr int trimThreshold = 4 * 1024 * 1024;
    constexpr int mapThreshold = 2 * 1024 * 1024;
    mallopt(M_ARENA_MAX, maxArenas);
    mallopt(M_MMAP_THRESHOLD, mapThreshold);
    mallopt(M_TRIM_THRESHOLD, trimThreshold);
}

} // namespace ondaro
