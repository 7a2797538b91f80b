#include "core/tuner/TunerHTTPServer.h"

#include "core/common/Log.h"
#include "core/database/DatabaseManager.h"
#include "core/library/BookmarkStore.h"
#include "core/tuner/TunerService.h"
#include "core/tuner/TunerSlotManager.h"
#include "tests/support/HTTPClient.h"
#include "tests/support/StarvedOfDescriptors.h"
#include "tests/support/TempDir.h"

#include <poll.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

using namespace ondaro;
using namespace std::chrono_literals;

namespace {

// The head of the next answer on `fd` (an answer without a body), or empty when none comes in time.
// Opens no descriptor, so that it may run while the process is starved of them.
std::string answerHead(int fd, std::chrono::milliseconds limit) {
    std::string head;
    std::array<char, 1> byte{};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1 ||
            recv(fd, byte.data(), byte.size(), 0) != 1) {
            return {};
        }
        head += byte[0];
    }
    return head;
}

} // namespace

// While no descriptor is free every tune is refused (806), and the log says so at once, then once a
// minute with the count: one line, not one a tune.
TEST(TunerHTTPServer, TunesRefusedForWantOfDescriptorsAreLoggedOnceWithACount) {
    ondaro::testing::TempDir dir;
    DatabaseManager manager = DatabaseManager::inMemory();
    auto service = std::make_shared<TunerService>(
        manager.dbQueue(), std::make_shared<BookmarkStore>(), std::make_shared<TunerSlotManager>(2),
        dir / "Logos", dir / "Artwork", nullptr, [] { return AppSettings{}; },
        [] { return std::optional<std::filesystem::path>{}; }, [] { return std::optional<std::string>{}; });
    TunerHTTPServer server(service, "127.0.0.1");
    server.start(0);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
    const auto log = logger(logCategory::http);
    log->sinks().push_back(sink);

    // One kept-alive connection, accepted and served before the descriptors run out.
    const int client = ondaro::testing::connectedSocket(server.port());
    ASSERT_GE(client, 0);
    const std::string discover = "GET /discover.json HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(send(client, discover.data(), discover.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(discover.size()));
    pollfd answered{client, POLLIN, 0};
    ASSERT_EQ(poll(&answered, 1, 10000), 1);
    std::array<char, 4096> dropped{};
    ASSERT_GT(recv(client, dropped.data(), dropped.size(), 0), 0);

    constexpr int tunes = 5;
    std::vector<std::string> heads;
    {
        ondaro::testing::StarvedOfDescriptors starved(2);
        const std::string tune = "GET /auto/v100 HTTP/1.1\r\nHost: t\r\n\r\n";
        for (int i = 0; i < tunes; ++i) {
            if (send(client, tune.data(), tune.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(tune.size())) {
                break;
            }
            heads.push_back(answerHead(client, 10s));
        }
    }
    close(client);
    std::erase(log->sinks(), sink);
    server.stop();

    ASSERT_EQ(heads.size(), static_cast<std::size_t>(tunes));
    for (const std::string& head : heads) {
        EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
        EXPECT_NE(head.find("X-HDHomeRun-Error: 806 Tune Failed"), std::string::npos) << head;
    }
    const auto lines = sink->last_formatted();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("Tune failed for 100: no file descriptor is free") !=
                                       std::string::npos;
                            }),
              1);
}
