// Relaying an outside HLS channel: the parse of a long playlist, how soon a tune's first segment
// comes from a live provider on loopback, how far behind the live edge the relay then stays, and
// what a relay costs in CPU and memory. The provider is our own HTTP server publishing a sliding
// window of transport-stream-shaped segments in real time: one segment of 1 s (1 MB, 8 Mbit/s)
// every second, six listed at a time.
#include "core/sources/HLSPlaylist.h"
#include "core/sources/HLSProxySource.h"
#include "core/tuner/HTTPServer.h"

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto segmentDuration = 1s;
constexpr std::size_t segmentBytes = 1'000'000 / 188 * 188;
constexpr std::int64_t windowSegments = 6;
constexpr std::int64_t firstSequence = 1000;

double processCPUSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The resident set in bytes, from /proc/self/status.
double residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) {
            return std::stod(line.substr(6)) * 1024;
        }
    }
    return 0;
}

class LiveProvider {
public:
    LiveProvider()
        : server_("127.0.0.1", 0, 10'000ms) {
        std::string segment(segmentBytes, '\xFF');
        for (std::size_t i = 0; i < segment.size(); i += 188) {
            segment[i] = 0x47;
            segment[i + 1] = 0x1F;
            segment[i + 2] = '\xFF';
            segment[i + 3] = 0x10;
        }
        segment_ = std::move(segment);
        server_.addRoute("GET", "/live/index.m3u8", [this](const HTTPRequest&) {
            const auto head = newest();
            std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" +
                               std::to_string(head - windowSegments + 1) + "\n";
            for (auto n = head - windowSegments + 1; n <= head; ++n) {
                text += "#EXTINF:1.000,\nseg/" + std::to_string(n) + ".ts\n";
            }
            HTTPResponse response;
            response.headers.emplace_back("Content-Type", "application/vnd.apple.mpegurl");
            response.body = std::move(text);
            return response;
        });
        server_.addRoute("GET", "/live/seg/*", [this](const HTTPRequest&) {
            HTTPResponse response;
            response.headers.emplace_back("Content-Type", "video/mp2t");
            response.body = segment_;
            return response;
        });
        server_.start();
        server_.waitUntilListening(5s);
    }
    ~LiveProvider() { server_.stop(1s); }

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + "/live/index.m3u8";
    }

    // The newest segment listed now.
    std::int64_t newest() const { return firstSequence + (Clock::now() - start_) / segmentDuration; }
    // When a segment was first listed: the live edge it stands for.
    Clock::time_point published(std::int64_t sequence) const {
        return start_ + (sequence - firstSequence) * segmentDuration;
    }

private:
    HTTPServer server_;
    std::string segment_;
    const Clock::time_point start_ = Clock::now();
};

std::string longPlaylist(int segments) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:1\n";
    for (int i = 1; i <= segments; ++i) {
        text += "#EXTINF:6.006,\n../media/segment-" + std::to_string(i) + ".ts?token=abcdef\n";
    }
    return text + "#EXT-X-ENDLIST\n";
}

void BM_ParseLongPlaylist(benchmark::State& state) {
    const auto text = longPlaylist(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto playlist = HLSPlaylist::parse(text, "http://127.0.0.1:8080/live/chan/index.m3u8");
        benchmark::DoNotOptimize(playlist);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseLongPlaylist)->Arg(10'000)->Unit(benchmark::kMillisecond);

// A fresh relay per tune: playlist, live-edge choice and the first whole segment.
void BM_TuneToFirstSegment(benchmark::State& state) {
    LiveProvider provider;
    for (auto _ : state) {
        HLSProxySource relay(provider.url());
        auto block = relay.nextChunk();
        if (!block || block->size() != segmentBytes) {
            state.SkipWithError("no first segment");
            return;
        }
    }
}
BENCHMARK(BM_TuneToFirstSegment)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// How long after a segment was listed the relay hands it out: the first block (3 segments from the
// edge by design) and then the steady state, over 12 s of a live stream read as it comes.
void BM_LiveEdgeDelay(benchmark::State& state) {
    LiveProvider provider;
    for (auto _ : state) {
        HLSProxySource relay(provider.url());
        std::vector<double> behind;
        const auto end = Clock::now() + 12s;
        std::int64_t sequence = 0;
        while (Clock::now() < end) {
            auto block = relay.nextChunk();
            if (!block) {
                state.SkipWithError("relay ended");
                return;
            }
            const auto now = Clock::now();
            // Blocks arrive in order; the first is the third newest of the first listing.
            sequence = sequence == 0 ? provider.newest() - 2 : sequence + 1;
            behind.push_back(std::chrono::duration<double>(now - provider.published(sequence)).count());
        }
        state.counters["first_block_behind_s"] = behind.front();
        // After the two older segments of the first listing are drained.
        const std::vector<double> steady(behind.begin() + std::min<std::size_t>(3, behind.size()),
                                         behind.end());
        double sum = 0;
        for (const double value : steady) {
            sum += value;
        }
        state.counters["steady_behind_mean_s"] =
            steady.empty() ? 0 : sum / static_cast<double>(steady.size());
        state.counters["steady_behind_max_s"] =
            steady.empty() ? 0 : *std::max_element(steady.begin(), steady.end());
    }
}
BENCHMARK(BM_LiveEdgeDelay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Process CPU and resident memory over 8 s with N relays of the same live stream, each read by a
// thread of its own, per relay. The provider (same process) is counted in; at 0 relays nothing runs.
void BM_RelayCost(benchmark::State& state) {
    const int relays = static_cast<int>(state.range(0));
    LiveProvider provider;
    for (auto _ : state) {
        std::this_thread::sleep_for(200ms);
        const double residentBefore = residentBytes();
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> bytes{0};
        std::vector<std::unique_ptr<HLSProxySource>> sources;
        std::vector<std::thread> readers;
        for (int i = 0; i < relays; ++i) {
            sources.push_back(std::make_unique<HLSProxySource>(provider.url()));
            readers.emplace_back([&, relay = sources.back().get()] {
                while (!stop) {
                    auto block = relay->nextChunk();
                    if (!block) {
                        return;
                    }
                    bytes += block->size();
                }
            });
        }
        std::atomic<double> peak{residentBefore};
        std::thread sampler([&] {
            while (!stop) {
                peak = std::max(peak.load(), residentBytes());
                std::this_thread::sleep_for(20ms);
            }
        });
        const double cpuBefore = processCPUSeconds();
        const auto wallBefore = Clock::now();
        std::this_thread::sleep_for(8s);
        const double cpu = processCPUSeconds() - cpuBefore;
        const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        stop = true;
        for (auto& relay : sources) {
            relay->cancel(); // wakes a reader waiting between polls
        }
        for (auto& reader : readers) {
            reader.join();
        }
        sampler.join();
        const double perRelay = relays > 0 ? relays : 1;
        state.counters["cpu_share_per_relay"] = cpu / wall / perRelay;
        state.counters["peak_rss_MB_per_relay"] = (peak - residentBefore) / 1e6 / perRelay;
        state.counters["MB_per_s"] = bytes / wall / 1e6;
    }
}
BENCHMARK(BM_RelayCost)->Arg(0)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
} // namespace ondaro
