#pragma once

#include "app/model/AppModel.h"

namespace ondaro {

// The window run: one QApplication, the app model on the GUI thread, the main window, the tray
// icon with its panel and the settings window. Needs a display (see runsHeadless). Quitting, by
// the tray, the last window or SIGINT/SIGTERM, stops the tuner server (its threads joined and its
// ffmpeg children reaped) before any object is destroyed. Returns the process's exit status.
int runWindowed(int& argc, char** argv, const AppModelOptions& options);

} // namespace ondaro
