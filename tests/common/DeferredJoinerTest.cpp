#include "core/common/DeferredJoiner.h"

#include "core/common/Log.h"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace ondaro {
namespace {

using namespace std::chrono_literals;

// A thread that ends once it is let go of, or after `endsAfter` by itself.
struct Worker {
    explicit Worker(std::optional<std::chrono::milliseconds> endsAfter = std::nullopt)
        : thread([release = release, ended = ended, endsAfter] {
            auto released = release->get_future();
            if (endsAfter) {
                released.wait_for(*endsAfter);
            } else {
                released.wait();
            }
            *ended = true;
        }) {}

    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
};

TEST(DeferredJoiner, AdoptingNeverWaitsAndIdleMeansJoined) {
    DeferredJoiner joiner;
    Worker worker;
    const auto ended = worker.ended;
    const auto before = std::chrono::steady_clock::now();
    joiner.adopt(std::move(worker.thread));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "adopt waited for the thread";
    EXPECT_FALSE(*ended);
    worker.release->set_value();
    joiner.waitUntilIdle();
    EXPECT_TRUE(*ended);
}

// A bounded joiner's end joins the threads that end within its bound, as any joiner's does, and
// leaves one that is stuck past it to the process, saying so, rather than wait for it without end.
TEST(DeferredJoiner, ABoundedEndJoinsWhatEndsInTimeAndLeavesWhatIsStuck) {
    struct Case {
        std::string what;
        std::optional<std::chrono::milliseconds> endsAfter; // none: stuck until let go of
        bool joined;
    };
    for (const Case& c :
         {Case{"a thread that ends in time", 50ms, true}, Case{"a stuck thread", std::nullopt, false}}) {
        const auto log = logger(logCategory::app);
        const auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        log->sinks().push_back(sink);
        Worker worker(c.endsAfter);
        const auto release = worker.release;
        const auto ended = worker.ended;
        auto joiner = std::make_unique<DeferredJoiner>(DeferredJoiner::ExitBound{300ms, "test thread(s)"});
        joiner->adopt(std::move(worker.thread));

        // Ended on a thread of its own, so that a joiner that waits without end fails the test
        // rather than hangs it: the stuck thread is let go of once the time is up.
        std::promise<void> gone;
        auto destroyed = gone.get_future();
        std::thread ending([&] {
            joiner.reset();
            gone.set_value();
        });
        const bool prompt = destroyed.wait_for(10s) == std::future_status::ready;
        const bool endedBeforeTheJoiner = *ended;
        if (!c.endsAfter) {
            release->set_value();
        }
        ending.join();
        std::erase(log->sinks(), sink);

        EXPECT_TRUE(prompt) << c.what << ": the joiner's end waited past its bound";
        EXPECT_EQ(endedBeforeTheJoiner, c.joined) << c.what;
        const auto lines = sink->last_formatted();
        const bool warned = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("1 test thread(s) did not end within 300 ms") != std::string::npos;
        });
        EXPECT_EQ(warned, !c.joined) << c.what;
    }
}

} // namespace
} // namespace ondaro
