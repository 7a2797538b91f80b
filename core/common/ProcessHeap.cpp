#include "core/common/ProcessHeap.h"

#include "core/common/FileDescriptor.h"
#include "core/common/Log.h"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace ondaro {

namespace {

// What trimming leaves at the top of the main heap, as its trim threshold would.
constexpr std::size_t keptAtTop = 4 * 1024 * 1024;

// This process's resident bytes; 0 when they cannot be read.
std::size_t residentBytes() {
    const FileDescriptor statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    if (statm.get() < 0) {
        return 0;
    }
    std::array<char, 128> text{};
    if (::read(statm.get(), text.data(), text.size() - 1) <= 0) {
        return 0;
    }
    // "size resident shared text lib data dt", in pages.
    char* end = nullptr;
    std::strtoull(text.data(), &end, 10);
    const auto pages = std::strtoull(end, nullptr, 10);
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::int64_t unusedResidentBytes() {
    const struct mallinfo2 heaps = mallinfo2();
    return static_cast<std::int64_t>(residentBytes()) -
           static_cast<std::int64_t>(heaps.uordblks + heaps.hblkhd);
}

} // namespace

HeapTrimPolicy::HeapTrimPolicy(std::size_t growth, int maxLooksSkipped)
    : growth_(static_cast<std::int64_t>(growth))
    , maxLooksSkipped_(std::max(maxLooksSkipped, 0)) {}

bool HeapTrimPolicy::look(std::int64_t slack) {
    if (lastTrimmed_ > 0) {
        // The look after a trim: was its memory taken back meanwhile? A burst of tunes that came
        // and went since looks the same, so what came back is not taken for in use: it goes back
        // at the next look the spacing allows. Taking back less than twice the growth costs a few
        // thousand page faults, less than keeping a burst's memory for minutes.
        const std::int64_t takenBack = slack - slackAfterTrim_;
        const bool wasted = takenBack * 2 >= lastTrimmed_ && takenBack >= 2 * growth_;
        looksSkippedAfterTrim_ = wasted ? std::min(looksSkippedAfterTrim_ * 2 + 1, maxLooksSkipped_) : 0;
        looksToSkip_ = looksSkippedAfterTrim_;
        lastTrimmed_ = 0;
    }
    // Freeing leaves the resident size as it was and lowers what is in use; trimming, and nothing
    // else, lowers the resident size alone. Re-using the freed memory or taking more leaves this
    // as it is.
    slackAfterTrim_ = std::min(slackAfterTrim_, slack);
    if (slack < slackAfterTrim_ + growth_) {
        return false;
    }
    if (looksToSkip_ > 0) {
        --looksToSkip_;
        return false;
    }
    return true;
}

void HeapTrimPolicy::trimmed(std::int64_t before, std::int64_t after) {
    slackAfterTrim_ = after;
    lastTrimmed_ = std::max<std::int64_t>(before - after, 0);
}

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds interval, std::size_t growth)
    : interval_(interval)
    , policy_(growth, maxLooksSkipped)
    , thread_([this] { run(); }) {}

HeapTrimmer::~HeapTrimmer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void HeapTrimmer::run() {
    policy_.start(unusedResidentBytes());
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
        lock.unlock();
        trimIfGrown();
        lock.lock();
    }
}

void HeapTrimmer::trimIfGrown() {
    const std::int64_t slack = unusedResidentBytes();
    if (!policy_.look(slack)) {
        return;
    }
    malloc_trim(keptAtTop);
    const std::int64_t after = unusedResidentBytes();
    policy_.trimmed(slack, after);
    logger(logCategory::app)
        ->debug("Gave {} MiB of freed heap memory back to the system",
                std::max<std::int64_t>(slack - after, 0) / (1024 * 1024));
}

} // namespace ondaro
