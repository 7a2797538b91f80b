#include "app/model/HeadlessRun.h"
#include "app/model/LaunchArguments.h"
#ifdef ONDARO_WITH_GUI
#include "app/shell/LaunchMode.h"
#include "app/shell/ShellApplication.h"
#endif

extern "C" {
#include <libavutil/log.h>
}

#include <malloc.h>

#include <iostream>

namespace {

constexpr int maxMallocArenas = 8;
// Freed memory a heap keeps for the next allocations rather than giving back to the system, and
// the size from which a buffer gets pages of its own.
constexpr int mallocTrimThreshold = 4 * 1024 * 1024;
constexpr int mallocMapThreshold = 2 * 1024 * 1024;

} // namespace

int main(int argc, char** argv) {
    const auto args = ondaro::parseLaunchArguments(argc, argv);
    if (!args) {
        return 2;
    }
    if (args->help) {
        std::cout << ondaro::launchUsage;
        return 0;
    }
    // The codec libraries report every closed encoder on standard error; keep only their errors.
    av_log_set_level(AV_LOG_ERROR);
    // glibc gives threads heaps of their own, up to eight per core: the hundreds of stream threads
    // of a busy tuner then spread their buffers over dozens of heaps, each holding pages another
    // could reuse. A few heaps keep that memory shared at little cost in contention.
    mallopt(M_ARENA_MAX, maxMallocArenas);
    // A relay hands every viewer its blocks at once and they are freed together after the writes:
    // with glibc's first limits (128 KiB) each such burst shrank the heap and the next one faulted
    // its pages back in, hundreds of times a second. Fixed limits also stop glibc from raising
    // them on its own, so the map threshold is set with them.
    mallopt(M_MMAP_THRESHOLD, mallocMapThreshold);
    mallopt(M_TRIM_THRESHOLD, mallocTrimThreshold);
#ifdef ONDARO_WITH_GUI
    // Checked before any Qt object exists: QApplication aborts when no display can be opened.
    if (!ondaro::runsHeadless(args->headless, ondaro::currentDisplayEnvironment())) {
        return ondaro::runWindowed(argc, argv, args->options);
    }
#endif
    return ondaro::runHeadless(args->options);
}
