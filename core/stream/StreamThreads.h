#pragma once

#include <chrono>
#include <thread>

namespace ondaro {

// The threads of streams whose owners let go of them without waiting for them: a body's pump, once
// the body is gone, and a source an engine was making ahead. They are joined off the thread that
// let go of them (a network thread must never wait), and at the end of a run, inside its exit
// bound, those still running are waited for a moment and then left to end with the process.
class StreamThreads {
public:
    // How long the end of a run waits for them: each has been told to stop, and one still running
    // by then is stuck in a call that nothing wakes.
    static constexpr std::chrono::milliseconds exitLimit{2000};

    // Never blocks on `thread`, which must have been told to stop or be ending by itself.
    static void adopt(std::thread thread);
    // Returns once every thread handed over so far has been joined. For tests; never from a
    // network thread.
    static void waitUntilIdle();
    // The end of a run: waits up to `exitLimit` for them, then leaves those still running to end
    // with the process, with a warning. Threads handed over later are joined as before.
    static void finish();
};

} // namespace ondaro
