#pragma once

// Counts the heap allocations a stretch of code makes on its own thread, through the allocation
// hooks of the sanitizer runtime the tests run under (AddressSanitizer or ThreadSanitizer). Without
// such a runtime there is nothing to count with, and available() says so.

#include <cstddef>

extern "C" int
__sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                          void (*freeHook)(const volatile void*)) __attribute__((weak));

namespace ondaro::testing {

class HeapAllocations {
public:
    // Installs the hooks on first use.
    static bool available() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks != nullptr &&
                                      __sanitizer_install_malloc_and_free_hooks(&counted, &ignored) != 0;
        return installed;
    }

    // The allocations made on this thread while `work` runs; call only where available().
    template <typename Work>
    static std::size_t during(Work&& work) {
        std::size_t count = 0;
        counter() = &count;
        work();
        counter() = nullptr;
        return count;
    }

private:
    static std::size_t*& counter() {
        static thread_local std::size_t* current = nullptr;
        return current;
    }
    static void counted(const volatile void*, std::size_t) {
        if (std::size_t* count = counter()) {
            ++*count;
        }
    }
    static void ignored(const volatile void*) {}
};

} // namespace ondaro::testing
