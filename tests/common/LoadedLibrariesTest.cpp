#include "core/common/LoadedLibraries.h"

#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define ONDARO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ONDARO_LEAK_CHECKED 1
#endif
#endif
#ifdef ONDARO_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace ondaro {
namespace {

bool loaded(const char* path) {
    void* handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// A library loaded after the snapshot allocates into a global and is closed, as a display's OpenGL
// driver is when the display closes: kept loaded, its memory stays reachable. One loaded before
// the snapshot is left alone and unloads as usual.
TEST(LoadedLibraries, KeepsTheLibrariesLoadedSinceAndLeavesTheOthersAlone) {
    void* earlier = dlopen(ONDARO_HELD_MEMORY_EARLIER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(earlier, nullptr) << dlerror();
    const LoadedLibraries before;

    void* later = dlopen(ONDARO_HELD_MEMORY_LATER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(later, nullptr) << dlerror();
    auto* hold = reinterpret_cast<void (*)()>(dlsym(later, "holdMemory"));
    ASSERT_NE(hold, nullptr) << dlerror();
    hold();

    EXPECT_THAT(before.keepThoseLoadedSince(), ::testing::ElementsAre(ONDARO_HELD_MEMORY_LATER));
    dlclose(earlier);
    dlclose(later);
    EXPECT_FALSE(loaded(ONDARO_HELD_MEMORY_EARLIER)) << "a library loaded before is unloaded as usual";
    EXPECT_TRUE(loaded(ONDARO_HELD_MEMORY_LATER)) << "the library loaded since stays loaded";
#ifdef ONDARO_LEAK_CHECKED
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "what the library holds is still reachable";
#endif
}

} // namespace
} // namespace ondaro
