/*
 * Drives RemoteProxySource against a local fixture HTTP server: a test scripts what a path
 * answers, points a relay at it and pulls blocks with nextChunk() until nullopt or a URLLoadError.
 * drain() folds that loop into one value, so the body and the error can be checked together. The
 * request goes out only with the first read, so tests that need it in flight read once or poll the
 * server's request count. The remaining tests cover cancelling, the queue bound with its pause and
 * resume, and destruction in the middle of a transfer.
 */
#include "core/sources/RemoteProxySource.h"

#include "tests/support/FixtureHTTPServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using testing::FixtureHTTPServer;
using namespace std::chrono_literals;
using Kind = URLLoadError::Kind;

struct Drained {
    std::string body;
    std::optional<URLLoadError> error;
    int blocks = 0;
};

// Reads to the end (or the first error), then checks that the relay stays ended.
Drained drain(RemoteProxySource& relay) {
    // An error does not discard what came before it: blocks already appended stay in the result,
    // so a reset after 70,000 bytes can be checked as both a body and an error.
    Drained result;
    try {
        while (auto block = relay.nextChunk()) {
            // The end is told by nullopt alone, so an empty block must not stand in for it.
            EXPECT_FALSE(block->empty());
            result.body.append(block->begin(), block->end());
            ++result.blocks;
        }
    } catch (const URLLoadError& error) {
        result.error = error;
    }
    // Asked twice because the end has to last: an error is thrown once, and later reads give
    // nullopt. A second throw would escape from here and fail the test.
    EXPECT_EQ(relay.nextChunk(), std::nullopt);
    EXPECT_EQ(relay.nextChunk(), std::nullopt);
    return result;
}

RemoteProxySource::Options quick() {
    return {.connectTimeout = 5s, .idleTimeout = 5s};
}

// Polls without a limit of its own, so call it only when a read is already under way on another
// thread; the relay sends nothing before that.
void waitForRequest(const FixtureHTTPServer& server, const std::string& path) {
    while (server.requestCount(path) == 0) {
        std::this_thread::sleep_for(5ms);
    }
}

// The endless fixture body counts bytes modulo 251 from its first byte on.
bool continuesPattern(const std::vector<std::uint8_t>& block, std::uint64_t& offset) {
    // The caller carries offset from block to block, so a fault at a block border shows too. Byte
    // 250 must be 250 and byte 251 must be 0. Losing a block of 8192 bytes would shift the pattern
    // by 160, since 8192 is 32 * 251 + 160.
    for (const auto byte : block) {
        if (byte != offset++ % 251) {
            return false;
        }
    }
    return true;
}

TEST(RemoteProxySourceTest, RelaysTheBodyUnchangedAndSendsNothingBeforeTheFirstRead) {
    std::string head;
    std::mutex headLock;
    std::string body;
    // 7 is odd, so i * 7 % 256 runs through all 256 byte values, NUL, CR and LF among them; a
    // relay that treated the body as text would alter it.
    for (int i = 0; i < 300'000; ++i) {
        body += static_cast<char>(i * 7 % 256);
    }
    // Made after what its handler shares: its threads are joined when it goes.
    FixtureHTTPServer server;
    server.handle("/live.ts", [&](FixtureHTTPServer::Exchange& exchange) {
        {
            // Handlers run on the server's threads, so head is written under the lock that the
            // test takes before reading it.
            std::lock_guard guard(headLock);
            head = exchange.head();
        }
        exchange.sendHead(200, "video/mp2t", static_cast<long long>(body.size()));
        exchange.send(body);
    });

    RemoteProxySource relay(server.url("/live.ts"), quick());
    // Gives a request sent by the constructor time to be counted; without the pause the check for
    // zero could pass too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requestCount("/live.ts"), 0);

    const auto drained = drain(relay);
    EXPECT_FALSE(drained.error);
    EXPECT_EQ(drained.body, body);
    EXPECT_EQ(server.requestCount("/live.ts"), 1);
    std::lock_guard guard(headLock);
    EXPECT_NE(head.find("\r\nUser-Agent: Ondaro\r\n"), std::string::npos) << head;
}

TEST(RemoteProxySourceTest, CancelBeforeTheFirstReadSendsNoRequest) {
    FixtureHTTPServer server;
    server.serve("/live.ts", "data");
    RemoteProxySource relay(server.url("/live.ts"), quick());
    // Cancelling twice must be harmless, and the reads after it must find the end without opening
    // a connection.
    relay.cancel();
    relay.cancel();

    EXPECT_EQ(relay.nextChunk(), std::nullopt);
    EXPECT_EQ(relay.nextChunk(), std::nullopt);
    EXPECT_EQ(server.requestCount("/live.ts"), 0);
}

// One upstream behaviour and its whole outcome. The body is what must have been relayed before the
// end or the error, an unset error means a plain end, and the status stays 0 for errors that come
// without an HTTP status.
struct UpstreamCase {
    std::string name;
    std::function<void(FixtureHTTPServer&)> setUp;
    std::string body;
    std::optional<Kind> error;
    long status = 0;
};

std::ostream& operator<<(std::ostream& out, const UpstreamCase& upstream) {
    return out << upstream.name;
}

class RemoteProxyUpstreamTest : public ::testing::TestWithParam<UpstreamCase> {};

// Each upstream is reached as "/live.ts".
TEST_P(RemoteProxyUpstreamTest, RelaysWhatTheUpstreamAnswers) {
    FixtureHTTPServer server;
    GetParam().setUp(server);
    RemoteProxySource relay(server.url("/live.ts"), {.connectTimeout = 5s, .idleTimeout = 300ms});

    const auto drained = drain(relay);
    EXPECT_EQ(drained.body, GetParam().body);
    // Stops the test on a mismatch, because the lines below dereference the expected error.
    ASSERT_EQ(drained.error.has_value(), GetParam().error.has_value())
        << (drained.error ? drained.error->what() : "");
    if (drained.error) {
        EXPECT_EQ(drained.error->kind(), *GetParam().error) << drained.error->what();
        EXPECT_EQ(drained.error->status(), GetParam().status);
    }
}

// Builds exactly the given number of redirects, from the target backwards. With 3 hops, /hop1
// leads to /final.ts, /hop2 to /hop1 and /live.ts to /hop2; with 1 hop, /live.ts leads straight to
// /final.ts.
void redirectChain(FixtureHTTPServer& server, int hops) {
    server.serve("/final.ts", "final body");
    for (int hop = 1; hop <= hops; ++hop) {
        const std::string from = hop == hops ? "/live.ts" : "/hop" + std::to_string(hop);
        server.redirect(from, hop == 1 ? "/final.ts" : "/hop" + std::to_string(hop - 1));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteProxyUpstreamTest,
    ::testing::Values(
        UpstreamCase{"NotFound", [](auto&) {}, "", Kind::badStatus, 404},
        UpstreamCase{"ServerErrorWithBody",
                     [](auto& s) { s.serve("/live.ts", "error page", "text/html", 503); }, "",
                     Kind::badStatus, 503},
        UpstreamCase{"EmptyBody", [](auto& s) { s.serve("/live.ts", ""); }, "", std::nullopt},
        UpstreamCase{"RedirectToAnotherURL", [](auto& s) { redirectChain(s, 1); }, "final body",
                     std::nullopt},
        UpstreamCase{"FiveRedirects", [](auto& s) { redirectChain(s, 5); }, "final body", std::nullopt},
        UpstreamCase{"SixRedirects", [](auto& s) { redirectChain(s, 6); }, "", Kind::tooManyRedirects},
        UpstreamCase{"RedirectToFile", [](auto& s) { s.redirect("/live.ts", "file:///etc/passwd"); }, "",
                     Kind::unsupportedScheme},
        UpstreamCase{"ResetAfterSomeBlocks",
                     [](auto& s) { s.resetMidBody("/live.ts", std::string(200'000, 'x'), 70'000); },
                     std::string(70'000, 'x'), Kind::connectionLost},
        UpstreamCase{"StalledBeforeHeaders", [](auto& s) { s.stall("/live.ts"); }, "", Kind::timedOut},
        UpstreamCase{"StalledAfterSomeBytes", [](auto& s) { s.stallAfterHeaders("/live.ts", 1000); },
                     std::string(1000, 'x'), Kind::timedOut}),
    [](const auto& info) { return info.param.name; });

TEST(RemoteProxySourceTest, RefusesAddressesThatAreNotHTTP) {
    const std::vector<std::pair<std::string, Kind>> cases = {
        {"file:///etc/passwd", Kind::unsupportedScheme},
        {"rtsp://127.0.0.1/live", Kind::unsupportedScheme},
        {"127.0.0.1/live.ts", Kind::badURL},
    };
    // The constructor accepts these addresses; the refusal comes from the first read. An address
    // without a scheme is a bad URL, not an unsupported scheme.
    for (const auto& [url, kind] : cases) {
        RemoteProxySource relay(url, quick());
        const auto drained = drain(relay);
        ASSERT_TRUE(drained.error) << url;
        EXPECT_EQ(drained.error->kind(), kind) << url;
    }
}

TEST(RemoteProxySourceTest, CancelWakesABlockedReadWithTheEnd) {
    FixtureHTTPServer server;
    server.stall("/live.ts");
    // Far-off limits: only the cancel can end the wait.
    RemoteProxySource relay(server.url("/live.ts"), {.connectTimeout = 60s, .idleTimeout = 60s});

    auto reader = std::async(std::launch::async, [&] { return drain(relay); });
    waitForRequest(server, "/live.ts");
    // The request has been counted, but the reader may not have settled into its wait yet.
    std::this_thread::sleep_for(50ms);
    relay.cancel();
    // Ten seconds is far below the 60 s limits, so a reader that is ready by now was ended by the
    // cancel and not by a timeout.
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    const auto drained = reader.get();
    EXPECT_FALSE(drained.error) << drained.error->what();
    EXPECT_EQ(drained.body, "");
    relay.cancel();
}

TEST(RemoteProxySourceTest, CancelAfterTheEndChangesNothing) {
    FixtureHTTPServer server;
    server.serve("/live.ts", "whole body");
    RemoteProxySource relay(server.url("/live.ts"), quick());

    EXPECT_EQ(drain(relay).body, "whole body");
    relay.cancel();
    relay.cancel();
    EXPECT_EQ(relay.nextChunk(), std::nullopt);
}

TEST(RemoteProxySourceTest, CancelAfterAnUnreadFailureEndsQuietly) {
    FixtureHTTPServer server;
    server.resetMidBody("/live.ts", std::string(10'000, 'x'), 3000);
    RemoteProxySource relay(server.url("/live.ts"), quick());
    auto first = relay.nextChunk();
    ASSERT_TRUE(first);
    // Gives the reset time to arrive before the cancel.
    std::this_thread::sleep_for(300ms);
    relay.cancel();

    const auto drained = drain(relay);
    EXPECT_FALSE(drained.error) << drained.error->what();
    // The cancel drops the pending error. It may drop queued bytes as well, so only the upper
    // limit of 3000 is certain.
    EXPECT_LE(first->size() + drained.body.size(), 3000u);
}

TEST(RemoteProxySourceTest, ALaggingConsumerPausesTheUpstreamWithinTheBound) {
    constexpr std::size_t bound = 64 * 1024;
    FixtureHTTPServer server;
    server.endless("/live.ts", 8192);
    // The lag below outlasts the idle limit: a paused transfer is not idle.
    RemoteProxySource relay(server.url("/live.ts"),
                            {.maxQueuedBytes = bound, .connectTimeout = 5s, .idleTimeout = 300ms});

    std::uint64_t offset = 0;
    auto first = relay.nextChunk();
    ASSERT_TRUE(first);
    ASSERT_TRUE(continuesPattern(*first, offset));

    // Waits until the upstream is held back: its output stops growing once the socket buffers fill.
    std::uint64_t sent = 0;
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto now = server.bytesSent("/live.ts");
        ASSERT_LE(relay.queuedBytes(), bound);
        // The earliest break is at i = 5, after six sleeps or 600 ms, so the lag is at least twice
        // the 300 ms idle limit.
        if (now == sent && i >= 5) {
            break;
        }
        sent = now;
    }
    EXPECT_LE(relay.queuedBytes(), bound);
    // A queue more than half full shows that the relay reads ahead of its consumer instead of
    // fetching block by block.
    EXPECT_GT(relay.queuedBytes(), bound / 2);

    // Draining resumes the transfer, bytes neither lost nor repeated across the pauses.
    while (offset < sent + 4 * 1024 * 1024) {
        auto block = relay.nextChunk();
        ASSERT_TRUE(block);
        ASSERT_TRUE(continuesPattern(*block, offset)) << "at " << offset;
        ASSERT_LE(relay.queuedBytes(), bound);
    }
}

// Destroys the relay on another thread; false when that takes implausibly long.
bool destroyedPromptly(std::unique_ptr<RemoteProxySource> relay) {
    // The lambda owns the relay, so its destructor runs on the other thread while this one keeps
    // the time.
    auto destroyed = std::async(std::launch::async, [relay = std::move(relay)]() mutable { relay.reset(); });
    return destroyed.wait_for(10s) == std::future_status::ready;
}

TEST(RemoteProxySourceTest, DestroyingAnActiveRelayReturns) {
    FixtureHTTPServer server;
    server.endless("/live.ts", 8192);
    server.endless("/paced.ts", 188, 20ms);
    server.stall("/stalled.ts");

    // Paused: the queue is full and nobody reads.
    auto paused = std::make_unique<RemoteProxySource>(
        server.url("/live.ts"), RemoteProxySource::Options{.maxQueuedBytes = 32 * 1024});
    ASSERT_TRUE(paused->nextChunk());
    while (paused->queuedBytes() < 16 * 1024) {
        std::this_thread::sleep_for(5ms);
    }
    // Waiting for the next block.
    auto streaming = std::make_unique<RemoteProxySource>(server.url("/paced.ts"));
    ASSERT_TRUE(streaming->nextChunk());
    // Waiting for an answer that never comes, its reader woken by a cancel.
    auto stalled = std::make_unique<RemoteProxySource>(server.url("/stalled.ts"));
    auto reader = std::async(std::launch::async, [&] { return stalled->nextChunk(); });
    waitForRequest(server, "/stalled.ts");
    // Past libcurl's own early timers, so that only the wakeup can end the transfers' waits.
    std::this_thread::sleep_for(300ms);
    // The reader uses the relay, so it has to return before the relay is moved away and destroyed.
    stalled->cancel();
    EXPECT_EQ(reader.get(), std::nullopt);

    // The paused and the streaming relay were not cancelled, so their destructors alone have to
    // end the transfers.
    EXPECT_TRUE(destroyedPromptly(std::move(paused)));
    EXPECT_TRUE(destroyedPromptly(std::move(streaming)));
    EXPECT_TRUE(destroyedPromptly(std::move(stalled)));
}

TEST(RemoteProxySourceTest, TrailIsTheDecodedURL) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://127.0.0.1/Big%20Buck%20Bunny.ts", "http://127.0.0.1/Big Buck Bunny.ts"},
        {"http://127.0.0.1/a%zzb.ts", "http://127.0.0.1/a%zzb.ts"},
        {"http://127.0.0.1/plain.ts", "http://127.0.0.1/plain.ts"},
    };
    // No server is needed, since nothing is read. Decoding affects the trail only: %20 becomes a
    // space there while url() keeps the given text, and %zz, which is not a valid escape, stays as
    // it is.
    for (const auto& [url, expected] : cases) {
        const RemoteProxySource relay(url);
        EXPECT_EQ(relay.trail(), std::vector<std::string>{expected});
        EXPECT_EQ(relay.url(), url);
    }
}

} // namespace
} // namespace ondaro
