#pragma once

#include <cstdint>
#include <limits>

namespace ondaro {

// A uniform random bit generator over the kernel's random source (getrandom).
class SystemRandom {
public:
    using result_type = std::uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()();
};

// An unbiased draw from [low, high].
std::uint64_t randomInRange(std::uint64_t low, std::uint64_t high);
std::int64_t randomInt64();

} // namespace ondaro
