#include "app/model/HeadlessRun.h"

#include "app/model/ExitDeadline.h"
#include "core/common/Log.h"
#include "core/common/Subprocess.h"
#include "core/stream/StreamThreads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

namespace ondaro {

namespace {

namespace asio = boost::asio;

// The main thread's event loop as the app model's executor.
class EventLoopExecutor final : public MainExecutor {
public:
    explicit EventLoopExecutor(asio::io_context& io)
        : io_(io) {}
    void post(std::function<void()> job) override { asio::post(io_, std::move(job)); }

private:
    asio::io_context& io_;
};

} // namespace

int runHeadless(const AppModelOptions& options) {
    auto log = logger(logCategory::app);
    log->info("Starting headless with the data folder {}", options.dataFolder.string());

    asio::io_context io;
    // The loop runs until a completion stops it: the stop's runs to its end on it (its steps are
    // posted from other threads), so that what follows io.run() comes after the tuner stopped.
    const auto running = asio::make_work_guard(io);
    EventLoopExecutor executor(io);
    int status = 0;
    // Outlives the model, whose end it bounds too.
    ExitDeadline deadline;
    {
        AppModel model(executor, options);
        if (model.isDegraded()) {
            log->error("{}", model.startupError.get().value_or("Could not start"));
            return 1;
        }
        model.startupError.observe([&](const std::optional<std::string>& error) {
            if (error) {
                log->error("{}", *error);
            }
        });
        model.discoveryStatus.observe([&](const std::string& text) { log->info("Discovery: {}", text); });
        ActivityLog::shared().observedEntries().observe([&](const auto& entries) {
            if (!entries.empty()) {
                log->info("[{}] {}", ActivityLog::rawValue(entries.front().kind), entries.front().message);
            }
        });

        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& error, int signal) {
            if (error) {
                return;
            }
            log->info("Received signal {}; stopping", signal);
            deadline.arm(ExitDeadline::defaultLimit, status, "stopping the tuner server");
            model.stopServer([&] { io.stop(); });
        });
        model.start([&] {
            if (!model.serverRunning.get()) {
                // Nothing to serve: a tuner that cannot listen is of no use headless.
                status = 1;
                signals.cancel();
                io.stop();
            }
        });
        io.run();
        // Inside the bound, before what they use goes: the streams' threads a stuck call holds
        // are left to the process.
        deadline.step("waiting for the streams' threads");
        StreamThreads::finish();
        deadline.step("closing the application");
    }
    // No child outlives the run.
    ChildProcesses::killAll();
    log->info("Stopped");
    return status;
}

} // namespace ondaro
