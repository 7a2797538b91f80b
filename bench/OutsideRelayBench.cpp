// Relaying an outside channel: how soon a tune's first bytes come from a provider on loopback, and
// what the process spends per viewer when one upstream feeds one or ten of them. The provider is
// our own HTTP server sending transport-stream-shaped blocks at 8 Mbit/s; the viewers read the
// tune's bodies directly, as the tuner's network threads would.
#include "core/database/DatabaseManager.h"
#include "core/sources/RemoteProxySource.h"
#include "core/stream/SessionToken.h"
#include "core/stream/StreamBodySequence.h"
#include "core/tuner/HTTPServer.h"
#include "core/tuner/TunerService.h"

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t blockBytes = 188 * 56; // about 10 KB
constexpr double bytesPerSecond = 1'000'000; // 8 Mbit/s

double processCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::unique_ptr<HTTPServer> startProvider() {
    auto server = std::make_unique<HTTPServer>("127.0.0.1", 0, std::chrono::milliseconds(10'000));
    server->addRoute("GET", "/live/*", [](const HTTPRequest&) {
        auto next = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
        StreamBodySequence body(
            [next]() -> std::optional<Chunk> {
                std::this_thread::sleep_until(*next);
                *next += std::chrono::microseconds(static_cast<long>(blockBytes / bytesPerSecond * 1e6));
                Chunk block(blockBytes, 0xFF);
                for (std::size_t i = 0; i < blockBytes; i += 188) {
                    block[i] = 0x47;
                }
                return block;
            },
            SessionToken::make([] {}));
        HTTPResponse response;
        response.headers.emplace_back("Content-Type", "video/mp2t");
        response.stream = std::move(body).makeHTTPBodyStream();
        return response;
    });
    server->start();
    server->waitUntilListening(5s);
    return server;
}

class Providers final : public RemoteSources {
public:
    explicit Providers(std::uint16_t port)
        : port_(port) {}
    // Every guide number is its own channel with its own feed.
    std::vector<RemoteChannelRecord> failoverChannels(const std::string& guideNumber) override {
        RemoteChannelRecord channel;
        channel.id = 1;
        channel.sourceId = 1;
        channel.guideNumber = guideNumber;
        channel.tvgId = "bench." + guideNumber;
        channel.name = "Bench " + guideNumber;
        channel.streamURL = "http://127.0.0.1:" + std::to_string(port_) + "/live/" + guideNumber + ".ts";
        return {channel};
    }
    void refreshGuideIfStale(std::int64_t, double) override {}
    std::shared_ptr<const RemoteGuideSplicer::Parsed> parsedGuide(std::int64_t) override { return nullptr; }

private:
    std::uint16_t port_;
};

struct Bench {
    Bench() {
        AppSettings settings;
        settings.tunerCount = 64;
        service = std::make_unique<TunerService>(
            manager.dbQueue(), std::make_shared<BookmarkStore>(), std::make_shared<TunerSlotManager>(64),
            "/nonexistent", std::nullopt, std::make_shared<Providers>(provider->port()),
            [settings] { return settings; }, [] { return std::nullopt; },
            [] { return std::string("127.0.0.1"); });
    }

    std::unique_ptr<HTTPServer> provider = startProvider();
    DatabaseManager manager = DatabaseManager::inMemory();
    std::unique_ptr<TunerService> service;
};

// Reads a body until `stop`, counting bytes.
void drain(HTTPBodyStream& body, const std::atomic<bool>& stop, std::atomic<std::size_t>& bytes) {
    while (!stop) {
        std::promise<HTTPBodyStream::Block> promise;
        body.read(1 << 20, [&](HTTPBodyStream::Block block) { promise.set_value(std::move(block)); });
        auto block = promise.get_future().get();
        if (!block) {
            return;
        }
        bytes += block->size();
    }
}

void BM_TuneToFirstByte(benchmark::State& state) {
    Bench bench;
    int channel = 1000;
    for (auto _ : state) {
        auto result = bench.service->openStream(std::to_string(channel++), "127.0.0.1");
        auto body = result.takeBody();
        if (!body) {
            state.SkipWithError(result.reason().c_str());
            return;
        }
        std::promise<HTTPBodyStream::Block> promise;
        body->read(1 << 20, [&](HTTPBodyStream::Block block) { promise.set_value(std::move(block)); });
        benchmark::DoNotOptimize(promise.get_future().get());
    }
}
BENCHMARK(BM_TuneToFirstByte)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Process CPU over 5 s of relaying: 0 viewers reads the provider through one relay alone (the
// provider's own share), 1 and 10 go through the tuner and the shared hub.
void BM_RelayCPU(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    Bench bench;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> bytes{0};
        std::vector<std::thread> readers;
        std::vector<std::unique_ptr<HTTPBodyStream>> bodies;
        std::unique_ptr<RemoteProxySource> direct;
        if (viewers == 0) {
            direct = std::make_unique<RemoteProxySource>(
                "http://127.0.0.1:" + std::to_string(bench.provider->port()) + "/live/direct.ts");
            readers.emplace_back([&] {
                while (!stop) {
                    auto chunk = direct->nextChunk();
                    if (!chunk) {
                        return;
                    }
                    bytes += chunk->size();
                }
            });
        }
        for (int i = 0; i < viewers; ++i) {
            auto result = bench.service->openStream("1000", "127.0.0.1");
            bodies.push_back(result.takeBody());
            if (!bodies.back()) {
                state.SkipWithError(result.reason().c_str());
                return;
            }
        }
        for (auto& body : bodies) {
            readers.emplace_back([&, raw = body.get()] { drain(*raw, stop, bytes); });
        }
        std::this_thread::sleep_for(1s); // settle
        const double cpuBefore = processCPUSeconds();
        const std::size_t bytesBefore = bytes;
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5s);
        const double cpu = processCPUSeconds() - cpuBefore;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        state.counters["cpu_share"] = cpu / wall;
        state.counters["MB_per_s"] = (bytes - bytesBefore) / wall / 1e6;
        // The feed keeps sending, so every reader sees `stop` within a block; only then do the
        // bodies go (a body dropped under a pending read would never answer it).
        stop = true;
        for (auto& reader : readers) {
            reader.join();
        }
        bodies.clear();
    }
}
BENCHMARK(BM_RelayCPU)->Arg(0)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace ondaro
