#pragma once

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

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

// Gives the system back the memory the heaps keep freed once a lot of it has piled up. glibc
// returns only the free space at the top of a heap: what a burst of tunes frees (each opening of a
// long film indexes every sample, the connections' buffers, the decoders' pictures) lies below
// blocks still in use and stays resident for good, so each burst and each hour of streaming left
// the process larger. A thread looks every few seconds at how much of the resident size is not
// in use by the heaps, and trims them when that has grown by `growth` since the last trim (or
// since its lowest point after one); the heaps' tops stay as they are.
class HeapTrimmer {
public:
    static constexpr std::chrono::milliseconds defaultInterval{5000};
    static constexpr std::size_t defaultGrowth = 16 * 1024 * 1024;

    explicit HeapTrimmer(std::chrono::milliseconds interval = defaultInterval,
                         std::size_t growth = defaultGrowth);
    ~HeapTrimmer();
    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;

private:
    void run();
    void trimIfGrown();

    const std::chrono::milliseconds interval_;
    const std::size_t growth_;
    // Resident bytes beyond what the heaps hold in use (code, stacks, freed memory kept) after the
    // last trim; touched by the thread only.
    std::int64_t slackAfterTrim_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace ondaro
