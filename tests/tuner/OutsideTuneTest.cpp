#include "core/common/Log.h"
#include "core/database/DatabaseManager.h"
#include "core/tuner/TunerService.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ClockCheck.h"
#include "tests/support/FFmpegHLS.h"
#include "tests/support/FixtureHTTPServer.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Kind = StreamOpenResult::Kind;

// One transport-stream packet whose payload starts with the marker.
Chunk packets(std::uint8_t marker, std::size_t count = 2) {
    Chunk bytes(188 * count, 0xFF);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i * 188] = 0x47;
        bytes[i * 188 + 4] = marker;
    }
    return bytes;
}

// A relay that yields what its script holds, waits when it holds nothing (until cancelled), and
// counts how often it was made.
class ScriptedRelay final : public TunerService::OutsideRelay {
public:
    struct Script {
        std::deque<Chunk> chunks;
        bool endAfter = false; // end once the chunks are out; else wait for more or a cancel
        std::vector<std::string> trail;
        std::optional<std::string> error; // thrown after the chunks
        std::chrono::milliseconds delayFirst{0};
    };

    explicit ScriptedRelay(Script script)
        : script_(std::move(script)) {}

    std::optional<Chunk> nextChunk() override {
        std::unique_lock guard(lock_);
        if (std::exchange(firstRead_, false)) {
            wake_.wait_for(guard, script_.delayFirst, [&] { return cancelled_; });
        }
        wake_.wait(guard, [&] {
            return cancelled_ || !script_.chunks.empty() || script_.endAfter || script_.error;
        });
        if (cancelled_) {
            return std::nullopt;
        }
        if (!script_.chunks.empty()) {
            Chunk chunk = std::move(script_.chunks.front());
            script_.chunks.pop_front();
            return chunk;
        }
        if (script_.error) {
            throw std::runtime_error(*std::exchange(script_.error, std::nullopt));
        }
        return std::nullopt;
    }
    void cancel() override {
        {
            std::lock_guard guard(lock_);
            cancelled_ = true;
        }
        wake_.notify_all();
    }
    std::vector<std::string> trail() const override { return script_.trail; }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    Script script_;
    bool cancelled_ = false;
    bool firstRead_ = true;
};

class FakeSources : public TunerService::RemoteSources {
public:
    std::vector<RemoteChannelRecord> failoverChannels(const std::string& guideNumber) override {
        const auto found = providers.find(guideNumber);
        return found == providers.end() ? std::vector<RemoteChannelRecord>{} : found->second;
    }
    void refreshGuideIfStale(std::int64_t, double) override {}
    std::shared_ptr<const RemoteGuideSplicer::Parsed> parsedGuide(std::int64_t sourceID) override {
        const auto found = guides.find(sourceID);
        return found == guides.end() ? nullptr : found->second;
    }

    TunerIdentity tunerIdentity() const override { return identity; }

    std::map<std::string, std::vector<RemoteChannelRecord>> providers;
    std::map<std::int64_t, std::shared_ptr<const RemoteGuideSplicer::Parsed>> guides;
    TunerIdentity identity;
};

RemoteChannelRecord channel(std::int64_t id, std::string name, std::string url,
                            std::optional<std::string> tvgId = std::nullopt, std::int64_t sourceID = 1) {
    RemoteChannelRecord c;
    c.id = id;
    c.sourceId = sourceID;
    c.guideNumber = "1000";
    c.name = std::move(name);
    c.streamURL = std::move(url);
    c.tvgId = std::move(tvgId);
    return c;
}

// Reads a body block by block on the calling thread.
std::optional<Chunk> readBlock(HTTPBodyStream& body) {
    for (;;) {
        std::promise<HTTPBodyStream::Block> promise;
        body.read(1 << 20, [&](HTTPBodyStream::Block block) { promise.set_value(std::move(block)); });
        auto future = promise.get_future();
        if (future.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "no block within 10 s";
            return std::nullopt;
        }
        auto block = future.get();
        if (!block || !block->empty()) {
            return block;
        }
    }
}

class OutsideTuneTest : public ::testing::Test {
protected:
    OutsideTuneTest() {
        service = std::make_unique<TunerService>(
            manager.dbQueue(), std::make_shared<BookmarkStore>(), slots, dir / "Logos", dir / "Artwork",
            sources, [this] { return settings; }, [] { return std::nullopt; },
            [] { return std::string("10.0.0.1"); });
        service->setOutsideTuneLimits({400ms, 2000ms});
        service->setRelayFactory(
            [this](const std::string& url,
                   const TunerService::RelayContext& context) -> std::unique_ptr<TunerService::OutsideRelay> {
                std::lock_guard guard(lock);
                ++made[url];
                contexts.push_back(context);
                const auto found = scripts.find(url);
                if (found == scripts.end()) {
                    return nullptr;
                }
                return std::make_unique<ScriptedRelay>(found->second);
            });
    }
    ~OutsideTuneTest() override { service.reset(); }

    int madeFor(const std::string& url) {
        std::lock_guard guard(lock);
        return made[url];
    }

    static Date at(double hours) { return dateFromUnixSeconds(1'800'000'000 + hours * 3600); }

    DatabaseManager manager = DatabaseManager::inMemory();
    testing::TempDir dir;
    AppSettings settings;
    std::shared_ptr<TunerSlotManager> slots = std::make_shared<TunerSlotManager>(2);
    std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
    std::mutex lock;
    std::map<std::string, ScriptedRelay::Script> scripts;
    std::map<std::string, int> made;
    std::vector<TunerService::RelayContext> contexts;
    std::unique_ptr<TunerService> service;
};

TEST_F(OutsideTuneTest, ProvidersAreTriedInOrderUntilOneServesTransportStream) {
    scripts["http://a/html"] = {{Chunk{'<', 'h', 't', 'm', 'l', '>'}}, true, {}, {}};
    scripts["http://a/list"] = {{Chunk{'#', 'E', 'X', 'T', 'M', '3', 'U', '\n'}}, true, {}, {}};
    scripts["http://a/empty"] = {{}, true, {}, {}};
    scripts["http://a/broken"] = {{}, false, {}, std::string("connection reset")};
    scripts["http://a/good"] = {{packets(7), packets(8)}, true, {}, {}};
    sources->providers["1000"] = {channel(1, "News", ""),
                                  channel(2, "Web page", "http://a/html"),
                                  channel(3, "Listing", "http://a/list"),
                                  channel(4, "Silent", "http://a/empty"),
                                  channel(5, "Broken", "http://a/broken"),
                                  channel(6, "Good", "http://a/good")};

    auto result = service->openStream("1000", "10.0.0.9");
    ASSERT_EQ(result.kind(), Kind::stream) << result.reason();
    auto body = result.takeBody();
    EXPECT_EQ(readBlock(*body), packets(7));
    EXPECT_EQ(readBlock(*body), packets(8));
    EXPECT_EQ(readBlock(*body), std::nullopt);

    const auto active = slots->active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].stationID, -1) << "the primary's id, negated";
    EXPECT_EQ(active[0].detail, "Remote proxy — News");
    body.reset();
    EXPECT_THAT(slots->active(), IsEmpty());
}

TEST_F(OutsideTuneTest, RelaysNameTheHopsAndRefuseConnectionsToThisTuner) {
    scripts["http://a/good"] = {{packets(7)}, false, {}, {}};
    sources->providers["1000"] = {channel(1, "News", "http://a/good")};
    sources->identity.deviceID = service->discoverInfo().deviceID;
    sources->identity.hostPorts = {"127.0.0.1:5004", "192.0.2.7:5004"};

    auto result = service->openStream("1000", "10.0.0.9", {"1234ABCD"});
    ASSERT_EQ(result.kind(), Kind::stream) << result.reason();
    std::lock_guard guard(lock);
    ASSERT_EQ(contexts.size(), 1u);
    const auto& context = contexts[0];
    EXPECT_THAT(context.headers, ElementsAre("X-Ondaro-Hops: 1234ABCD, " + service->discoverInfo().deviceID));
    ASSERT_TRUE(context.refuseConnection);
    EXPECT_TRUE(context.refuseConnection("127.0.0.1", 5004));
    EXPECT_TRUE(context.refuseConnection("::ffff:127.0.0.1", 5004));
    EXPECT_TRUE(context.refuseConnection("192.0.2.7", 5004));
    EXPECT_FALSE(context.refuseConnection("127.0.0.1", 8080));
    EXPECT_FALSE(context.refuseConnection("192.0.2.8", 5004));
}

// Segments go out no faster than their durations allow, however fast the provider answers: an
// ended playlist a burst ahead, a live one beyond its edge, also when every load lists new ones.
TEST_F(OutsideTuneTest, HLSSegmentsAreRelayedAtRealTime) {
    struct Case {
        std::string name;
        // The playlist of the load numbered from 0.
        std::function<std::string(int load)> playlist;
        int blocks;
        // The least time reading them may take: their seconds beyond what may go out at once, less
        // the little a paced wait may end early.
        std::chrono::milliseconds least;
    };
    // `count` segments numbered on from `first`, each listed with `extinf` (none: no EXTINF line).
    const auto listing = [](int first, int count, const char* extinf) {
        std::string text =
            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
        for (int n = first; n < first + count; ++n) {
            text += (extinf ? fmt::format("#EXTINF:{},\n", extinf) : std::string()) +
                    fmt::format("seg.ts?n={}\n", n);
        }
        return text;
    };
    const std::vector<Case> cases{
        // The last of twenty 0.1-s segments ends at 2 s and may go 0.3 s early.
        {"ended playlist", [&](int) { return listing(0, 20, "0.1") + "#EXT-X-ENDLIST\n"; }, 20, 1600ms},
        // Each load lists twenty new segments of 0.25 s: the three of the live edge go at once, the
        // next sixteen take 4 s.
        {"live playlist that changes at every load", [&](int load) { return listing(load * 20, 20, "0.25"); },
         19, 3900ms},
        // Listed without durations, each counts the target duration (1 s).
        {"live playlist without durations", [&](int load) { return listing(load * 3, 3, nullptr); }, 6,
         2900ms},
    };
    for (const Case& c : cases) {
        testing::FixtureHTTPServer server;
        std::atomic<int> loads{0};
        server.handle("/list.m3u8", [&](testing::FixtureHTTPServer::Exchange& exchange) {
            const std::string body = c.playlist(loads++);
            if (exchange.sendHead(200, "application/vnd.apple.mpegurl",
                                  static_cast<long long>(body.size()))) {
                exchange.send(body);
            }
        });
        server.handle("/seg.ts", [](testing::FixtureHTTPServer::Exchange& exchange) {
            const Chunk segment =
                packets(static_cast<std::uint8_t>(std::stoi(exchange.target().substr(10))), 4);
            if (exchange.sendHead(200, "video/mp2t", static_cast<long long>(segment.size()))) {
                exchange.send(
                    std::string_view(reinterpret_cast<const char*>(segment.data()), segment.size()));
            }
        });

        const auto relay = TunerService::defaultRelayFactory(0.3)(server.url("/list.m3u8"), {});
        ASSERT_NE(relay, nullptr);
        const auto started = std::chrono::steady_clock::now();
        int blocks = 0;
        while (blocks < c.blocks && relay->nextChunk()) {
            ++blocks;
        }
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(blocks, c.blocks) << c.name;
        EXPECT_GE(elapsed, c.least) << c.name;
        relay->cancel();
    }
}

// Real segments of 1 s whose playlist lists them shorter: their own clocks pace them, so the
// relay carries no more than its burst ahead of real time.
TEST_F(OutsideTuneTest, HLSSegmentsListedShorterThanTheyPlayArePacedByTheirOwnClock) {
    const auto& hls = testing::FFmpegHLS::shared();
    ASSERT_TRUE(hls.ready()) << hls.error;
    const auto names = hls.segments("ts");
    ASSERT_FALSE(names.empty());
    constexpr double burst = 0.3;
    // What a paced wait may end early, and what the segments' clocks may fall short of the clip.
    constexpr double slack = 0.5;
    struct Read {
        std::size_t blocks = 0;
        double seconds = 0;
    };
    // Every segment listed as `extinf` seconds, read to the end; the cases run side by side.
    const auto readAll = [&](std::string extinf) {
        testing::FixtureHTTPServer server;
        hls.serve(server, "ts", "vod");
        std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
        for (const auto& name : names) {
            playlist += fmt::format("#EXTINF:{},\n{}\n", extinf, name);
        }
        server.serve("/vod/listed.m3u8", playlist + "#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl");
        const auto relay = TunerService::defaultRelayFactory(burst)(server.url("/vod/listed.m3u8"), {});
        Read read;
        const auto started = std::chrono::steady_clock::now();
        while (relay && relay->nextChunk()) {
            ++read.blocks;
        }
        read.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return read;
    };
    std::vector<std::pair<std::string, std::future<Read>>> reads;
    for (const char* extinf : {"0.001", "0.5"}) {
        reads.emplace_back(extinf, std::async(std::launch::async, readAll, extinf));
    }
    for (auto& [extinf, future] : reads) {
        const Read read = future.get();
        EXPECT_EQ(read.blocks, names.size()) << extinf;
        EXPECT_GE(read.seconds, testing::FFmpegHLS::clipSeconds - burst - slack) << extinf;
    }
}

// What a player would stumble on in a stream: a continuity counter that skips (a PID's packets
// with payload count on by one), a discontinuity indicator after a PID's first packet, and a
// decode time that does not rise on its PID. Empty where there is none.
std::string shapeFaults(std::span<const std::uint8_t> stream) {
    std::ostringstream faults;
    std::map<std::uint16_t, std::uint8_t> counters;
    for (std::size_t at = 0; at + 188 <= stream.size(); at += 188) {
        const std::uint8_t* p = &stream[at];
        const auto pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        const bool payload = (p[3] & 0x10) != 0;
        const std::uint8_t counter = p[3] & 0x0F;
        const auto known = counters.find(pid);
        if (known != counters.end()) {
            if ((p[3] & 0x20) && p[4] > 0 && (p[5] & 0x80)) {
                faults << "a discontinuity indicator on PID " << pid << " at byte " << at << "\n";
            }
            const std::uint8_t expected = payload ? (known->second + 1) & 0x0F : known->second;
            if (counter != expected) {
                faults << "PID " << pid << " counts " << int(counter) << " after " << int(known->second)
                       << " at byte " << at << "\n";
            }
        }
        counters[pid] = counter;
    }
    std::map<std::uint16_t, std::int64_t> lastDecode;
    for (const auto& pes : testing::readClock(stream).pes) {
        const auto last = lastDecode.find(pes.pid);
        if (last != lastDecode.end() && pes.decode <= last->second) {
            faults << "PID " << pes.pid << " decodes at " << pes.decode << " after " << last->second << "\n";
        }
        lastDecode[pes.pid] = pes.decode;
    }
    return faults.str();
}

// The stream's pictures: how many, and the ticks from the first one's time to the last one's.
std::pair<std::size_t, std::int64_t> pictureSpan(std::span<const std::uint8_t> stream) {
    std::size_t count = 0;
    std::optional<std::int64_t> least;
    std::optional<std::int64_t> most;
    for (std::size_t at = 0; at + 188 <= stream.size(); at += 188) {
        const std::uint8_t* p = &stream[at];
        const std::size_t payload = (p[3] & 0x20) ? 5u + p[4] : 4u;
        if (!(p[1] & 0x40) || !(p[3] & 0x10) || payload + 14 > 188) {
            continue;
        }
        const std::uint8_t* pes = p + payload;
        if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[3] & 0xF0) != 0xE0 || !(pes[7] & 0x80)) {
            continue;
        }
        const std::int64_t pts = (std::int64_t{(pes[9] >> 1) & 7} << 30) | (std::int64_t{pes[10]} << 22) |
                                 (std::int64_t{pes[11] >> 1} << 15) | (std::int64_t{pes[12]} << 7) |
                                 (pes[13] >> 1);
        ++count;
        least = std::min(least.value_or(pts), pts);
        most = std::max(most.value_or(pts), pts);
    }
    return {count, count > 0 ? *most - *least : 0};
}

// An outside channel whose upstream changes encodings (an advertisement, an encoder that starts
// again) plays on one clock through the relay, as a station plays across its items: its PCR and
// every PID's decode times only rise, its continuity counters never skip, no discontinuity is
// flagged, and the pictures follow each other without a hole or an overlap, whether the upstream
// marks the change or not. A discontinuity it marks is followed even where the clock does not
// show it: segments left out of a live stream leave a hole in its clock that the viewer never sees.
TEST_F(OutsideTuneTest, AnHLSChannelThatChangesEncodingsPlaysOnOneClock) {
    testing::TempDir media;
    // Two encodings of four seconds, each on its own clock from about 1.4 s, cut into segments of
    // a second.
    const auto segmented = [&](const std::string& name, const std::string& source) {
        std::string error;
        const auto clip = testing::sharedClip(
            name + ".ts",
            "-f lavfi -i " + source +
                "=size=320x180:rate=25 -f lavfi -i sine=frequency=550:sample_rate=48000 -t 4 -c:v libx264 "
                "-g 25 -pix_fmt yuv420p -c:a aac -f mpegts",
            &error);
        EXPECT_EQ(error, "");
        std::filesystem::create_directories(media / name);
        error = testing::run("ffmpeg -nostdin -v error -i '" + clip.string() +
                             "' -c copy -f hls -hls_time 1 -hls_list_size 0 -hls_segment_filename '" +
                             (media / name / "s%d.ts").string() + "' '" +
                             (media / name / "index.m3u8").string() + "' 2>&1");
        EXPECT_EQ(error, "");
    };
    segmented("feature", "testsrc2");
    segmented("advert", "testsrc");
    testing::FixtureHTTPServer server;
    std::vector<std::pair<std::string, std::size_t>> segments; // name, pictures
    for (const char* encoding : {"feature", "advert"}) {
        for (int n = 0; n < 4; ++n) {
            const auto path = media / encoding / ("s" + std::to_string(n) + ".ts");
            const std::string bytes = testing::readAll(path);
            server.serve(std::string("/") + encoding + "/s" + std::to_string(n) + ".ts", bytes, "video/mp2t");
            const Chunk chunk(bytes.begin(), bytes.end());
            segments.emplace_back(std::string(encoding) + "/s" + std::to_string(n) + ".ts",
                                  pictureSpan(chunk).first);
        }
    }
    struct Case {
        const char* name;
        std::vector<std::string> lines; // segments, and the tag where it stands
    };
    const std::vector<Case> cases = {
        {"the advert after the feature, marked",
         {"feature/s0.ts", "feature/s1.ts", "feature/s2.ts", "feature/s3.ts", "#EXT-X-DISCONTINUITY",
          "advert/s0.ts", "advert/s1.ts", "advert/s2.ts", "advert/s3.ts", "#EXT-X-DISCONTINUITY",
          "feature/s2.ts", "feature/s3.ts"}},
        {"the same, unmarked",
         {"feature/s0.ts", "feature/s1.ts", "feature/s2.ts", "feature/s3.ts", "advert/s0.ts", "advert/s1.ts",
          "advert/s2.ts", "advert/s3.ts", "feature/s2.ts", "feature/s3.ts"}},
        {"a segment left out, marked",
         {"feature/s0.ts", "feature/s1.ts", "#EXT-X-DISCONTINUITY", "feature/s3.ts"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
        std::size_t pictures = 0;
        for (const std::string& line : c.lines) {
            if (line.starts_with("#")) {
                playlist += line + "\n";
                continue;
            }
            playlist += "#EXTINF:1.0,\n" + line + "\n";
            pictures += std::find_if(segments.begin(), segments.end(), [&](const auto& segment) {
                            return segment.first == line;
                        })->second;
        }
        const std::string path = "/" + std::to_string(&c - cases.data()) + ".m3u8";
        server.serve(path, playlist + "#EXT-X-ENDLIST\n", "application/vnd.apple.mpegurl");

        const auto relay = TunerService::defaultRelayFactory(600)(server.url(path), {});
        ASSERT_NE(relay, nullptr);
        Chunk stream;
        while (auto block = relay->nextChunk()) {
            stream.insert(stream.end(), block->begin(), block->end());
        }
        EXPECT_EQ(testing::clockFaults(stream), "");
        EXPECT_EQ(shapeFaults(stream), "");
        const auto [shown, span] = pictureSpan(stream);
        EXPECT_EQ(shown, pictures) << "every picture, once";
        EXPECT_EQ(span, static_cast<std::int64_t>(pictures - 1) * 3600) << "one after another, 40 ms apart";
        const auto saved = media / "relayed.ts";
        std::ofstream(saved, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        EXPECT_EQ(testing::run("ffmpeg -nostdin -v warning -i '" + saved.string() + "' -f null - 2>&1"), "");
    }
}

// A tune starts three segments from a live stream's edge and hands those out at once, however
// long they are: paced, these would take 20 s.
TEST_F(OutsideTuneTest, TheLiveEdgeGoesOutAtOnce) {
    testing::FixtureHTTPServer server;
    std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n";
    for (int n = 0; n < 5; ++n) {
        playlist += fmt::format("#EXTINF:10,\nseg.ts?n={}\n", n);
    }
    server.serve("/list.m3u8", playlist, "application/vnd.apple.mpegurl");
    std::mutex servedLock;
    std::vector<int> served;
    server.handle("/seg.ts", [&](testing::FixtureHTTPServer::Exchange& exchange) {
        const int n = std::stoi(exchange.target().substr(10));
        {
            std::lock_guard guard(servedLock);
            served.push_back(n);
        }
        const Chunk segment = packets(static_cast<std::uint8_t>(n), 4);
        if (exchange.sendHead(200, "video/mp2t", static_cast<long long>(segment.size()))) {
            exchange.send(std::string_view(reinterpret_cast<const char*>(segment.data()), segment.size()));
        }
    });
    const auto relay = TunerService::defaultRelayFactory(0.3)(server.url("/list.m3u8"), {});
    ASSERT_NE(relay, nullptr);
    const auto started = std::chrono::steady_clock::now();
    for (int blocks = 0; blocks < 3; ++blocks) {
        ASSERT_TRUE(relay->nextChunk().has_value());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    std::lock_guard guard(servedLock);
    EXPECT_EQ(served, (std::vector<int>{2, 3, 4}));
    relay->cancel();
}

TEST_F(OutsideTuneTest, TheLogSaysWhyAFeedEnded) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    const auto log = logger(logCategory::shared);
    const auto level = log->level();
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::info);
    scripts["http://a/cut"] = {{packets(1), packets(2)}, false, {}, std::string("connection reset by peer")};
    scripts["http://a/done"] = {{packets(3)}, true, {}, {}};
    sources->providers["1000"] = {channel(1, "Cut", "http://a/cut")};
    sources->providers["2000"] = {channel(2, "Done", "http://a/done", "done.tv")};
    for (const char* number : {"1000", "2000"}) {
        auto result = service->openStream(number, "10.0.0.9");
        ASSERT_EQ(result.kind(), Kind::stream) << result.reason();
        auto body = result.takeBody();
        while (readBlock(*body)) {
        }
    }
    log->sinks().pop_back();
    log->set_level(level);
    std::string lines;
    for (const auto& line : sink->last_formatted()) {
        lines += line;
    }
    EXPECT_THAT(lines, HasSubstr("Feed of Cut ended: connection reset by peer"));
    EXPECT_THAT(lines, HasSubstr("Feed of Done ended: the provider closed the stream"));
}

TEST_F(OutsideTuneTest, TheRefusalListsEveryProviderReason) {
    // Limits far apart, so that a busy machine's scheduling cannot make one pass for the other.
    service->setOutsideTuneLimits({2s, 60s});
    scripts["http://a/html"] = {{Chunk(400, 'x')}, true, {}, {}};
    scripts["http://a/list"] = {{Chunk{'#', 'E', 'X', 'T', 'M', '3', 'U'}}, true, {}, {}};
    scripts["http://a/stall"] = {{}, false, {}, {}};
    sources->providers["1000"] = {channel(1, "News", "file:///etc/passwd"),
                                  channel(2, "Page", "http://a/html"), channel(3, "Listing", "http://a/list"),
                                  channel(4, "Stalled", "http://a/stall")};

    const auto started = std::chrono::steady_clock::now();
    auto result = service->openStream("1000", "10.0.0.9");
    EXPECT_EQ(result.kind(), Kind::unavailable);
    EXPECT_EQ(result.reason(),
              "No provider could serve News — News: bad URL; Page: not an MPEG transport stream; "
              "Listing: playlist, not media; Stalled: timed out waiting for the stream to start");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s)
        << "answered when the last provider failed, not at the whole tune's limit";
    EXPECT_THAT(slots->active(), IsEmpty());
}

TEST_F(OutsideTuneTest, TheWholeTuneGivesUpAtItsLimitWithTheReasonsSoFar) {
    // One times out at 3 s, the whole tune at 4.5 s while Two is tried, which would time out at 6 s:
    // a second and a half either way, which a busy machine's scheduling does not reorder.
    service->setOutsideTuneLimits({3s, 4500ms});
    for (const char* url : {"http://a/1", "http://a/2", "http://a/3"}) {
        scripts[url] = {{}, false, {}, {}};
    }
    sources->providers["1000"] = {channel(1, "One", "http://a/1"), channel(2, "Two", "http://a/2"),
                                  channel(3, "Three", "http://a/3")};
    auto result = service->openStream("1000", "10.0.0.9");
    EXPECT_EQ(result.reason(),
              "No provider could serve One — One: timed out waiting for the stream to start");
    EXPECT_THAT(slots->active(), IsEmpty());
    // The opener learns that nobody waits any more and stops before the last provider: looked at
    // well after Two's own limit.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(madeFor("http://a/3"), 0);
}

// A tune waiting on an upstream that never answers held the tuner's stop for seconds: the stop
// refuses it at once, and its tuner is free.
TEST_F(OutsideTuneTest, TheTunersStopRefusesATuneWaitingOnItsUpstreamAtOnce) {
    service->setOutsideTuneLimits({20s, 20s});
    scripts["http://a/silent"] = {{}, false, {}, {}};
    sources->providers["1000"] = {channel(1, "Silent", "http://a/silent")};
    std::stop_source stop;
    auto tune = std::async(std::launch::async,
                           [&] { return service->openStream("1000", "10.0.0.9", {}, stop.get_token()); });
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         madeFor("http://a/silent") == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(slots->active().size(), 1u) << "the tune waits, holding its tuner";
    const auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(tune.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    EXPECT_EQ(tune.get().kind(), StreamOpenResult::Kind::unavailable);
    EXPECT_THAT(slots->active(), IsEmpty());
}

TEST_F(OutsideTuneTest, TheGuideDecidesWhetherAProviderIsTried) {
    auto guide = std::make_shared<RemoteGuideSplicer::Parsed>();
    const Date now = currentDate();
    const auto programme = [&](std::string id, Date start, Date stop, std::string episode) {
        guide->add(id, start, stop,
                   fmt::format("<programme channel=\"x\">\n      <title>Show</title>\n      "
                               "<episode-num system=\"onscreen\">{}</episode-num>\n    </programme>",
                               episode));
    };
    programme("later", now + Seconds(3600), now + Seconds(7200), "S01E01");
    programme("airing", now - Seconds(600), now + Seconds(600), "S02E05");
    guide->channelIDs = {"later", "airing"};
    sources->guides[1] = guide;

    scripts["http://a/later"] = {{packets(1)}, true, {}, {}};
    scripts["http://a/wrong"] = {{packets(2)}, true, {"http://a/show/S02E04/index.m3u8"}, {}};
    scripts["http://a/live"] = {{packets(3)}, true, {"http://a/live/stream.m3u8"}, {}};
    sources->providers["1000"] = {channel(1, "Gap", "http://a/later", "later"),
                                  channel(2, "Rerun", "http://a/wrong", "airing"),
                                  channel(3, "Live", "http://a/live", "airing")};

    auto result = service->openStream("1000", "10.0.0.9");
    ASSERT_EQ(result.kind(), Kind::stream) << result.reason();
    EXPECT_EQ(readBlock(*result.takeBody()), packets(3));
    EXPECT_EQ(madeFor("http://a/later"), 1) << "made, but never read";

    sources->providers["2000"] = {channel(4, "Rerun", "http://a/wrong", "airing")};
    sources->providers["2000"][0].guideNumber = "2000";
    auto refused = service->openStream("2000", "10.0.0.9");
    EXPECT_EQ(refused.reason(),
              "No provider could serve Rerun — Rerun: serving something other than the scheduled programme");
    sources->providers["3000"] = {channel(5, "Gap", "http://a/later", "later")};
    sources->providers["3000"][0].guideNumber = "3000";
    EXPECT_EQ(service->openStream("3000", "10.0.0.9").reason(),
              "No provider could serve Gap — Gap: nothing is scheduled right now");
}

// Valid media from a well-known test clip is not the channel; the next provider serves it.
TEST_F(OutsideTuneTest, AProviderServingADemoClipIsRefused) {
    scripts["http://a/demo"] = {
        {packets(1)}, true, {"http://cdn.example/vod/BigBuckBunny_320x180/index.m3u8"}, {}};
    scripts["http://a/real"] = {{packets(2)}, true, {"http://a/real"}, {}};
    sources->providers["1000"] = {channel(1, "Demo", "http://a/demo"), channel(2, "Real", "http://a/real")};
    auto result = service->openStream("1000", "10.0.0.9");
    ASSERT_EQ(result.kind(), Kind::stream) << result.reason();
    EXPECT_EQ(readBlock(*result.takeBody()), packets(2));

    // A number of its own, so that the tune cannot join the first one's feed while that ends.
    sources->providers["2000"] = {channel(3, "Demo", "http://a/demo")};
    sources->providers["2000"][0].guideNumber = "2000";
    EXPECT_EQ(
        service->openStream("2000", "10.0.0.9").reason(),
        "No provider could serve Demo — Demo: provider served a demo clip (bigbuckbunny), not the channel");
}

TEST_F(OutsideTuneTest, PlaylistAddressesGetTheHLSRelay) {
    // The default factory: an HLS address (any case) and a plain one are both relayed, a file
    // address is not.
    const auto relays = TunerService::defaultRelayFactory();
    EXPECT_NE(relays("http://127.0.0.1:9/live/INDEX.M3U8?token=1", {}), nullptr);
    EXPECT_NE(relays("http://127.0.0.1:9/live.ts", {}), nullptr);
    EXPECT_EQ(relays("file:///tmp/live.m3u8", {}), nullptr);
    EXPECT_EQ(relays("", {}), nullptr);
}

TEST_F(OutsideTuneTest, ViewersShareOneUpstreamAndEachHoldsATuner) {
    scripts["http://a/feed"] = {{packets(1), packets(2)}, false, {}, {}};
    sources->providers["1000"] = {channel(1, "News", "http://a/feed", "news.tv")};
    auto first = service->openStream("1000", "10.0.0.9");
    ASSERT_EQ(first.kind(), Kind::stream) << first.reason();
    auto firstBody = first.takeBody();
    EXPECT_EQ(readBlock(*firstBody), packets(1));

    auto second = service->openStream("1000", "10.0.0.10");
    ASSERT_EQ(second.kind(), Kind::stream);
    auto secondBody = second.takeBody();
    EXPECT_EQ(madeFor("http://a/feed"), 1);
    const auto active = slots->active();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].detail, "Remote proxy — News");
    EXPECT_EQ(active[1].detail, "Shared feed — News — 1 upstream serving 2");

    EXPECT_EQ(service->openStream("1000", "10.0.0.11").kind(), Kind::busy)
        << "a shared feed still needs a tuner";
    secondBody.reset();
    firstBody.reset();
    EXPECT_THAT(slots->active(), IsEmpty());
}

TEST_F(OutsideTuneTest, AViewerJoiningAnOpeningFeedWaitsForItsFirstBlock) {
    // The provider answers only after a moment; both viewers must get bytes, not an empty body.
    scripts["http://a/slow"] = {{packets(5)}, false, {}, {}, 300ms};
    sources->providers["1000"] = {channel(1, "Slow", "http://a/slow", "slow.tv")};
    auto firstTune = std::async(std::launch::async, [&] { return service->openStream("1000", "10.0.0.9"); });
    std::this_thread::sleep_for(50ms);
    auto second = service->openStream("1000", "10.0.0.10");
    auto first = firstTune.get();
    ASSERT_EQ(first.kind(), Kind::stream);
    ASSERT_EQ(second.kind(), Kind::stream);
    EXPECT_EQ(readBlock(*second.takeBody()), packets(5));
    EXPECT_EQ(readBlock(*first.takeBody()), packets(5));
}

TEST_F(OutsideTuneTest, FeedKeysOfIdsAndNumbersNeverMeet) {
    RemoteChannelRecord byNumber = channel(1, "A", "http://a/1");
    byNumber.guideNumber = "5";
    const RemoteChannelRecord byID = channel(2, "B", "http://a/2", "5");
    EXPECT_NE(TunerService::feedKey(byNumber), TunerService::feedKey(byID));
    EXPECT_EQ(TunerService::feedKey(byID), TunerService::feedKey(channel(3, "C", "http://b/", "5")));
}

TEST_F(OutsideTuneTest, ANumberAStationHoldsNeverReachesTheHiddenChannel) {
    // The lineup leaves "5.0" and "05" out while station "5" holds the number: a tune of them
    // reaches the station (here one with nothing to play), and the channel is never relayed.
    scripts["http://a/five"] = {{packets(5)}, true, {}, {}};
    for (const std::string number : {"5.0", "05"}) {
        RemoteChannelRecord hidden = channel(1, "Five", "http://a/five");
        hidden.guideNumber = number;
        sources->providers[number] = {hidden};
    }
    StationRecord station;
    station.guideNumber = "5";
    station.name = "Own Five";
    station.anchorDate = at(0);
    manager.dbQueue()->write([&](Connection& db) { insertRecord(db, station); });

    for (const std::string number : {"5.0", "05"}) {
        const auto refused = service->openStream(number, "10.0.0.9");
        EXPECT_EQ(refused.kind(), Kind::unavailable) << number;
        EXPECT_EQ(refused.reason(), "Station has no playable items") << number;
    }
    EXPECT_EQ(madeFor("http://a/five"), 0);

    // Once the station is off the air the lineup publishes the channel, and the tune relays it.
    manager.dbQueue()->write([&](Connection& db) {
        station.isEnabled = false;
        updateRecord(db, station);
    });
    auto result = service->openStream("5.0", "10.0.0.9");
    ASSERT_EQ(result.kind(), Kind::stream) << result.reason();
    EXPECT_EQ(madeFor("http://a/five"), 1);
}

TEST_F(OutsideTuneTest, NoProvidersIsNotFound) {
    EXPECT_EQ(service->openStream("1000", "10.0.0.9").kind(), Kind::notFound);
}

} // namespace
} // namespace ondaro
