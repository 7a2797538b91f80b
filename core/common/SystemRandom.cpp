/*
 * Draws 64-bit values straight from the kernel, with no seed or state kept between calls, and
 * shapes them into ranges or signed integers.
 */
#include "core/common/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace ondaro {

SystemRandom::result_type SystemRandom::operator()() {
    result_type value = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until all
    // eight are filled.
    while (filled < sizeof value) {
        const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("the system's random source failed");
        }
        filled += static_cast<std::size_t>(got);
    }
    return value;
}

// Needs low <= high, as the distribution requires.
std::uint64_t randomInRange(std::uint64_t low, std::uint64_t high) {
    SystemRandom random;
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
}

std::int64_t randomInt64() {
    SystemRandom random;
    return static_cast<std::int64_t>(random());
}

} // namespace ondaro
