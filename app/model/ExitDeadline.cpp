#include "app/model/ExitDeadline.h"

#include "core/common/Log.h"
#include "core/common/Subprocess.h"

#include <cstdlib>

namespace ondaro {

ExitDeadline::~ExitDeadline() {
    {
        std::lock_guard guard(state_->lock);
        state_->done = true;
    }
    state_->disarmed.notify_all();
    if (countdown_.joinable()) {
        countdown_.join();
    }
}

void ExitDeadline::arm(std::chrono::milliseconds limit, int status, std::string step) {
    if (countdown_.joinable()) {
        return;
    }
    {
        std::lock_guard guard(state_->lock);
        state_->step = std::move(step);
    }
    countdown_ = std::thread([state = state_, limit, status] {
        std::unique_lock guard(state->lock);
        if (state->disarmed.wait_for(guard, limit, [&] { return state->done; })) {
            return;
        }
        const auto log = logger(logCategory::app);
        log->error("The stop is still {} after {} s; ending the process", state->step,
                   std::chrono::duration<double>(limit).count());
        log->flush();
        // No child (an ffprobe stuck reading a file that does not answer) outlives the process.
        ChildProcesses::killAll();
        // Whatever is stuck stays so: no destructor, no handler at exit, may wait for it.
        std::_Exit(status);
    });
}

void ExitDeadline::step(std::string step) {
    std::lock_guard guard(state_->lock);
    state_->step = std::move(step);
}

} // namespace ondaro
