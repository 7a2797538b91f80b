#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

namespace ondaro::testing {

// Every descriptor this process may open taken but `spare`, under a soft limit lowered to a few
// more than were open, until the object goes. Nothing that may need a descriptor of its own (a
// test's assertion, a sanitizer's check of a type it has not met yet) should run meanwhile:
// results are kept and looked at afterwards.
class StarvedOfDescriptors {
public:
    explicit StarvedOfDescriptors(std::size_t spare = 0) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const auto open = static_cast<rlim_t>(std::distance(
            std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
        rlimit lowered = saved_;
        lowered.rlim_cur = open + 16 + spare;
        setrlimit(RLIMIT_NOFILE, &lowered);
        leaveFree(spare);
    }
    ~StarvedOfDescriptors() {
        giveBack(held.size());
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    StarvedOfDescriptors(const StarvedOfDescriptors&) = delete;
    StarvedOfDescriptors& operator=(const StarvedOfDescriptors&) = delete;

    // Closes up to `count` of the held descriptors; how many.
    std::size_t giveBack(std::size_t count) {
        std::size_t given = 0;
        for (; given < count && !held.empty(); ++given) {
            ::close(held.back());
            held.pop_back();
        }
        return given;
    }

    // Takes or gives back what leaves `spare` free, without taking them all first: a thread that
    // opens one meanwhile (a sanitizer's pipe) still finds it.
    void leaveFree(std::size_t spare) {
        const std::size_t free = freeCount();
        if (free > spare) {
            for (std::size_t i = spare; i < free; ++i) {
                const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    break;
                }
                held.push_back(fd);
            }
        } else {
            giveBack(spare - free);
        }
    }

    // Takes every descriptor that is free again.
    void takeFree() {
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            held.push_back(fd);
        }
    }

    // The threads this process runs now.
    static std::size_t threadCount() {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                      std::filesystem::directory_iterator()));
    }

    // Waits, for a while at most, until no more than `count` threads run. Threads left behind by
    // what ran before (a file's detached I/O thread on its way out) may still hold a descriptor
    // for a moment, a sanitizer's pipe: counted as taken, it would be one more free afterwards.
    static void settleThreads(std::size_t count) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (threadCount() > count && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::vector<int> held;

private:
    // The descriptors below the soft limit that are not open, told by poll() without opening one.
    static std::size_t freeCount() {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        std::vector<pollfd> all(limit.rlim_cur);
        for (std::size_t fd = 0; fd < all.size(); ++fd) {
            all[fd] = pollfd{static_cast<int>(fd), 0, 0};
        }
        ::poll(all.data(), all.size(), 0);
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [](const pollfd& entry) { return (entry.revents & POLLNVAL) != 0; }));
    }

    rlimit saved_{};
};

} // namespace ondaro::testing
