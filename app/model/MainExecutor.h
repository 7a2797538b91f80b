#pragma once

#include <functional>

namespace ondaro {

// The app model's one thread: everything that touches the model runs as a job posted here, one
// at a time, in order. The headless run drives it with an event loop on the main thread; a
// window front end drives it with its GUI thread.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    // Runs `job` later on the main thread; callable from any thread.
    virtual void post(std::function<void()> job) = 0;
};

} // namespace ondaro
