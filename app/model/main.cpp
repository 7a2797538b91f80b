#include "app/model/AppModel.h"
#include "core/common/Log.h"
#include "core/database/SettingsStore.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;

constexpr std::string_view usage = "usage: ondaro [--headless] [--data-dir DIR] [--port N]\n";

// $XDG_DATA_HOME/Ondaro, else ~/.local/share/Ondaro.
std::filesystem::path defaultDataFolder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        return std::filesystem::path(xdg) / "Ondaro";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : ".") / ".local/share/Ondaro";
}

// The main thread's event loop as the app model's executor.
class EventLoopExecutor final : public ondaro::MainExecutor {
public:
    explicit EventLoopExecutor(asio::io_context& io)
        : io_(io) {}
    void post(std::function<void()> job) override { asio::post(io_, std::move(job)); }

private:
    asio::io_context& io_;
};

struct Arguments {
    ondaro::AppModelOptions options;
    bool help = false;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments args;
    std::optional<std::filesystem::path> dataFolder;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--headless") {
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            args.help = true;
            continue;
        }
        if (arg == "--data-dir" && i + 1 < argc) {
            dataFolder = argv[++i];
            continue;
        }
        if (arg == "--port" && i + 1 < argc) {
            const auto port = ondaro::settingText::decimal(argv[++i]);
            if (!port || *port < 1 || *port > 65535) {
                std::cerr << "ondaro: --port takes a number from 1 to 65535\n";
                return std::nullopt;
            }
            args.options.portOverride = static_cast<std::uint16_t>(*port);
            continue;
        }
        std::cerr << "ondaro: unknown argument \"" << arg << "\"\n" << usage;
        return std::nullopt;
    }
    args.options.dataFolder = dataFolder.value_or(defaultDataFolder());
    return args;
}

} // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) {
        return 2;
    }
    if (args->help) {
        std::cout << usage;
        return 0;
    }
    auto log = ondaro::logger(ondaro::logCategory::app);
    // The codec libraries report every closed encoder on standard error; keep only their errors.
    av_log_set_level(AV_LOG_ERROR);
    // There is no window front end yet, so every run is headless.
    log->info("Starting headless with the data folder {}", args->options.dataFolder.string());

    asio::io_context io;
    EventLoopExecutor executor(io);
    int status = 0;
    {
        ondaro::AppModel model(executor, args->options);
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
        ondaro::ActivityLog::shared().observedEntries().observe([&](const auto& entries) {
            if (!entries.empty()) {
                log->info("[{}] {}", ondaro::ActivityLog::rawValue(entries.front().kind),
                          entries.front().message);
            }
        });

        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& error, int signal) {
            if (error) {
                return;
            }
            log->info("Received signal {}; stopping", signal);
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
    }
    log->info("Stopped");
    return status;
}
