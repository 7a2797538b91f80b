// The tuner's fixed documents through its real HTTP front on loopback, one keep-alive client asking
// again and again: the wall time of one answer and the heap allocations it costs (the client
// allocates nothing), for discover.json and for lineup.json and playlist.m3u of 500 stations in a
// real database file, each answered at once by a network thread from what is kept ready; and the
// same lineup text handed over the way a route without a quick handler answers, through the worker
// pool and copied into its response, for comparison.

#include "AllocationCounter.h"
#include "core/database/DatabaseManager.h"
#include "core/library/BookmarkStore.h"
#include "core/tuner/HTTPServer.h"
#include "core/tuner/TunerHTTPServer.h"
#include "core/tuner/TunerService.h"
#include "core/tuner/TunerSlotManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace ondaro;
using namespace std::chrono_literals;

namespace {

constexpr int stationCount = 500;

struct Tuner {
    Tuner() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        manager = std::make_unique<DatabaseManager>(dir / "db.sqlite");
        manager->dbQueue()->write([](Connection& db) {
            db.execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(stationCount) +
                ") INSERT INTO station (guideNumber, name, shuffleSeed, anchorDate) SELECT CAST(99 + i "
                "AS TEXT), 'Station ' || i, i, '2026-01-01 00:00:00.000' FROM n");
        });
        service = std::make_shared<TunerService>(
            manager->dbQueue(), std::make_shared<BookmarkStore>(), std::make_shared<TunerSlotManager>(4),
            dir / "Logos", dir / "Artwork", nullptr, [] { return AppSettings{}; },
            [] { return std::nullopt; });
        front = std::make_unique<TunerHTTPServer>(service, "127.0.0.1");
        front->start(0);
        // The same text through the worker pool, copied as a handler without a quick answer does.
        pooled.addRoute("GET", "/lineup.json", [this](const HTTPRequest&) {
            HTTPResponse response;
            response.headers.emplace_back("Content-Type", "application/json");
            response.body = service->lineupJSON();
            return response;
        });
        pooled.start();
        pooled.waitUntilListening(5s);
    }
    ~Tuner() {
        pooled.stop(0ms);
        front.reset();
        service.reset();
        manager.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    std::filesystem::path dir;
    std::unique_ptr<DatabaseManager> manager;
    std::shared_ptr<TunerService> service;
    std::unique_ptr<TunerHTTPServer> front;
    HTTPServer pooled{"127.0.0.1", 0, 10s};
};

// A keep-alive connection that reads each answer whole into a buffer of its own.
class Client {
public:
    explicit Client(std::uint16_t port)
        : buffer_(4 << 20) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The body's size, or -1 when the answer did not come whole.
    long get(std::string_view request) {
        if (!connected_ ||
            ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<long>(request.size())) {
            return -1;
        }
        std::size_t filled = 0;
        std::size_t headerEnd = std::string_view::npos;
        std::size_t length = 0;
        for (;;) {
            const auto n = ::recv(fd_, buffer_.data() + filled, buffer_.size() - filled, 0);
            if (n <= 0) {
                return -1;
            }
            filled += static_cast<std::size_t>(n);
            const std::string_view seen(buffer_.data(), filled);
            if (headerEnd == std::string_view::npos) {
                headerEnd = seen.find("\r\n\r\n");
                if (headerEnd == std::string_view::npos) {
                    continue;
                }
                constexpr std::string_view field = "Content-Length: ";
                const auto at = seen.find(field);
                if (at == std::string_view::npos || at > headerEnd) {
                    return -1;
                }
                const char* start = seen.data() + at + field.size();
                std::from_chars(start, seen.data() + headerEnd, length);
                headerEnd += 4;
            }
            if (filled >= headerEnd + length) {
                return filled == headerEnd + length ? static_cast<long>(length) : -1;
            }
            if (filled == buffer_.size()) {
                return -1;
            }
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::vector<char> buffer_;
};

void answer(benchmark::State& state, std::uint16_t port, std::string_view target) {
    Client client(port);
    const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (client.get(request) < 0) { // builds what is kept ready
        state.SkipWithError("no answer");
        return;
    }
    const auto allocationsBefore = bench::allocations.load();
    long bytes = 0;
    for (auto _ : state) {
        const long size = client.get(request);
        if (size < 0) {
            state.SkipWithError("no whole answer");
            return;
        }
        bytes += size;
    }
    state.SetBytesProcessed(bytes);
    state.counters["allocations/answer"] =
        static_cast<double>(bench::allocations.load() - allocationsBefore) /
        static_cast<double>(state.iterations());
}

Tuner& tuner() {
    static Tuner instance;
    return instance;
}

void BM_DiscoverJSON(benchmark::State& state) {
    answer(state, tuner().front->port(), "/discover.json");
}
BENCHMARK(BM_DiscoverJSON)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LineupJSON(benchmark::State& state) {
    answer(state, tuner().front->port(), "/lineup.json");
}
BENCHMARK(BM_LineupJSON)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlaylistM3U(benchmark::State& state) {
    answer(state, tuner().front->port(), "/playlist.m3u");
}
BENCHMARK(BM_PlaylistM3U)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LineupJSONThroughTheWorkerPool(benchmark::State& state) {
    answer(state, tuner().pooled.port(), "/lineup.json");
}
BENCHMARK(BM_LineupJSONThroughTheWorkerPool)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
