#include "app/model/HeadlessRun.h"
#include "app/model/LaunchArguments.h"
#include "core/common/DescriptorLimit.h"
#include "core/common/Log.h"
#include "core/common/ProcessHeap.h"
#include "core/media/LibavLog.h"
#ifdef ONDARO_WITH_GUI
#include "app/shell/LaunchMode.h"
#include "app/shell/ShellApplication.h"
#endif

extern "C" {
#include <libavutil/log.h>
}

#include <iostream>

int main(int argc, char** argv) {
    const auto args = ondaro::parseLaunchArguments(argc, argv);
    if (!args) {
        return 2;
    }
    if (args->help) {
        std::cout << ondaro::launchHelp;
        return 0;
    }
    ondaro::configureLogLevels(args->logLevel);
    // The codec libraries report every closed encoder; keep only their errors, and those in the log.
    av_log_set_level(AV_LOG_ERROR);
    ondaro::installLibavLogRouting();
    ondaro::limitProcessHeap();
    const auto descriptors = ondaro::raiseDescriptorLimit();
    if (descriptors.failure) {
        ondaro::logger(ondaro::logCategory::app)
            ->warn("Could not raise the open file limit from {}: {}", descriptors.before,
                   *descriptors.failure);
    }
    const ondaro::HeapTrimmer heapTrimmer;
#ifdef ONDARO_WITH_GUI
    // Checked before any Qt object exists: QApplication aborts when no display can be opened.
    if (!ondaro::runsHeadless(args->headless, ondaro::currentDisplayEnvironment())) {
        return ondaro::runWindowed(argc, argv, args->options);
    }
#endif
    return ondaro::runHeadless(args->options);
}
