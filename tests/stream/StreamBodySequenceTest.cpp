/*
 * Exercises a stream body from both ends: StreamBodySequence read directly through its iterator,
 * and the same body behind StreamBodyHTTPStream, where a pump thread takes chunks from the
 * provider into a bounded queue that reads empty again. Scripted providers count their calls,
 * which shows when a chunk is fetched, and TokenProbe counts how often a session's end action
 * runs. Dropping an HTTP stream does not wait for its pump, so several tests call
 * joinFinishedPumps() before they check what the pump left behind or let go of what it uses.
 */
#include "core/stream/StreamBodySequence.h"

#include "core/tuner/HTTPServer.h"
#include "tests/support/HTTPClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

namespace ondaro {
namespace {

using namespace std::chrono_literals;

// The bytes count upwards and wrap after 255, so pattern(3, 254) is 254, 255, 0. A lost, repeated
// or swapped byte therefore shows in a comparison.
Chunk pattern(std::size_t size, std::uint8_t start = 0) {
    Chunk chunk(size);
    std::iota(chunk.begin(), chunk.end(), start);
    return chunk;
}

// A provider that hands out the given chunks, then none, counting its calls.
struct ScriptedProvider {
    // Script and counter are shared with the provider made from them, so the provider still works
    // after this object is gone, as with ScriptedProvider{}.provider(), and a test can watch the
    // count from outside. The queue has no lock: one thread at a time may call the provider, while
    // the atomic counter can be read meanwhile.
    std::shared_ptr<std::deque<std::optional<Chunk>>> chunks =
        std::make_shared<std::deque<std::optional<Chunk>>>();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    ScriptedProvider(std::initializer_list<Chunk> list) {
        for (const auto& chunk : list) {
            chunks->push_back(chunk);
        }
    }

    StreamBodySequence::ChunkProvider provider() const {
        // Captures copies of the pointers instead of this, which may no longer exist when the
        // provider is called.
        return [chunks = chunks, calls = calls]() -> std::optional<Chunk> {
            // Counted before the check for the end, so the call that returns none counts as well:
            // one chunk read to its end makes two calls.
            ++*calls;
            if (chunks->empty()) {
                return std::nullopt;
            }
            std::optional<Chunk> chunk;
            // Swapping takes the chunk out without copying its bytes and leaves an empty optional
            // to be popped.
            chunk.swap(chunks->front());
            chunks->pop_front();
            return chunk;
        };
    }
};

// Counts the runs of a session token's end action. The action holds the counter itself, so it may
// run after the probe has gone.
struct TokenProbe {
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<SessionToken> make() const {
        return SessionToken::make([runs = runs] { ++*runs; });
    }
    int count() const { return runs->load(); }
};

TEST(StreamBodySequenceTest, BufferedReadsSplitAChunkWithoutAskingAgain) {
    ScriptedProvider source{pattern(10'000)};
    StreamBodySequence body(source.provider(), nullptr);
    auto it = body.makeAsyncIterator();
    std::vector<std::size_t> sizes;
    Chunk all;
    while (auto block = it.readBuffer(4096)) {
        sizes.push_back(block->size());
        all.insert(all.end(), block->begin(), block->end());
    }
    // 10,000 bytes split into 4096 + 4096 + 1808. The last block comes out short instead of being
    // filled from another chunk, and the second provider call is the one that finds the end.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
    EXPECT_EQ(all, pattern(10'000));
    EXPECT_EQ(source.calls->load(), 2);
}

TEST(StreamBodySequenceTest, SuggestedCountsBelowOneReadOneByte) {
    // INT64_MIN is included because it cannot be negated and becomes zero if cut to its low 32
    // bits, so careless arithmetic on the count would show here.
    for (const std::int64_t suggested : std::vector<std::int64_t>{0, -1, INT64_MIN}) {
        ScriptedProvider source{pattern(3)};
        // The body is a temporary that is gone after this statement, so the iterator has to keep
        // the provider alive by itself.
        auto it = StreamBodySequence(source.provider(), nullptr).makeAsyncIterator();
        for (std::uint8_t expected = 0; expected < 3; ++expected) {
            EXPECT_EQ(it.readBuffer(suggested), Chunk{expected}) << suggested;
        }
        EXPECT_EQ(it.readBuffer(suggested), std::nullopt);
    }
}

TEST(StreamBodySequenceTest, ByteReadsGiveEveryByteOfAChunkBeforeTheNext) {
    ScriptedProvider source{pattern(10'000), pattern(5, 7)};
    auto it = StreamBodySequence(source.provider(), nullptr).makeAsyncIterator();
    for (std::size_t i = 0; i < 10'000; ++i) {
        ASSERT_EQ(it.next(), static_cast<std::uint8_t>(i)) << i;
    }
    // The last byte of the first chunk has been read and the provider still has had one call: the
    // next chunk is fetched when a byte of it is wanted, not ahead of time.
    EXPECT_EQ(source.calls->load(), 1);
    EXPECT_EQ(it.next(), 7);
    EXPECT_EQ(source.calls->load(), 2);
}

TEST(StreamBodySequenceTest, MixedReadsContinueWhereTheOtherLeftOff) {
    ScriptedProvider source{pattern(200), {}, pattern(2, 250)};
    auto it = StreamBodySequence(source.provider(), nullptr).makeAsyncIterator();
    EXPECT_EQ(it.readBuffer(100), pattern(100));
    EXPECT_EQ(it.next(), 100);
    // 200 bytes less the 100 and the 1 already read leave 99, starting with the value 101. Asking
    // for 1000 does not reach into the next chunk.
    auto rest = it.readBuffer(1000);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), 99u);
    EXPECT_EQ(rest->front(), 101);
    // An empty chunk is one empty block for a buffered read and skipped by a byte read.
    EXPECT_EQ(it.readBuffer(1000), Chunk{});
    EXPECT_EQ(it.next(), 250);
    // The byte read took 250 from a chunk of two, so the buffered read gets the single byte left.
    EXPECT_EQ(it.readBuffer(1000), Chunk{251});
    EXPECT_EQ(it.next(), std::nullopt);
}

TEST(StreamBodySequenceTest, EmptyChunksAreSkippedByByteReads) {
    ScriptedProvider source{{}, {}, pattern(1, 9)};
    auto it = StreamBodySequence(source.provider(), nullptr).makeAsyncIterator();
    EXPECT_EQ(it.next(), 9);
    EXPECT_EQ(it.next(), std::nullopt);
}

TEST(StreamBodySequenceTest, ProviderErrorsComeOutOfBothReadsUnchanged) {
    // Throws at each call, so the second read shows that the iterator can still be used after an
    // error and asks the provider again.
    auto failing = []() -> std::optional<Chunk> { throw StreamError("upstream lost"); };
    auto it = StreamBodySequence(failing, nullptr).makeAsyncIterator();
    EXPECT_THROW(it.readBuffer(10), StreamError);
    try {
        it.next();
        FAIL() << "no error";
    } catch (const StreamError& e) {
        EXPECT_STREQ(e.what(), "upstream lost");
    }
}

TEST(StreamBodySequenceTest, MeteredBodyCountsNonEmptyChunksOnly) {
    ScriptedProvider source{pattern(1316), {}, pattern(188)};
    TokenProbe probe;
    std::vector<std::int64_t> counted;
    auto token = probe.make();
    const auto body =
        StreamBodySequence(source.provider(), token).metered([&](std::int64_t n) { counted.push_back(n); });
    // Metering wraps the provider but keeps the same token, so a metered body still holds its
    // session open.
    EXPECT_EQ(body.token, token);
    token.reset();
    auto it = body.makeAsyncIterator();
    // Reading whole chunks lets the sizes match the meter's entries one to one. The empty chunk
    // still arrives as a block, but neither it nor the end is reported to the meter.
    EXPECT_EQ(it.readBuffer(100'000)->size(), 1316u);
    EXPECT_EQ(it.readBuffer(100'000)->size(), 0u);
    EXPECT_EQ(it.readBuffer(100'000)->size(), 188u);
    EXPECT_EQ(it.readBuffer(100'000), std::nullopt);
    EXPECT_EQ(counted, (std::vector<std::int64_t>{1316, 188}));

    auto failing = StreamBodySequence([]() -> std::optional<Chunk> { throw StreamError("x"); }, nullptr)
                       .metered([&](std::int64_t n) { counted.push_back(n); });
    // An error passes through the meter unchanged and adds no entry, so the count stays at the two
    // from above.
    EXPECT_THROW(failing.makeAsyncIterator().readBuffer(1), StreamError);
    EXPECT_EQ(counted.size(), 2u);
}

TEST(StreamBodySequenceTest, TokenRunsOnceWhenBodyCopiesAndIteratorsAreGone) {
    TokenProbe probe;
    { StreamBodySequence body(ScriptedProvider{}.provider(), probe.make()); }
    EXPECT_EQ(probe.count(), 1) << "a body that was never read";

    // Held in optionals so that the body, its copy and the iterator can each be dropped at a
    // chosen moment.
    std::optional<StreamBodySequence> body(StreamBodySequence(ScriptedProvider{}.provider(), probe.make()));
    std::optional<StreamBodySequence> copy = *body;
    auto it = std::make_optional(body->makeAsyncIterator());
    body.reset();
    copy.reset();
    // Still the one run from the block above: the iterator alone keeps the second session alive.
    EXPECT_EQ(probe.count(), 1);
    it.reset();
    EXPECT_EQ(probe.count(), 2);
}

// ---- The HTTP body adapter

// One read of an HTTP body stream, waited for on this thread.
HTTPBodyStream::Block readFrom(HTTPBodyStream& stream, std::size_t maxBytes) {
    // Shared with the callback, so an answer that comes after the timeout below still finds its
    // promise.
    auto answer = std::make_shared<std::promise<HTTPBodyStream::Block>>();
    auto future = answer->get_future();
    // The callback carries blocks only, so a body's StreamError reaches the caller out of read()
    // itself and not through the future.
    stream.read(maxBytes, [answer](HTTPBodyStream::Block block) { answer->set_value(std::move(block)); });
    if (future.wait_for(10s) != std::future_status::ready) {
        // The value returned here looks like the end of a body, so the failure is recorded first
        // to keep the two apart.
        ADD_FAILURE() << "the read was never answered";
        return std::nullopt;
    }
    return future.get();
}

// Waits (generously) for a condition that another thread brings about.
template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The condition runs on this thread while another changes what it looks at, so it should read
    // atomics or take a lock.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(StreamBodyHTTPStreamTest, HandsOutEveryByteInOrderWithinTheAskedSize) {
    TokenProbe probe;
    // Empty chunks ("nothing yet") never reach the server.
    ScriptedProvider source{pattern(1000), {}, {}, pattern(10, 3), pattern(600, 5)};
    auto stream = StreamBodySequence(source.provider(), probe.make()).makeHTTPBodyStream();
    Chunk all;
    for (;;) {
        auto block = readFrom(*stream, 256);
        if (!block) {
            break;
        }
        // Both bounds matter: an empty block would break the rule that "nothing yet" stays inside
        // the pump, and a larger one would exceed what the server asked for.
        ASSERT_FALSE(block->empty());
        ASSERT_LE(block->size(), 256u);
        all.insert(all.end(), block->begin(), block->end());
    }
    Chunk expected = pattern(1000);
    for (const auto& more : {pattern(10, 3), pattern(600, 5)}) {
        expected.insert(expected.end(), more.begin(), more.end());
    }
    EXPECT_EQ(all, expected);
    // The end is lasting: another read after it gets the end again and does not wait.
    EXPECT_EQ(readFrom(*stream, 256), std::nullopt);
    EXPECT_EQ(probe.count(), 0) << "the token lives as long as the body";
    stream.reset();
    EXPECT_EQ(probe.count(), 1);
}

TEST(StreamBodyHTTPStreamTest, AClientThatStopsReadingStopsThePump) {
    std::atomic<int> calls = 0;
    auto endless = [&]() -> std::optional<Chunk> {
        ++calls;
        return pattern(1000);
    };
    TokenProbe probe;
    // The limits are a number of chunks and a number of bytes. A million bytes is out of reach for
    // three chunks of 1000, so the chunk limit is the one at work.
    auto stream = std::make_unique<StreamBodyHTTPStream>(StreamBodySequence(endless, probe.make()),
                                                         StreamBodyHTTPStream::Limits{3, 1'000'000});
    // Takes 100 of the first chunk's 1000 bytes. The other 900 still occupy a place in the queue,
    // which leaves room for just two more chunks.
    ASSERT_TRUE(readFrom(*stream, 100));
    // The pump fills its queue and then waits; give it ample time to overrun if it would.
    ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
    // Nothing signals that a pump has stayed idle, so the test waits long enough for a fourth call
    // to show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.load(), 3) << "the chunk being read and two more fill the queue";

    // Reading makes room again.
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(readFrom(*stream, 1000));
    }
    // The first of the 40 reads gets at most the 900 bytes left over, and the other 39 at most one
    // chunk's worth each. If the reads come back full, they reach into the fortieth chunk.
    EXPECT_GE(calls.load(), 40);
    stream.reset();
    EXPECT_EQ(probe.count(), 1);
    // The provider refers to calls on this stack, so the pump has to be finished before the test
    // returns.
    StreamBodyHTTPStream::joinFinishedPumps();
}

TEST(StreamBodyHTTPStreamTest, ByteLimitBoundsTheQueueToo) {
    std::atomic<int> calls = 0;
    auto endless = [&]() -> std::optional<Chunk> {
        ++calls;
        return pattern(4000);
    };
    // Here 100 chunks are out of reach and the byte limit decides. It is looked at before a fetch,
    // so the queue may pass it by part of a chunk: 3990 + 4000 = 7990 still admits a third, and at
    // 11,990 the pump waits.
    auto stream = std::make_unique<StreamBodyHTTPStream>(StreamBodySequence(endless, nullptr),
                                                         StreamBodyHTTPStream::Limits{100, 10'000});
    ASSERT_TRUE(readFrom(*stream, 10));
    ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.load(), 3) << "3990 + 4000 queued bytes leave room for one more chunk, then no more";
}

// A provider blocked until its owner is stopped, as the stream engine's is: the token's end action
// stands for the engine's stop.
struct BlockingOwner {
    std::mutex lock;
    // One condition variable serves both directions, the provider waiting for the stop and the
    // test waiting for the provider, hence notify_all.
    std::condition_variable wake;
    bool stopped = false;
    bool inProvider = false;

    void stop() {
        // The flag stays set, so a call of next() that comes after the stop returns at once
        // instead of waiting for a wake-up it has missed.
        std::lock_guard guard(lock);
        stopped = true;
        wake.notify_all();
    }
    std::optional<Chunk> next() {
        std::unique_lock guard(lock);
        inProvider = true;
        wake.notify_all();
        wake.wait(guard, [&] { return stopped; });
        return std::nullopt;
    }
    bool waitUntilInProvider() {
        std::unique_lock guard(lock);
        // Returns whether the provider was entered, so a pump that never starts gives false after
        // ten seconds instead of a hang.
        return wake.wait_for(guard, 10s, [&] { return inProvider; });
    }
};

TEST(StreamBodyHTTPStreamTest, ClientGoneReleasesTheTokenAndEndsThePumpBlockedInTheProvider) {
    // Runs once with a cancel before the drop and once with the drop alone, since either has to
    // release the token.
    for (const bool cancelFirst : {true, false}) {
        auto owner = std::make_shared<BlockingOwner>();
        std::weak_ptr<BlockingOwner> watched = owner;
        std::atomic<int> endRuns = 0;
        // The end action holds the owner, as the provider does. With the test's own reference
        // dropped below, the weak pointer expires only when both have let go.
        auto token = SessionToken::make([&endRuns, owner] {
            ++endRuns;
            owner->stop();
        });
        auto stream =
            StreamBodySequence([owner] { return owner->next(); }, std::move(token)).makeHTTPBodyStream();
        owner.reset();

        std::atomic<bool> answered = false;
        stream->read(100, [&](HTTPBodyStream::Block) { answered = true; });
        // Makes sure that the pump is blocked inside the provider, so that what follows tests
        // waking it and not stopping it before its first call.
        ASSERT_TRUE(watched.lock()->waitUntilInProvider());
        if (cancelFirst) {
            stream->cancel();
            EXPECT_EQ(endRuns.load(), 1);
        }
        stream.reset(); // as the server does, on a network thread: this must not wait for the pump
        // After a cancel the count must still be one: the drop must not run the end action again.
        EXPECT_EQ(endRuns.load(), 1);
        // The join comes before the last two checks because until the pump has ended it may still
        // hold the provider or give a late answer.
        StreamBodyHTTPStream::joinFinishedPumps();
        EXPECT_TRUE(watched.expired()) << "the pump let go of the provider";
        EXPECT_FALSE(answered.load()) << "a cancelled read is not answered";
    }
}

TEST(StreamBodyHTTPStreamTest, ProviderErrorEndsTheResponseAbnormallyAfterTheQueuedBytes) {
    auto calls = std::make_shared<int>(0);
    auto provider = [calls]() -> std::optional<Chunk> {
        if (++*calls == 1) {
            return pattern(10);
        }
        throw StreamError("source failed");
    };
    TokenProbe probe;
    auto stream = StreamBodySequence(provider, probe.make()).makeHTTPBodyStream();
    EXPECT_EQ(readFrom(*stream, 100), pattern(10));
    // The error arrives while a read waits: that read is answered "nothing yet", the next throws.
    Chunk extra;
    // How many reads come back empty before the error appears depends on the timing of the pump,
    // so the loop allows up to a hundred instead of expecting a fixed number.
    for (int i = 0; i < 100; ++i) {
        try {
            auto block = readFrom(*stream, 100);
            ASSERT_TRUE(block) << "a failure must not look like a complete body";
            extra.insert(extra.end(), block->begin(), block->end());
        } catch (const StreamError& e) {
            EXPECT_STREQ(e.what(), "source failed");
            // The ten queued bytes were handed out before the loop, so whatever came between them
            // and the error must have been empty blocks.
            EXPECT_TRUE(extra.empty());
            stream.reset();
            EXPECT_EQ(probe.count(), 1);
            return;
        }
    }
    FAIL() << "the error never came out";
}

// A tune is answered once its body has bytes: a body that ends or fails without one is refused
// instead of answered with nothing. The bytes waited for are still the first the reader gets.
TEST(StreamBodyHTTPStreamTest, WaitingForTheFirstBytesTellsABodyThatHasNone) {
    struct Case {
        std::string note;
        StreamBodySequence::ChunkProvider provider;
        bool ready;
    };
    // Kept outside the provider because copies of the provider must share one count: the first two
    // calls give empty chunks and the third gives bytes.
    auto afterNothingYet = std::make_shared<int>(0);
    auto owner = std::make_shared<BlockingOwner>();
    const std::vector<Case> cases = {
        {"bytes at once", ScriptedProvider{pattern(10)}.provider(), true},
        {"bytes after nothing yet",
         [afterNothingYet]() -> std::optional<Chunk> {
             return ++*afterNothingYet < 3 ? Chunk{} : pattern(10);
         },
         true},
        {"ended without a byte", ScriptedProvider{}.provider(), false},
        {"failed without a byte", []() -> std::optional<Chunk> { throw StreamError("no ffmpeg"); }, false},
        {"no bytes in time", [owner] { return owner->next(); }, false},
    };
    for (const Case& c : cases) {
        TokenProbe probe;
        auto stream = StreamBodySequence(c.provider, probe.make()).makeHTTPBodyStream();
        // A body that should be ready gets ten seconds, enough for a slow machine. The others get
        // 200 ms, because the blocked provider uses up its whole limit.
        EXPECT_EQ(stream->waitForFirstBytes(c.ready ? 10s : 200ms), c.ready) << c.note;
        if (c.ready) {
            // The wait only looks at the queue: the same ten bytes must still be there for the
            // first read.
            EXPECT_EQ(readFrom(*stream, 100), pattern(10)) << c.note;
        }
        stream.reset();
        // Holds for the blocked provider too: this token's end action does not stop the owner, yet
        // it runs while the pump is still stuck.
        EXPECT_EQ(probe.count(), 1) << c.note << ": dropping the body ends its session";
    }
    // The stop has to come before the join, since the pump of the last case cannot finish until
    // its provider returns.
    owner->stop(); // as the engine's end action would
    StreamBodyHTTPStream::joinFinishedPumps();
}

// A stop of the tuner cancels the bodies of tunes still waiting for their first bytes. A pump stuck
// in a call its token's end cannot wake (a read of a file that does not answer) held that wait for
// its whole limit; the cancel ends it at once.
TEST(StreamBodyHTTPStreamTest, ACancelEndsAWaitForTheFirstBytesWhateverThePumpIsStuckIn) {
    auto owner = std::make_shared<BlockingOwner>();
    // This token only counts and has no link to the owner, so ending the session leaves the pump
    // stuck, which is the situation to be tested.
    TokenProbe probe;
    auto stream = StreamBodySequence([owner] { return owner->next(); }, probe.make()).makeHTTPBodyStream();
    // The wait runs on a thread of its own, since this one has to cancel it.
    auto waiting = std::async(std::launch::async, [&] { return stream->waitForFirstBytes(60s); });
    ASSERT_TRUE(owner->waitUntilInProvider());
    stream->cancel();
    // Ten seconds are well short of the wait's own limit of sixty, so a wait that ends in this
    // time was ended by the cancel.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the wait outlived the cancel";
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(probe.count(), 1);
    stream.reset();
    // The body is gone but its pump still sits in the provider, and only this stop lets the join
    // below complete.
    owner->stop();
    StreamBodyHTTPStream::joinFinishedPumps();
}

TEST(StreamBodyHTTPStreamTest, ServesAndAbandonsBodiesThroughTheHTTPServer) {
    // Declared before the server because the route handlers refer to them: locals are destroyed in
    // reverse order, so the server goes first.
    TokenProbe finite;
    TokenProbe endless;
    std::atomic<std::uint64_t> endlessBytes = 0;

    // Port 0 lets the system pick a free port, which server.port() then reports to the client.
    HTTPServer server("127.0.0.1", 0, 5s);
    server.addRoute("GET", "/finite", [&](const HTTPRequest&) {
        ScriptedProvider source{pattern(70'000), pattern(188, 1), pattern(5000, 2)};
        HTTPResponse response;
        response.stream = StreamBodySequence(source.provider(), finite.make()).makeHTTPBodyStream();
        return response;
    });
    server.addRoute("GET", "/endless", [&](const HTTPRequest&) {
        auto provider = [&endlessBytes]() -> std::optional<Chunk> {
            // Slows the endless body to at most about a thousand chunks a second, so it does not
            // flood the connection.
            std::this_thread::sleep_for(1ms);
            endlessBytes += 1316;
            return pattern(1316);
        };
        HTTPResponse response;
        response.stream = StreamBodySequence(provider, endless.make()).makeHTTPBodyStream();
        return response;
    });
    server.start();
    ASSERT_TRUE(server.waitUntilListening(5s));

    const auto result = testing::httpRequest(server.port(), "GET", "/finite");
    ASSERT_TRUE(result);
    std::string expected;
    for (const auto& chunk : {pattern(70'000), pattern(188, 1), pattern(5000, 2)}) {
        expected.append(chunk.begin(), chunk.end());
    }
    EXPECT_EQ(result->body, expected);
    // The client can have the whole body before the server has dropped the stream on its own
    // thread, so the count is waited for.
    EXPECT_TRUE(eventually([&] { return finite.count() == 1; }));

    // A client that reads 100 kB and hangs up.
    const auto partial = testing::httpRequest(server.port(), "GET", "/endless", 10s, 100'000);
    ASSERT_TRUE(partial);
    EXPECT_TRUE(eventually([&] { return endless.count() == 1; })) << "the session ended when the client left";
    // The pump must have ended before the counter is sampled, or a last chunk could be added
    // between the two readings and fail the test.
    StreamBodyHTTPStream::joinFinishedPumps();
    const auto after = endlessBytes.load();
    // A pump still running would have time for dozens of calls here, given the provider's 1 ms
    // sleep.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(endlessBytes.load(), after) << "nothing pulls from the provider any more";
    server.stop(1s);
}

} // namespace
} // namespace ondaro
