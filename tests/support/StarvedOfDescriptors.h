#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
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
        takeFree();
        giveBack(spare);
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

    // Takes every descriptor that is free again.
    void takeFree() {
        for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
             fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
            held.push_back(fd);
        }
    }

    std::vector<int> held;

private:
    rlimit saved_{};
};

} // namespace ondaro::testing
