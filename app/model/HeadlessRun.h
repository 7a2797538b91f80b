#pragma once

#include "app/model/AppModel.h"

namespace ondaro {

// Serves with no window: the main thread's event loop is the app model's executor, and SIGINT or
// SIGTERM stops the tuner server before the model is destroyed, within ExitDeadline's bound, which
// also holds the wait for the streams' threads and the end of every child.
// Returns the process's exit status: 1 when the database cannot be opened or the tuner cannot
// listen.
int runHeadless(const AppModelOptions& options);

} // namespace ondaro
