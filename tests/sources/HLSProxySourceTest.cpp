/*
 * Runs an HLS relay against a local HTTP server and checks what comes out: the payload, its order,
 * the discontinuity marks, the errors and how often each address was asked for. Segment bodies
 * carry their sequence number as text, so a list of integers can stand for the blocks relayed. For
 * live streams a playlist window is moved by the test while the relay polls it, and a draining
 * helper turns a failure into data that can be compared next to the blocks read before it. Request
 * handlers run on the server's threads, so what the test changes during a run is locked or atomic.
 * A few tests call the relay's static arithmetic directly, with no server.
 */
#include "core/sources/HLSProxySource.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/FFmpegHLS.h"
#include "tests/support/FixtureHTTPServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using testing::FixtureHTTPServer;
using namespace std::chrono_literals;
using HLSKind = HLSError::Kind;

// The largest sequence number there is. Adding one to it overflows, which is what the test at the
// top of the range relies on.
constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();

// Every wait shortened; the limits stay as they are unless a test says otherwise.
HLSProxySource::Options quick() {
    // The two 10 ms floors lie below half of the fixtures' usual target of 0.05 s, so a live
    // playlist is polled about every 25 ms. With the default floors the same playlist would be
    // polled once a second.
    return {.connectTimeout = 5s,
            .idleTimeout = 5s,
            .transferTimeout = 10s,
            .stallTimeout = 2s,
            .minimumPollPause = 10ms,
            .minimumTargetDuration = 10ms};
}

// A transport-stream packet that names its segment, so the tests can tell which one arrived.
std::string segmentBody(std::int64_t sequence) {
    // The escape \x10 stops before the "s" because that is no hex digit. A label beginning with a
    // to f would be swallowed into the escape.
    std::string body = "\x47\x1F\xFF\x10segment " + std::to_string(sequence) + ";";
    // 188 bytes is the fixed size of a transport-stream packet. The header, the label and the
    // longest 64-bit number take 33 bytes at most, so this pads and does not cut.
    body.resize(188, '\xFF');
    return body;
}

// Undoes segmentBody() by reading the digits between "segment " and the semicolon. For sequence 42
// the label is found at 4, the digits start at 12 and the semicolon is at 14, so the length is 14
// - 4 - 8 = 2. A block without the label gives nullopt.
std::optional<std::int64_t> sequenceOf(const std::vector<std::uint8_t>& block) {
    const std::string text(block.begin(), block.end());
    const auto at = text.find("segment ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(text.substr(at + 8, text.find(';', at) - at - 8));
}

// The segment of a fixture is "/seg.ts?n=<sequence>"; its number is read back from the query.
std::int64_t queryNumber(const FixtureHTTPServer::Exchange& exchange) {
    const auto& target = exchange.target();
    // The 3 steps over "?n=". The target must contain that text and a number after it, so only
    // addresses made by the playlist helpers belong here.
    return std::stoll(target.substr(target.find("?n=") + 3));
}

// "/seg.ts?n=<sequence>" answers with segmentBody(sequence).
void serveSegments(FixtureHTTPServer& server) {
    server.handle("/seg.ts", [](FixtureHTTPServer::Exchange& exchange) {
        // The body depends on nothing but the number in the query, so one handler serves any
        // sequence number and needs no shared state. The body follows only when the head could be
        // sent.
        const auto body = segmentBody(queryNumber(exchange));
        if (exchange.sendHead(200, "video/mp2t", static_cast<long long>(body.size()))) {
            exchange.send(body);
        }
    });
}

// Lists first to last, both included, and needs first <= last because the loop stops only on
// equality. Text in extraHead lands before the first segment and must bring its own newline;
// target is copied as text, so it need not be a valid number. Without the end tag the playlist
// counts as live.
std::string mediaPlaylist(std::int64_t first, std::int64_t last, bool ended = false,
                          std::string_view extraHead = "", std::string_view target = "0.05") {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::string(target) +
                       "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n" + std::string(extraHead);
    // The end is tested after the entry is written and before n grows. With a plain n <= last, a
    // last of the largest 64-bit value would never end the loop and ++n would overflow.
    for (std::int64_t n = first;; ++n) {
        // A relative address, so it resolves against the directory of the playlist that lists it.
        text += "#EXTINF:0.05,\nseg.ts?n=" + std::to_string(n) + "\n";
        if (n == last) {
            break;
        }
    }
    return text + (ended ? "#EXT-X-ENDLIST\n" : "");
}

// An upstream whose media playlist "/live.m3u8" shows the window the test sets, sequence numbers
// and all: a virtual clock the test moves. Segments are served for any number.
class Upstream {
public:
    explicit Upstream(FixtureHTTPServer& server, std::string path = "/live.m3u8")
        : server_(server)
        , path_(std::move(path)) {
        server_.handle(path_, [this](FixtureHTTPServer::Exchange& exchange) {
            std::string body;
            {
                // The lock covers the making of the text but not the sending, so each answer shows
                // one consistent window and a slow reader cannot hold up a test that calls show().
                std::lock_guard guard(lock_);
                if (onPoll_) {
                    // Runs before the text is made, so even the first load sees a moved window:
                    // after show(100, 109) a sliding upstream first answers with 101 to 110.
                    onPoll_();
                }
                // With nothing listed the answer is still a valid playlist with a target duration
                // and no end tag, that is, a live stream that has not begun to publish.
                body = listed_ ? mediaPlaylist(first_, last_, ended_, "", target_)
                               : "#EXTM3U\n#EXT-X-TARGETDURATION:" + target_ + "\n";
            }
            if (exchange.sendHead(200, "application/vnd.apple.mpegurl",
                                  static_cast<long long>(body.size()))) {
                exchange.send(body);
            }
        });
        server_.handle("/seg.ts", [this](FixtureHTTPServer::Exchange& exchange) {
            const auto n = queryNumber(exchange);
            std::string body;
            {
                std::lock_guard guard(lock_);
                // An empty segment is answered with status 200 and length 0. It has to look like a
                // success, since an error status would fail the relay at once.
                body = emptySegments_ ? "" : segmentBody(n);
            }
            if (exchange.sendHead(200, "video/mp2t", static_cast<long long>(body.size()))) {
                exchange.send(body);
            }
        });
    }

    // Replaces the window and the end mark in one step, so a poll sees either the old state or the
    // new one. A slide set by slideOnEveryPoll() stays in force and moves on from the new numbers.
    void show(std::int64_t first, std::int64_t last, bool ended = false) {
        std::lock_guard guard(lock_);
        listed_ = true;
        first_ = first;
        last_ = last;
        ended_ = ended;
    }
    void showNothing() {
        std::lock_guard guard(lock_);
        listed_ = false;
    }
    // The window slides one segment on every poll.
    void slideOnEveryPoll() {
        std::lock_guard guard(lock_);
        // The playlist handler calls this with lock_ already held, so it changes the window
        // without locking. Taking the mutex again here would lock it twice on one thread.
        onPoll_ = [this] {
            ++first_;
            ++last_;
        };
    }
    // The relay derives its poll pause from this value, so a test sets it to choose how far apart
    // the loads are.
    void announceTarget(std::string seconds) {
        std::lock_guard guard(lock_);
        target_ = std::move(seconds);
    }
    void serveEmptySegments() {
        std::lock_guard guard(lock_);
        emptySegments_ = true;
    }
    std::string url() const { return server_.url(path_); }
    // Counts requests for the playlist only, not for segments, so it equals the number of loads
    // the relay has begun.
    int polls() const { return server_.requestCount(path_); }

private:
    FixtureHTTPServer& server_;
    std::string path_;
    // Guards every member declared below it; the server's threads read them while the test thread
    // sets them.
    std::mutex lock_;
    // Until show() is called the playlist lists no segments.
    bool listed_ = false;
    std::int64_t first_ = 0;
    std::int64_t last_ = 0;
    bool ended_ = false;
    bool emptySegments_ = false;
    std::string target_ = "0.05";
    std::function<void()> onPoll_;
};

// The outcome of one drain(). The first two vectors grow together, one mark for each block. Blocks
// read before a failure are kept, and error stays empty both at a normal end and when the limit
// was reached.
struct Drained {
    std::vector<std::vector<std::uint8_t>> blocks;
    std::vector<bool> discontinuities; // of each block
    std::optional<std::string> error;
    // Set only for an HLSError. Another exception fills error and leaves this empty, which is how
    // a test can tell them apart.
    std::optional<HLSKind> kind;

    // A block without a label becomes -1, a number no fixture uses, so a foreign block shows up as
    // a failed comparison and not as an exception.
    std::vector<std::int64_t> sequences() const {
        std::vector<std::int64_t> result;
        for (const auto& block : blocks) {
            result.push_back(sequenceOf(block).value_or(-1));
        }
        return result;
    }
};

// Reads up to `limit` blocks, to the end, or to the first failure.
Drained drain(HLSProxySource& relay, std::size_t limit = 1000) {
    // Kept outside the try block so that a failure after some blocks does not lose them.
    Drained result;
    try {
        // The limit is tested before the read. On a live playlist one read too many would wait for
        // a segment the test has not published yet. The relay keeps its place, so a later call
        // goes on where this one stopped.
        while (result.blocks.size() < limit) {
            auto block = relay.nextChunk();
            if (!block) {
                break;
            }
            result.blocks.push_back(std::move(*block));
            // The mark belongs to the block just returned, so it has to be asked for before the
            // next nextChunk() call.
            result.discontinuities.push_back(relay.discontinuity());
        }
    } catch (const HLSError& error) {
        // Caught ahead of the general case so that the kind is kept along with the text.
        result.error = error.what();
        result.kind = error.kind();
    } catch (const std::exception& error) {
        result.error = error.what();
    }
    return result;
}

// One instance serves all the tests, so they can share the same generated files.
const testing::FFmpegHLS& ffmpegHLS() {
    return testing::FFmpegHLS::shared();
}

// A macro because ASSERT_TRUE returns from the function it stands in. Inside a helper it would
// leave only the helper and the test would carry on. A test without its fixtures fails here with
// the reason.
#define REQUIRE_FFMPEG_HLS() ASSERT_TRUE(ffmpegHLS().ready()) << ffmpegHLS().error

TEST(HLSProxySourceTest, RelaysEverySegmentOfAnEndedPlaylistUnchangedAsOneTransportStream) {
    REQUIRE_FFMPEG_HLS();
    // Holds the whole request head, not just one header; the check below searches it for the
    // User-Agent line.
    std::string userAgents;
    std::mutex headLock;
    const auto playlist = testing::readAll(ffmpegHLS().dir / "ts/index.m3u8");
    // Made after what its handler shares: its threads are joined when it goes.
    FixtureHTTPServer server;
    ffmpegHLS().serve(server, "ts", "vod");
    // The playlist gets a handler of its own so that the request head can be captured. The
    // segments it lists are still answered by what serve() set up.
    server.handle("/vod/index.m3u8", [&](FixtureHTTPServer::Exchange& exchange) {
        {
            std::lock_guard guard(headLock);
            userAgents = exchange.head();
        }
        if (exchange.sendHead(200, "application/vnd.apple.mpegurl",
                              static_cast<long long>(playlist.size()))) {
            exchange.send(playlist);
        }
    });

    HLSProxySource relay(server.url("/vod/index.m3u8"), quick());
    const auto drained = drain(relay);
    ASSERT_EQ(drained.error, std::nullopt);
    // Reading past the end gives nullopt again. Together with the request count below this shows
    // that an ended playlist is not loaded a second time.
    EXPECT_EQ(relay.nextChunk(), std::nullopt);

    const auto names = ffmpegHLS().segments("ts");
    ASSERT_EQ(drained.blocks.size(), names.size());
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto expected = testing::readAll(ffmpegHLS().dir / "ts" / names[i]);
        // Compares whole blocks, which also shows that one block is one segment: nothing is split,
        // merged or rewritten on the way.
        EXPECT_EQ(std::string(drained.blocks[i].begin(), drained.blocks[i].end()), expected) << names[i];
        joined += expected;
    }
    EXPECT_EQ(server.requestCount("/vod/index.m3u8"), 1);
    EXPECT_NE(userAgents.find("User-Agent: Ondaro\r\n"), std::string::npos) << userAgents;

    const testing::TempDir out;
    // The stream is a temporary that is closed at the end of this statement, so ffprobe finds a
    // complete file.
    std::ofstream(out / "joined.ts", std::ios::binary) << joined;
    // The output options strip wrappers and keys, leaving bare values: the container name and one
    // type for each stream. That is why plain searches are enough below.
    const auto probe = testing::run("ffprobe -v error -show_entries format=format_name:stream=codec_type -of "
                                    "default=nw=1:nk=1 '" +
                                    (out / "joined.ts").string() + "'");
    EXPECT_NE(probe.find("mpegts"), std::string::npos) << probe;
    EXPECT_NE(probe.find("video"), std::string::npos) << probe;
    EXPECT_NE(probe.find("audio"), std::string::npos) << probe;
}

TEST(HLSProxySourceTest, FollowsTheHighestBandwidthTheFirstListedAmongEquals) {
    REQUIRE_FFMPEG_HLS();
    FixtureHTTPServer server;
    // Only the v2 directory is given real files, so a wrong choice fails by content as well as by
    // request count. A choice that let a later equal bandwidth win would end at v3.
    ffmpegHLS().serve(server, "ts", "v2");
    server.serve("/master.m3u8", "#EXTM3U\n"
                                 "#EXT-X-STREAM-INF:BANDWIDTH=800000\nv1/index.m3u8\n"
                                 "#EXT-X-STREAM-INF:BANDWIDTH=2500000\nv2/index.m3u8\n"
                                 "#EXT-X-STREAM-INF:BANDWIDTH=2500000\nv3/index.m3u8\n");
    HLSProxySource relay(server.url("/master.m3u8"), quick());
    const auto first = relay.nextChunk();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::string(first->begin(), first->end()), testing::readAll(ffmpegHLS().dir / "ts/seg000.ts"));
    EXPECT_EQ(server.requestCount("/v1/index.m3u8"), 0);
    EXPECT_EQ(server.requestCount("/v3/index.m3u8"), 0);
    // One address for each step to the first block: the master playlist, the media playlist chosen
    // from it, and the segment.
    EXPECT_EQ(relay.trail(),
              (std::vector<std::string>{server.url("/master.m3u8"), server.url("/v2/index.m3u8"),
                                        server.url("/v2/seg000.ts")}));
    // The trail is closed once a block is out.
    drain(relay);
    EXPECT_EQ(relay.trail().size(), 3u);
}

TEST(HLSProxySourceTest, FollowsAtMostFourMasterPlaylistsInARow) {
    // Each case chains that many master playlists before the media playlist. With four, m1 leads
    // to m2, m3, m4 and then the media playlist; with five, the relay gives up before it asks for
    // the media playlist.
    const struct {
        int masters;
        bool reaches;
    } cases[] = {{1, true}, {4, true}, {5, false}};
    for (const auto& test : cases) {
        FixtureHTTPServer server;
        for (int i = 1; i <= test.masters; ++i) {
            // The last master points at the media playlist, each one before it at the next master.
            const auto next = i == test.masters ? std::string("media.m3u8")
                                                : std::string("m").append(std::to_string(i + 1)) + ".m3u8";
            server.serve("/m" + std::to_string(i) + ".m3u8",
                         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" + next + "\n");
        }
        server.serve("/media.m3u8", mediaPlaylist(0, 1, true));
        serveSegments(server);
        HLSProxySource relay(server.url("/m1.m3u8"), quick());
        const auto drained = drain(relay);
        if (test.reaches) {
            EXPECT_EQ(drained.sequences(), (std::vector<std::int64_t>{0, 1})) << test.masters;
            EXPECT_EQ(drained.error, std::nullopt) << test.masters;
        } else {
            EXPECT_EQ(drained.kind, HLSKind::notAPlaylist) << test.masters;
            EXPECT_EQ(drained.error, "URL did not return an HLS playlist");
            EXPECT_EQ(server.requestCount("/media.m3u8"), 0);
        }
    }
}

TEST(HLSProxySourceTest, FirstLoadOfALivePlaylistStartsThreeSegmentsFromTheEdge) {
    // The start is last - 2, but not before the window begins: 100 to 109 starts at 107, while 0
    // to 0 has just the one segment to give.
    const struct {
        std::int64_t first, last;
        std::vector<std::int64_t> queued;
    } cases[] = {
        {100, 109, {107, 108, 109}},
        {5, 8, {6, 7, 8}},
        {5, 7, {5, 6, 7}},
        {0, 0, {0}},
    };
    for (const auto& test : cases) {
        FixtureHTTPServer server;
        Upstream upstream(server);
        upstream.show(test.first, test.last);
        HLSProxySource relay(upstream.url(), quick());
        EXPECT_EQ(drain(relay, test.queued.size()).sequences(), test.queued)
            << test.first << ".." << test.last;
        // Nothing is queued twice: the next block waits for a new segment.
        upstream.show(test.first + 1, test.last + 1);
        // The window moved by one, so all but its last entry were listed before. For 100 to 109
        // the new window is 101 to 110 and only 110 may come.
        EXPECT_EQ(drain(relay, 1).sequences(), (std::vector<std::int64_t>{test.last + 1}));
    }
}

TEST(HLSProxySourceTest, PollsUntilTheWindowMovesAndTakesEveryNewSegment) {
    FixtureHTTPServer server;
    Upstream upstream(server);
    upstream.show(100, 109);
    HLSProxySource relay(upstream.url(), quick());
    EXPECT_EQ(drain(relay, 3).sequences(), (std::vector<std::int64_t>{107, 108, 109}));

    // The read blocks until the window moves, so it needs a thread of its own. The test leaves the
    // relay alone until get() has returned.
    auto next = std::async(std::launch::async, [&] { return drain(relay, 2); });
    // The first drain took one load. Waiting for three means the relay has begun at least two more
    // loads of the same window without handing out anything twice.
    while (upstream.polls() < 3) { // the relay is polling an unchanged window
        std::this_thread::sleep_for(5ms);
    }
    // Moves by two at once, so both 110 and 111 must come out of one load.
    upstream.show(102, 111);
    const auto drained = next.get();
    EXPECT_EQ(drained.sequences(), (std::vector<std::int64_t>{110, 111}));
    EXPECT_EQ(drained.error, std::nullopt);
}

TEST(HLSProxySourceTest, APlaylistThatChangesAtEveryLoadIsLoadedNoSoonerThanItsPollPause) {
    FixtureHTTPServer server;
    Upstream upstream(server);
    upstream.announceTarget("1"); // loads 0.5 s apart
    upstream.show(100, 109);
    upstream.slideOnEveryPoll();
    // Taken before the relay exists, so the measured time covers all the loads and the bound below
    // cannot be too tight.
    const auto started = std::chrono::steady_clock::now();
    HLSProxySource relay(upstream.url(), quick());
    const auto drained = drain(relay, 8);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Every load brought one new segment, and none was lost.
    EXPECT_EQ(drained.sequences(), (std::vector<std::int64_t>{108, 109, 110, 111, 112, 113, 114, 115}));
    // The window slides before each answer. The first load shows 101 to 110 and queues 108, 109
    // and 110; five more loads bring 111 to 115 one at a time. That makes eight blocks from six
    // loads.
    EXPECT_EQ(upstream.polls(), 6);
    // One load is free and each further one costs half a second, so six loads need at least 2.5 s.
    EXPECT_LE(upstream.polls(), 1 + elapsed / 0.5) << "loads in " << elapsed << " s";
}

TEST(HLSProxySourceTest, AWindowThatRestartsItsNumberingIsLoadedAfresh) {
    FixtureHTTPServer server;
    Upstream upstream(server);
    upstream.show(100, 109);
    auto options = quick();
    options.stallTimeout = 30s; // a restart must not be taken for a stall
    HLSProxySource relay(upstream.url(), options);
    EXPECT_EQ(drain(relay, 3).sequences(), (std::vector<std::int64_t>{107, 108, 109}));
    // All the new numbers lie below 109, the last one taken, so by number alone none of them would
    // count as new. Seen as a restart, the window is treated like a first load and starts at 9 - 2
    // = 7.
    upstream.show(0, 9);
    const auto drained = drain(relay, 3);
    EXPECT_EQ(drained.sequences(), (std::vector<std::int64_t>{7, 8, 9}));
    EXPECT_EQ(drained.error, std::nullopt);
}

TEST(HLSProxySourceTest, ALivePlaylistThatStopsGivingSegmentsStalls) {
    const struct {
        const char* name;
        std::function<void(Upstream&)> setUp;
    } cases[] = {
        {"never lists a segment", [](Upstream& upstream) { upstream.showNothing(); }},
        {"keeps listing empty segments",
         [](Upstream& upstream) {
             upstream.show(0, 2);
             // New numbers keep appearing, so the playlist itself looks alive. The stall must come
             // from the lack of delivered data and not from an unchanged window.
             upstream.slideOnEveryPoll();
             upstream.serveEmptySegments();
         }},
    };
    for (const auto& test : cases) {
        FixtureHTTPServer server;
        Upstream upstream(server);
        test.setUp(upstream);
        auto options = quick();
        // Long enough for several polls at about 25 ms each, which the last check of this loop
        // depends on.
        options.stallTimeout = 300ms;
        HLSProxySource relay(upstream.url(), options);
        const auto drained = drain(relay);
        EXPECT_TRUE(drained.blocks.empty()) << test.name;
        EXPECT_EQ(drained.kind, HLSKind::stalled) << test.name;
        EXPECT_EQ(drained.error, "upstream stopped publishing new segments") << test.name;
        // The relay has to try again before it gives up; one fruitless load is not a stall.
        EXPECT_GE(upstream.polls(), 2) << test.name;
    }
}

TEST(HLSProxySourceTest, EmptySegmentsAreSkippedWithinTheSameCall) {
    FixtureHTTPServer server;
    // The empty segment comes first, so the first nextChunk() has to move on to the next one.
    // Returning an empty block, or nullopt as if the stream were over, would both fail here.
    server.serve("/vod.m3u8", "#EXTM3U\nempty.ts\nseg.ts?n=4\n#EXT-X-ENDLIST\n");
    server.serve("/empty.ts", "");
    server.serve("/seg.ts", segmentBody(4));
    HLSProxySource relay(server.url("/vod.m3u8"), quick());
    EXPECT_EQ(drain(relay).sequences(), (std::vector<std::int64_t>{4}));
}

TEST(HLSProxySourceTest, BadStatusesFailWithTheStatus) {
    // The first playlist is not served at all; the other two load well and fail at their segment.
    // Both kinds of request must report the status in the same way.
    const struct {
        std::string playlistPath; // the path the relay asks for
        int status;
    } cases[] = {{"/missing.m3u8", 404}, {"/segment-missing.m3u8", 404}, {"/segment-broken.m3u8", 500}};
    for (const auto& test : cases) {
        FixtureHTTPServer server;
        server.serve("/segment-missing.m3u8", "#EXTM3U\nnothing.ts\n#EXT-X-ENDLIST\n");
        server.serve("/segment-broken.m3u8", "#EXTM3U\nbroken.ts\n#EXT-X-ENDLIST\n");
        server.serve("/broken.ts", "oops", "text/plain", 500);
        HLSProxySource relay(server.url(test.playlistPath), quick());
        try {
            relay.nextChunk();
            // Reached only when nothing was thrown. The relay itself is made outside the try block
            // because loading begins with the first read.
            ADD_FAILURE() << test.playlistPath;
        } catch (const HLSError& error) {
            EXPECT_EQ(error.kind(), HLSKind::badStatus);
            EXPECT_EQ(error.status(), test.status);
            EXPECT_EQ(std::string(error.what()), "upstream returned HTTP " + std::to_string(test.status));
        }
    }
}

TEST(HLSProxySourceTest, SegmentsThatAreNotTransportStreamAreRefused) {
    const std::string ts = segmentBody(1);
    // The bodies contain zero bytes, so each is built with an explicit length; from a plain C
    // string it would end at the first zero. The literals are split after a hex escape because a
    // following letter such as the f of "ftyp" would be read as part of the escape.
    const struct {
        std::string body;
        std::optional<HLSKind> refusal; // none: handed on unchanged
    } cases[] = {
        {ts, std::nullopt},
        {std::string("\0\0\0\x18"
                     "ftypiso6\0\0\0\0",
                     16),
         HLSKind::unsupportedSegmentFormat},
        {std::string("\0\0\0\x18"
                     "stypmsdh",
                     12),
         HLSKind::unsupportedSegmentFormat},
        {std::string("\0\0\x02\0"
                     "moof\0\0\0\x10",
                     12),
         HLSKind::unsupportedSegmentFormat},
        {std::string("\0\0\0\x2c"
                     "sidx\0\0\0\0",
                     12),
         HLSKind::unsupportedSegmentFormat},
        {std::string("\0\0\0\x18"
                     "ftypiso",
                     11),
         std::nullopt}, // too short to be a box
        {std::string("ID3\x04\0\0\0\0\0\x3f"
                     "PRIV",
                     14),
         HLSKind::packedAudio},
        {std::string("\xFF\xF1\x50\x80\x02\x1F\xFC", 7), HLSKind::packedAudio},
    };
    for (const auto& test : cases) {
        FixtureHTTPServer server;
        server.serve("/vod.m3u8", "#EXTM3U\nsegment\n#EXT-X-ENDLIST\n");
        server.serve("/segment", test.body);
        HLSProxySource relay(server.url("/vod.m3u8"), quick());
        const auto drained = drain(relay);
        // Compares two optionals, so "no refusal" must match "no HLSError". An exception of
        // another type also leaves kind empty, but then the block count below fails.
        EXPECT_EQ(drained.kind, test.refusal) << drained.error.value_or("");
        if (test.refusal) {
            EXPECT_TRUE(drained.blocks.empty());
        } else {
            ASSERT_EQ(drained.blocks.size(), 1u);
            EXPECT_EQ(std::string(drained.blocks[0].begin(), drained.blocks[0].end()), test.body);
        }
    }
    // The text follows from the kind alone, with no stream involved.
    EXPECT_STREQ(HLSError(HLSKind::unsupportedSegmentFormat).what(),
                 "stream uses fMP4 segments (not MPEG-TS)");
}

TEST(HLSProxySourceTest, RefusesFragmentedMP4MadeByFFmpeg) {
    REQUIRE_FFMPEG_HLS();
    FixtureHTTPServer server;
    // Real fMP4 output from FFmpeg, as a check beside the handmade boxes of the test above.
    ffmpegHLS().serve(server, "fmp4", "cmaf");
    HLSProxySource relay(server.url("/cmaf/index.m3u8"), quick());
    const auto drained = drain(relay);
    EXPECT_TRUE(drained.blocks.empty());
    EXPECT_EQ(drained.kind, HLSKind::unsupportedSegmentFormat);
    EXPECT_EQ(drained.error, "stream uses fMP4 segments (not MPEG-TS)");
}

TEST(HLSProxySourceTest, RefusesEncryptedSegments) {
    // METHOD=NONE states that the segments are not encrypted, so a key line alone must not lead to
    // a refusal.
    const struct {
        std::string keyLine;
        bool refused;
    } cases[] = {
        {"#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x00000000000000000000000000000001\n", true},
        {"#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key\"\n", true},
        {"#EXT-X-KEY:METHOD=NONE\n", false},
    };
    for (const auto& test : cases) {
        FixtureHTTPServer server;
        server.serve("/vod.m3u8", mediaPlaylist(0, 1, true, test.keyLine));
        serveSegments(server);
        HLSProxySource relay(server.url("/vod.m3u8"), quick());
        const auto drained = drain(relay);
        if (test.refused) {
            EXPECT_EQ(drained.error, "encrypted HLS is not supported") << test.keyLine;
            // The refusal comes from the playlist: no segment is asked for first.
            EXPECT_EQ(server.requestCount("/seg.ts"), 0);
        } else {
            EXPECT_EQ(drained.sequences(), (std::vector<std::int64_t>{0, 1})) << test.keyLine;
        }
    }
}

TEST(HLSProxySourceTest, ASegmentThatIsAPlaylistIsFollowedToItsLiveEdge) {
    FixtureHTTPServer server;
    Upstream inner(server, "/inner.m3u8");
    inner.show(100, 109);
    // The outer playlist has no end tag and its only entry is itself a playlist. The relay moves
    // over to the inner one for good, so later polls go there and the outer one is loaded once.
    server.serve("/outer.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:0.05\ninner.m3u8\n");
    HLSProxySource relay(server.url("/outer.m3u8"), quick());
    EXPECT_EQ(drain(relay, 3).sequences(), (std::vector<std::int64_t>{107, 108, 109}));
    inner.show(101, 110);
    EXPECT_EQ(drain(relay, 1).sequences(), (std::vector<std::int64_t>{110}));
    EXPECT_EQ(server.requestCount("/outer.m3u8"), 1);
}

TEST(HLSProxySourceTest, APlaylistInAnEndedPlaylistIsPlayedAfterTheSegmentsBeforeIt) {
    FixtureHTTPServer server;
    // Here the nested playlist comes second in an ended list, so segment 1 has to be handed out
    // before the switch and 5 and 6 after it.
    server.serve("/outer.m3u8", "#EXTM3U\nseg.ts?n=1\ninner.m3u8\n#EXT-X-ENDLIST\n");
    server.serve("/inner.m3u8", mediaPlaylist(5, 6, true));
    serveSegments(server);
    HLSProxySource relay(server.url("/outer.m3u8"), quick());
    const auto drained = drain(relay);
    EXPECT_EQ(drained.sequences(), (std::vector<std::int64_t>{1, 5, 6}));
    // Only the first block of the inner playlist is marked. Block 6 follows 5 within the same
    // playlist, so its mark is false again.
    EXPECT_EQ(drained.discontinuities, (std::vector<bool>{false, true, false})) << "another playlist's clock";
    EXPECT_EQ(drained.error, std::nullopt);
    // What came after the first block is not the trail's business.
    EXPECT_EQ(relay.trail(),
              (std::vector<std::string>{server.url("/outer.m3u8"), server.url("/seg.ts?n=1")}));
}

TEST(HLSProxySourceTest, PlaylistsNestedInSegmentsEndAfterABoundedNumberOfSwitches) {
    FixtureHTTPServer server;
    // The playlist lists itself, so following it would go on forever without a bound on the
    // switches.
    server.serve("/self.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:0.05\nself.m3u8\n");
    HLSProxySource relay(server.url("/self.m3u8"), quick());
    const auto drained = drain(relay);
    EXPECT_EQ(drained.kind, HLSKind::notAPlaylist);
    // An upper bound, not an exact count: it allows two requests for each permitted switch and two
    // for the starting playlist. quick() leaves the limit at its default.
    EXPECT_LE(server.requestCount("/self.m3u8"), 2 * (quick().maxSegmentSwitches + 1));
}

TEST(HLSProxySourceTest, TextThatIsNotAPlaylistIsRefused) {
    FixtureHTTPServer server;
    server.serve("/page.m3u8", "<html>Channel unavailable</html>", "text/html");
    HLSProxySource relay(server.url("/page.m3u8"), quick());
    EXPECT_EQ(drain(relay).error, "URL did not return an HLS playlist");
}

TEST(HLSProxySourceTest, LoadsOnlyHTTPAddresses) {
    // Three ways to a forbidden scheme: a variant, a segment and a redirect. The first two are
    // visible in the playlist and refused there; the redirect shows only while loading, hence the
    // other message.
    const struct {
        std::string playlist;
        std::string error;
    } cases[] = {
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nftp://127.0.0.1/variant.m3u8\n",
         "playlist points to an address that is not http or https"},
        {"#EXTM3U\nfile:///etc/passwd\n#EXT-X-ENDLIST\n",
         "playlist points to an address that is not http or https"},
        {"#EXTM3U\nredirected.ts\n#EXT-X-ENDLIST\n", "Only http and https addresses can be loaded"},
    };
    for (const auto& test : cases) {
        FixtureHTTPServer server;
        server.serve("/index.m3u8", test.playlist);
        // Registered for each case but reached only by the third.
        server.redirect("/redirected.ts", "file:///etc/passwd");
        HLSProxySource relay(server.url("/index.m3u8"), quick());
        const auto drained = drain(relay);
        EXPECT_TRUE(drained.blocks.empty());
        ASSERT_TRUE(drained.error.has_value());
        // Only the start is compared, so the message may go on with details.
        EXPECT_TRUE(drained.error->starts_with(test.error)) << *drained.error;
    }
}

TEST(HLSProxySourceTest, PlaylistAndSegmentSizesAreCapped) {
    // Each case lowers one cap and leaves the other at 1 MiB, so it is clear which one took
    // effect. The playlist is 224 bytes long, over the cap of 64; the segment is 188 bytes, over
    // the cap of 100.
    const struct {
        std::size_t playlistBytes;
        std::size_t segmentBytes;
    } cases[] = {{64, 1 << 20}, {1 << 20, 100}};
    for (const auto& test : cases) {
        FixtureHTTPServer server;
        server.serve("/vod.m3u8", mediaPlaylist(0, 5, true));
        server.serve("/seg.ts", segmentBody(0));
        auto options = quick();
        options.maxPlaylistBytes = test.playlistBytes;
        options.maxSegmentBytes = test.segmentBytes;
        HLSProxySource relay(server.url("/vod.m3u8"), options);
        try {
            relay.nextChunk();
            ADD_FAILURE() << test.playlistBytes;
        } catch (const URLLoadError& error) {
            EXPECT_EQ(error.kind(), URLLoadError::Kind::bodyTooLarge);
        }
    }
}

TEST(HLSProxySourceTest, TheQueueIsBoundedWithoutLosingAnEndedPlaylist) {
    // The loads are 100 segments divided by the queue size, rounded up. With 64 places the first
    // load queues 1 to 64 and the second 65 to 100; with 10 places it takes ten loads. None is
    // spent on finding out that the list is over.
    const struct {
        std::size_t maxQueued;
        int playlistLoads;
    } cases[] = {{128, 1}, {64, 2}, {10, 10}};
    for (const auto& test : cases) {
        FixtureHTTPServer server;
        Upstream upstream(server);
        upstream.show(1, 100, true);
        auto options = quick();
        options.maxQueuedSegments = test.maxQueued;
        HLSProxySource relay(upstream.url(), options);
        const auto drained = drain(relay);
        std::vector<std::int64_t> expected(100);
        std::iota(expected.begin(), expected.end(), 1);
        // An ended playlist keeps its oldest entries when the queue is full and fetches the rest
        // by loading again, so the order has no gaps.
        EXPECT_EQ(drained.sequences(), expected) << test.maxQueued;
        EXPECT_EQ(upstream.polls(), test.playlistLoads) << test.maxQueued;
    }
}

TEST(HLSProxySourceTest, ALiveQueueKeepsTheNewestSegments) {
    FixtureHTTPServer server;
    Upstream upstream(server);
    upstream.show(100, 109);
    auto options = quick();
    options.maxQueuedSegments = 5;
    HLSProxySource relay(upstream.url(), options);
    EXPECT_EQ(drain(relay, 3).sequences(), (std::vector<std::int64_t>{107, 108, 109}));
    // Thirty new segments meet a queue of five. Unlike an ended playlist, a live one drops the
    // oldest, because staying near the edge matters more than completeness, so 135 to 139 remain.
    upstream.show(110, 139);
    EXPECT_EQ(drain(relay, 5).sequences(), (std::vector<std::int64_t>{135, 136, 137, 138, 139}));
}

// Each block says whether it may not follow the one before on one clock: listed after the tag (or
// after a segment passed over that was), or the first after the upstream numbered its segments
// afresh (or the first of another media playlist, which the test of a playlist in an ended
// playlist shows).
TEST(HLSProxySourceTest, EachBlockTellsWhetherItFollowsADiscontinuity) {
    // Segments [first, last]; a tag before those of `tagged`, "empty.ts" for those of `empty`.
    const auto listing = [](std::int64_t first, std::int64_t last, bool ended, std::set<std::int64_t> tagged,
                            std::set<std::int64_t> empty = {}) {
        std::string text =
            "#EXTM3U\n#EXT-X-TARGETDURATION:0.05\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
        for (std::int64_t n = first; n <= last; ++n) {
            // The std::string in the middle makes both joins string operations; without it the
            // first would add two character pointers, which does not compile. An empty segment
            // carries no number in its address but still uses up one in the sequence.
            text += (tagged.count(n) ? "#EXT-X-DISCONTINUITY\n" : "") + std::string("#EXTINF:0.05,\n") +
                    (empty.count(n) ? "empty.ts" : "seg.ts?n=" + std::to_string(n)) + "\n";
        }
        return text + (ended ? "#EXT-X-ENDLIST\n" : "");
    };
    // In the first case the mark of the skipped segment 4 passes to 5. In the second, 7 is the
    // first block after the numbering restarts. In the third, segment 120 falls out of the queue
    // of five along with its tag, so 135, the oldest one kept, carries the mark.
    const struct {
        const char* name;
        std::vector<std::string> loads; // the playlist of each load; the last stays
        std::size_t maxQueued;
        std::vector<std::int64_t> sequences;
        std::vector<bool> marked;
    } cases[] = {
        {"tagged segments, one of them empty",
         {listing(1, 5, true, {2, 4}, {4})},
         64,
         {1, 2, 3, 5},
         {false, true, false, true}},
        {"numbering started again",
         {listing(100, 109, false, {}), listing(0, 9, false, {})},
         64,
         {107, 108, 109, 7, 8, 9},
         {false, false, false, true, false, false}},
        {"a tagged segment dropped from a full queue",
         {listing(100, 109, false, {}), listing(110, 139, false, {120})},
         5,
         {107, 108, 109, 135, 136},
         {false, false, false, true, false}},
    };
    for (const auto& test : cases) {
        FixtureHTTPServer server;
        // Counts the loads across the server's threads, hence atomic.
        std::atomic<std::size_t> loads{0};
        server.handle("/live.m3u8", [&](FixtureHTTPServer::Exchange& exchange) {
            // The first load gets the first playlist, the second gets the second, and from then on
            // the index stays at the last one.
            const std::string body = test.loads[std::min(loads++, test.loads.size() - 1)];
            if (exchange.sendHead(200, "application/vnd.apple.mpegurl",
                                  static_cast<long long>(body.size()))) {
                exchange.send(body);
            }
        });
        server.serve("/empty.ts", "");
        serveSegments(server);
        auto options = quick();
        options.maxQueuedSegments = test.maxQueued;
        HLSProxySource relay(server.url("/live.m3u8"), options);
        // The limit equals the number of blocks expected; without it the live cases would go on
        // polling until they stalled.
        const auto drained = drain(relay, test.sequences.size());
        EXPECT_EQ(drained.sequences(), test.sequences) << test.name;
        EXPECT_EQ(drained.discontinuities, test.marked) << test.name;
    }
}

TEST(HLSProxySourceTest, SequenceNumbersAtTheTopOfTheRangeDoNotWrap) {
    FixtureHTTPServer server;
    Upstream upstream(server);
    // The last segment has the largest number that fits, so a "next number" computed as last + 1
    // would overflow and could make old segments look new or the numbering look restarted.
    upstream.show(top - 2, top, true);
    HLSProxySource ended(upstream.url(), quick());
    EXPECT_EQ(drain(ended).sequences(), (std::vector<std::int64_t>{top - 2, top - 1, top}));

    upstream.show(top - 2, top);
    auto options = quick();
    // Nothing can follow the top number, so the live relay must go quiet and stall. The short
    // timeout makes that quick, and repeated segments would show up in the list.
    options.stallTimeout = 200ms;
    HLSProxySource live(upstream.url(), options);
    const auto drained = drain(live);
    EXPECT_EQ(drained.sequences(), (std::vector<std::int64_t>{top - 2, top - 1, top}));
    EXPECT_EQ(drained.kind, HLSKind::stalled);
}

TEST(HLSProxySourceTest, CancelBeforeTheFirstReadSendsNothing) {
    FixtureHTTPServer server;
    Upstream upstream(server);
    upstream.show(0, 5);
    HLSProxySource relay(upstream.url(), quick());
    relay.cancel();
    // A second cancel must do no harm.
    relay.cancel();
    // Cancelling reads as the end of the stream and not as an error, even when nothing was read
    // before.
    EXPECT_EQ(relay.nextChunk(), std::nullopt);
    EXPECT_EQ(upstream.polls(), 0);
    EXPECT_TRUE(relay.trail().empty());
}

TEST(HLSProxySourceTest, CancelWakesALoadAndAPauseAndEndsQuietly) {
    // The two cases leave the reader blocked in different places: inside a load that gets no
    // answer, and in the wait between two loads.
    const struct {
        const char* name;
        std::function<std::string(FixtureHTTPServer&)> setUp; // the relay's address
    } cases[] = {
        {"silent upstream",
         [](FixtureHTTPServer& server) {
             server.stall("/silent.m3u8");
             return server.url("/silent.m3u8");
         }},
        {"pause between polls",
         [](FixtureHTTPServer& server) {
             // A target of 600 s means a pause of 300 s, far beyond the 30 s the test is willing
             // to wait, so only the cancel can end it in time.
             server.serve("/empty.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:600\n");
             return server.url("/empty.m3u8");
         }},
    };
    for (const auto& test : cases) {
        FixtureHTTPServer server;
        auto options = quick();
        // These three are raised so that no timeout can end the read and pass for a working
        // cancel.
        options.idleTimeout = 600s;
        options.transferTimeout = 600s;
        options.stallTimeout = 600s;
        HLSProxySource relay(test.setUp(server), options);
        auto read = std::async(std::launch::async, [&] { return drain(relay); });
        // Each case asks for only one of the two addresses, so the sum tells that its request has
        // arrived.
        while (server.requestCount("/silent.m3u8") + server.requestCount("/empty.m3u8") == 0) {
            std::this_thread::sleep_for(5ms);
        }
        // The request has been seen, but the relay may still be handling the answer. The short
        // wait gives it time to reach the pause.
        std::this_thread::sleep_for(50ms);
        relay.cancel();
        ASSERT_EQ(read.wait_for(30s), std::future_status::ready) << test.name; // not hung
        const auto drained = read.get();
        EXPECT_TRUE(drained.blocks.empty()) << test.name;
        EXPECT_EQ(drained.error, std::nullopt) << test.name;
        EXPECT_EQ(relay.nextChunk(), std::nullopt);
    }
}

TEST(HLSProxySourceTest, TrailListsEachAddressOnceDecodedAndBounded) {
    FixtureHTTPServer server;
    // The addresses are escaped here and readable in the trail: %C3%A9 becomes é and %20 a space.
    // The %ZZ further down is not valid hex, so it has nothing to decode to.
    server.serve("/caf%C3%A9/index.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nmedia%20one.m3u8\n");
    // A redirect adds an entry: both the address asked for and the one it led to appear in the
    // trail.
    server.redirect("/caf%C3%A9/media%20one.m3u8", "/moved/media.m3u8");
    server.serve("/moved/media.m3u8", "#EXTM3U\nseg%ZZ.ts\n#EXT-X-ENDLIST\n");
    server.serve("/moved/seg%ZZ.ts", segmentBody(0));
    HLSProxySource relay(server.url("/caf%C3%A9/index.m3u8"), quick());
    EXPECT_EQ(drain(relay).sequences(), (std::vector<std::int64_t>{0}));
    // Relative addresses resolve against where a redirect led; a malformed escape stays as written.
    EXPECT_EQ(relay.trail(),
              (std::vector<std::string>{server.url("/café/index.m3u8"), server.url("/café/media one.m3u8"),
                                        server.url("/moved/media.m3u8"), server.url("/moved/seg%ZZ.ts")}));

    auto options = quick();
    // The same journey has four addresses, so a cap of two must take effect.
    options.maxTrailEntries = 2;
    HLSProxySource bounded(server.url("/caf%C3%A9/index.m3u8"), options);
    drain(bounded);
    EXPECT_EQ(bounded.trail().size(), 2u);
}

TEST(HLSProxySourceTest, ASegmentCountsItsOwnClockElseItsListedDurationBoundedByItsTarget) {
    const HLSProxySource::Options defaults; // 1 s where nothing is known, 45 s before a stall
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::optional<double> none;
    // A usable measured length comes first: 7200 s against a target of 6 is cut to 6.5, and with
    // no target, or a huge one, to 45. Otherwise the listed length counts up to the target, so 1e9
    // with a target of 1 gives 1. A listed length that is 0, infinite or no number gives way to
    // the target, and with no target the result is 1. A measurement of 0 or NaN counts as none.
    const struct {
        const char* name;
        double listed;
        std::optional<double> target;
        std::optional<double> measured;
        double seconds;
    } cases[] = {
        {"as listed", 1, 1, none, 1},
        {"shorter than the target", 0.25, 1, none, 0.25},
        {"a lie above the target", 1e9, 1, none, 1},
        {"a lie without a target", 1e9, none, 1, 1},
        {"a lie within the target", 4, 4, 1, 1},
        {"its clock a little longer than listed and the target", 1, 1, 1.04, 1.04},
        {"its clock shorter than the target", 1e9, 6, 2, 2},
        {"an understatement, measured", 0.001, 1, 1, 1},
        {"an understatement without a target, measured", 0.001, none, 2, 2},
        {"its clock longer than listed", 0.5, 2, 1.5, 1.5},
        {"its clock jumped, bounded by the target", 1, 6, 7200, 6.5},
        {"its clock jumped, no target", 1, none, 7200, 45},
        {"its clock jumped, a target that lies too", 1, 1e9, 7200, 45},
        {"listed without one", 0, 6, none, 6},
        {"listed as no number", nan, none, 0.5, 0.5},
        {"listed as infinite", inf, 2, none, 2},
        {"below 0, nothing else known", -1, none, none, 1},
        {"a lie, nothing else known", 1e9, none, none, 1},
        {"a clock that tells nothing", 2, none, 0, 1},
        {"a clock of no number", 2, none, nan, 1},
        {"a target that lies too", 1e9, 1e9, none, 45},
    };
    for (const auto& test : cases) {
        EXPECT_DOUBLE_EQ(HLSProxySource::segmentSeconds(test.listed, test.target, test.measured, defaults),
                         test.seconds)
            << test.name;
    }
}

// The stream's clock as the consumer paces it: each block ends where the segments so far end,
// each counted by what the segment's own clock says where it is given, else by its playlist.
TEST(HLSProxySourceTest, TheStreamClockCountsEachSegmentAsLongAsItPlays) {
    // No media sequence is given, so numbering starts at 0 and raising last only appends segments.
    // The duration is passed as text so that unusable values such as "soon" can be listed.
    const auto playlist = [](std::string_view head, std::string_view extinf, int last) {
        std::string text = "#EXTM3U\n" + std::string(head);
        for (int n = 0; n <= last; ++n) {
            text += "#EXTINF:" + std::string(extinf) + ",\nseg.ts?n=" + std::to_string(n) + "\n";
        }
        return text;
    };
    // Claims half a second for any segment with data, whatever the bytes say, so a measured result
    // is easy to tell from a listed one.
    const auto halfASecond = [](std::span<const std::uint8_t> segment) -> std::optional<double> {
        return segment.empty() ? std::nullopt : std::optional(0.5);
    };
    const struct {
        const char* name;
        std::string_view head;
        std::string_view extinf;
        // Left empty, it means segments are not measured and the playlist's numbers decide.
        std::function<std::optional<double>(std::span<const std::uint8_t>)> measure;
        double perSegment;
    } cases[] = {
        {"as listed", "#EXT-X-TARGETDURATION:0.5\n", "0.25", {}, 0.25},
        {"a lie above the target", "#EXT-X-TARGETDURATION:0.75\n", "1e9", {}, 0.75},
        {"a lie within the target, measured", "#EXT-X-TARGETDURATION:0.75\n", "0.75", halfASecond, 0.5},
        {"no target, unusable durations", "", "", {}, 0.2},
        {"no target, unusable durations, measured", "", "soon", halfASecond, 0.5},
        {"no target, a lie, measured", "", "1e9", halfASecond, 0.5},
        {"an understatement, measured", "#EXT-X-TARGETDURATION:1\n", "0.001", halfASecond, 0.5},
    };
    for (const auto& test : cases) {
        FixtureHTTPServer server;
        // Changed by the test while the server's threads read it. Starting at 4, the first load
        // lists 0 to 4 and the relay begins at 2.
        std::atomic<int> last{4};
        server.handle("/live.m3u8", [&](FixtureHTTPServer::Exchange& exchange) {
            const std::string body = playlist(test.head, test.extinf, last);
            if (exchange.sendHead(200, "application/vnd.apple.mpegurl",
                                  static_cast<long long>(body.size()))) {
                exchange.send(body);
            }
        });
        server.handle("/seg.ts", [](FixtureHTTPServer::Exchange& exchange) {
            const std::string body = segmentBody(queryNumber(exchange));
            if (exchange.sendHead(200, "video/mp2t", static_cast<long long>(body.size()))) {
                exchange.send(body);
            }
        });
        auto options = quick();
        // The fallback where neither the playlist nor a measurement gives a length; it accounts
        // for the 0.2 in the table.
        options.untimedSegmentDuration = 200ms;
        options.measureSegment = test.measure;
        HLSProxySource relay(server.url("/live.m3u8"), options);
        // The live edge: the last three segments of the first load, which may go out at once.
        for (int n = 1; n <= 3; ++n) {
            ASSERT_TRUE(relay.nextChunk()) << test.name;
            EXPECT_TRUE(relay.withinLiveEdge()) << test.name;
            // The clock already includes the block just returned: with 0.25 s each it reads 0.25,
            // 0.5 and 0.75.
            EXPECT_DOUBLE_EQ(relay.streamSeconds(), n * test.perSegment) << test.name;
        }
        // Publishes one more segment, so the next read has to wait for a later load. That block
        // was not part of the first load and therefore lies outside the live edge.
        last = 5;
        ASSERT_TRUE(relay.nextChunk()) << test.name;
        EXPECT_FALSE(relay.withinLiveEdge()) << test.name;
        EXPECT_DOUBLE_EQ(relay.streamSeconds(), 4 * test.perSegment) << test.name;
        // The edge keeps the length of the first three blocks while the stream clock goes on to
        // four. Both sides are compared exactly here, because the left one is an optional.
        EXPECT_EQ(relay.liveEdgeSeconds(), 3 * test.perSegment) << test.name;
    }
}

TEST(HLSProxySourceTest, AnEndedPlaylistHasNoLiveEdge) {
    FixtureHTTPServer server;
    Upstream upstream(server);
    upstream.show(0, 9, true);
    HLSProxySource relay(upstream.url(), quick());
    // An ended playlist is played from its beginning and not from the last three segments, so
    // there is no edge to report. Two blocks of 0.05 s put the clock at 0.1.
    ASSERT_EQ(drain(relay, 2).blocks.size(), 2u);
    EXPECT_FALSE(relay.withinLiveEdge());
    EXPECT_EQ(relay.liveEdgeSeconds(), std::nullopt);
    EXPECT_DOUBLE_EQ(relay.streamSeconds(), 0.1);
}

TEST(HLSProxySourceTest, PauseBetweenPollsIsHalfTheTargetDurationButAtLeastTheMinimum) {
    const HLSProxySource::Options defaults;
    // A target of 10 gives 5 s and one of 3 gives 1.5 s, while 0.5 and -4 are raised to the
    // default floor of one second. The huge value is held at 30 minutes; half of 1e300 s would not
    // fit into a count of milliseconds.
    const struct {
        double targetDuration;
        std::chrono::milliseconds pause;
    } cases[] = {{1, 1000ms}, {10, 5000ms}, {0.5, 1000ms}, {3, 1500ms}, {-4, 1000ms}, {1e300, 1800s}};
    for (const auto& test : cases) {
        EXPECT_EQ(HLSProxySource::pollPause(test.targetDuration, defaults), test.pause)
            << test.targetDuration;
    }
}

} // namespace
} // namespace ondaro
