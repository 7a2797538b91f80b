/*
 * Finds free descriptors for openings by asking registered givers to close some of theirs. A
 * failed opening goes through madeRoomAfter, which calls make, and make walks the givers in the
 * order they were added until enough came back. The list of givers has one lock, and each slot has
 * another that is held while its giver runs, so the two are not held together. A count per thread
 * records the openings that gave up.
 */
#include "core/common/DescriptorRoom.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <vector>

namespace ondaro {

struct DescriptorRoom::Registration::Slot {
    explicit Slot(Giver giver)
        : giver(std::move(giver)) {}
    std::mutex calling; // held across a call, so that letting go waits for it
    Giver giver;
    bool gone = false;
};

namespace {

struct Givers {
    std::mutex mutex;
    std::vector<std::shared_ptr<DescriptorRoom::Registration::Slot>> slots;
};

Givers& givers() {
    static Givers instance;
    return instance;
}

thread_local std::uint64_t shortagesOfThisThread = 0;

} // namespace

bool isDescriptorShortage(int error) noexcept {
    return error == EMFILE || error == ENFILE;
}

DescriptorRoom::Registration::~Registration() {
    release();
}

DescriptorRoom::Registration& DescriptorRoom::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

// Taking the slot off the list keeps later rounds from finding it; a round that copied the list
// before sees `gone` and skips it. A giver must not let go of its own registration while it is
// being called, as this would wait for the very call it is in.
void DescriptorRoom::Registration::release() {
    if (!slot_) {
        return;
    }
    {
        auto& all = givers();
        std::lock_guard lock(all.mutex);
        std::erase(all.slots, slot_);
    }
    // The slot outlives the lock on its own mutex.
    const std::shared_ptr<Slot> slot = std::move(slot_);
    std::lock_guard lock(slot->calling);
    slot->gone = true;
}

DescriptorRoom::Registration DescriptorRoom::add(Giver giver) {
    auto slot = std::make_shared<Registration::Slot>(std::move(giver));
    auto& all = givers();
    std::lock_guard lock(all.mutex);
    all.slots.push_back(slot);
    return Registration(std::move(slot));
}

std::size_t DescriptorRoom::make(std::size_t wanted) {
    std::vector<std::shared_ptr<Registration::Slot>> slots;
    {
        auto& all = givers();
        std::lock_guard lock(all.mutex);
        // Copied, so that givers run without the list's lock and others can be added or let go of
        // meanwhile.
        slots = all.slots;
    }
    std::size_t given = 0;
    for (const auto& slot : slots) {
        if (given >= wanted) {
            break;
        }
        std::lock_guard lock(slot->calling);
        if (!slot->gone) {
            // Each giver is asked for the rest only: of 8 wanted, if the first gives 5, the next
            // is asked for 3. A giver may return more than that, which ends the round.
            given += slot->giver(wanted - given);
        }
    }
    return given;
}

bool DescriptorRoom::madeRoomAfter(int error, int& retries) {
    if (!isDescriptorShortage(error)) {
        return false;
    }
    bool made = false;
    if (retries < maxRetries) {
        ++retries;
        made = make(batch) > 0;
    }
    if (!made) {
        ++shortagesOfThisThread;
    }
    // The giver's own calls may have changed errno, and the caller reports the opening's error
    // from it.
    errno = error;
    return made;
}

std::uint64_t DescriptorRoom::shortagesOnThisThread() noexcept {
    return shortagesOfThisThread;
}

int DescriptorRoom::openFile(const char* path, int flags) {
    int retries = 0;
    int fd = -1;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && madeRoomAfter(errno, retries));
    return fd;
}

bool DescriptorRoom::available(std::size_t count) {
    for (int retries = 0;; ++retries) {
        const std::size_t free = freeCount(count);
        if (free >= count) {
            return true;
        }
        // Asks for a batch at least: with 20 needed and 18 free it asks for 8, with 5 free for 15.
        // A round that yields nothing ends the search.
        if (retries >= maxRetries || make(std::max(batch, count - free)) == 0) {
            return false;
        }
    }
}

std::size_t DescriptorRoom::freeCount(std::size_t enough) {
    rlimit limit{};
    if (enough == 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return enough;
    }
    // poll() tells a descriptor that is not open (POLLNVAL) without touching any that is. They
    // are handed out lowest first, so the free ones gather at the top: count from there down, a
    // window at a time, until enough are found.
    std::array<pollfd, 256> window{};
    std::size_t found = 0;
    // Descriptors are ints, so nothing above the largest int is looked at.
    rlim_t end = std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max());
    while (end > 0 && found < enough) {
        const rlim_t begin = end > window.size() ? end - window.size() : 0;
        const auto size = static_cast<nfds_t>(end - begin);
        for (nfds_t i = 0; i < size; ++i) {
            window[i] = pollfd{static_cast<int>(begin + i), 0, 0};
        }
        if (::poll(window.data(), size, 0) < 0) {
            if (errno == EINTR) {
                // `end` has not moved, so the same window is asked again.
                continue;
            }
            return enough;
        }
        for (nfds_t i = 0; i < size; ++i) {
            found += (window[i].revents & POLLNVAL) != 0 ? 1 : 0;
        }
        end = begin;
    }
    // A window is counted whole, so `found` may have passed `enough`.
    return std::min(found, enough);
}

} // namespace ondaro
