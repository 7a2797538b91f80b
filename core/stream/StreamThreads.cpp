#include "core/stream/StreamThreads.h"

#include "core/common/DeferredJoiner.h"

#include <memory>
#include <mutex>

namespace ondaro {

namespace {

struct Threads {
    std::mutex lock;
    std::shared_ptr<DeferredJoiner> joiner;

    std::shared_ptr<DeferredJoiner> current() {
        std::lock_guard guard(lock);
        if (!joiner) {
            joiner = std::make_shared<DeferredJoiner>(
                DeferredJoiner::ExitBound{StreamThreads::exitLimit, "stream thread(s)"});
        }
        return joiner;
    }
};

// Never destroyed: the process's own exit waits for nothing; the run's end does, in finish().
Threads& threads() {
    static auto* instance = new Threads;
    return *instance;
}

} // namespace

void StreamThreads::adopt(std::thread thread) {
    threads().current()->adopt(std::move(thread));
}

void StreamThreads::waitUntilIdle() {
    threads().current()->waitUntilIdle();
}

void StreamThreads::finish() {
    std::shared_ptr<DeferredJoiner> ending;
    {
        auto& all = threads();
        std::lock_guard guard(all.lock);
        ending = std::move(all.joiner);
    }
    // Its bounded end, unless a body being let go of on another thread still holds it.
    ending.reset();
}

} // namespace ondaro
