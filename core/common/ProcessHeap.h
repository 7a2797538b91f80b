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

// When the heap trimmer trims, from the heaps' slack (resident bytes not in use by them) at each
// look: once the slack has grown by `growth` since the last trim, or since its lowest point after
// one. A trim whose memory is taken back by the next look (half of it or more, and at least twice
// the growth: streaming tunes free and reuse their blocks all the time, and every page given back
// is faulted in and zeroed again at once) was wasted: the looks that may trim are spaced out, twice
// as far each time up to `maxLooksSkipped`, until a trim's memory stays given back. What came back
// is still given back at the looks the spacing allows, as it may be a burst's that nobody reuses.
class HeapTrimPolicy {
public:
    HeapTrimPolicy(std::size_t growth, int maxLooksSkipped);

    // The slack before the first look.
    void start(std::int64_t slack) { slackAfterTrim_ = slack; }
    // True when the heaps are to be trimmed now.
    bool look(std::int64_t slack);
    // After a trim: the slack it found and the one it left.
    void trimmed(std::int64_t before, std::int64_t after);

private:
    const std::int64_t growth_;
    const int maxLooksSkipped_;
    std::int64_t slackAfterTrim_ = 0;
    std::int64_t lastTrimmed_ = 0; // given back by the last trim, until the look after it
    int looksSkippedAfterTrim_ = 0;
    int looksToSkip_ = 0;
};

// Gives the system back the memory the heaps keep freed once a lot of it has piled up. glibc
// returns only the free space at the top of a heap: what a burst of tunes frees (each opening of a
// long film indexes every sample, the connections' buffers, the decoders' pictures) lies below
// blocks still in use and stays resident for good, so each burst and each hour of streaming left
// the process larger. A thread looks every few seconds at how much of the resident size is not
// in use by the heaps, and trims them when that has grown by `growth` since the last trim (or
// since its lowest point after one), trimming less often while what it gives back is taken back
// at once (HeapTrimPolicy); the heaps' tops stay as they are.
class HeapTrimmer {
public:
    static constexpr std::chrono::milliseconds defaultInterval{5000};
    static constexpr std::size_t defaultGrowth = 16 * 1024 * 1024;
    // At most about five minutes between trims while they are wasted.
    static constexpr int maxLooksSkipped = 63;

    explicit HeapTrimmer(std::chrono::milliseconds interval = defaultInterval,
                         std::size_t growth = defaultGrowth);
    ~HeapTrimmer();
    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;

private:
    void run();
    void trimIfGrown();

    const std::chrono::milliseconds interval_;
    // Over resident bytes beyond what the heaps hold in use (code, stacks, freed memory kept);
    // touched by the thread only.
    HeapTrimPolicy policy_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace ondaro
