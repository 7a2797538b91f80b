#pragma once

// Counts heap allocations by replacing the global operator new; included by exactly one source
// of a benchmark executable, which reads `allocations` around its timed loop.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ondaro::bench {
inline std::atomic<std::uint64_t> allocations{0};
} // namespace ondaro::bench

// Not inlined: where gcc sees malloc behind new and free behind delete it takes a matched pair
// for a mismatched one.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ondaro::bench::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
