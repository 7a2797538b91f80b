/*
 * Drives a hub that lets many viewers read one upstream, using fake upstreams whose blocks carry a
 * marker byte. A test subscribes, pushes packets into the fake and reads the markers back from the
 * viewer's stream, then looks at viewer counts, log text and the fake's cancel count. Opening,
 * reading and releasing run apart from the test's own thread, so results are awaited through a
 * blocking read or polled with eventually(). A marker that came back also proves that the upstream
 * was open and the block handed out.
 */
#include "core/stream/SharedUpstreamHub.h"

#include "core/common/Log.h"
#include "tests/stream/FakeUpstream.h"

#include <spdlog/sinks/ostream_sink.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace ondaro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// How long a feed without viewers stays open by default here. Tests that need another wait, or
// small limits, replace the hub before they subscribe.
constexpr auto linger = 300ms;

// An open operation that the test lets return when it chooses.
class GatedOpen {
public:
    // An empty result makes the open fail; otherwise the call hands out the given fake once the
    // gate is open.
    explicit GatedOpen(std::optional<std::shared_ptr<FakeUpstream>> result)
        : result(std::move(result)) {}

    SharedUpstreamHub::OpenOperation operation() {
        // The closure holds this, so the object must outlive the call. The stop token is ignored:
        // the call stays blocked after a stop request until release(), which keeps an open pending
        // while its feed is released.
        return [this](std::stop_token) -> std::optional<SharedUpstreamHub::Upstream> {
            ++calls;
            gate.wait();
            if (!result) {
                return std::nullopt;
            }
            return (*result)->upstream();
        };
    }
    // May be called once, since a second set_value on the same promise throws.
    void release() { opened.set_value(); }

    std::atomic<int> calls{0};

private:
    std::optional<std::shared_ptr<FakeUpstream>> result;
    // Must be declared before gate, whose initialiser takes its future from this promise.
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
};

Chunk concat(std::initializer_list<Chunk> parts) {
    Chunk all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The marker byte of the first packet of a block.
int markerOf(const SharedUpstreamHub::Block& block) {
    // Index 4 is the first byte after the four-byte transport stream header. A null or shorter
    // block gives -1, which in nextMarker looks the same as the end of the stream.
    return block && block->size() > 4 ? (*block)[4] : -1;
}

// The next block's marker within a few seconds; -1 at the end, -2 on a timeout.
int nextMarker(SharedUpstreamHub::ViewerStream& stream) {
    // The result has two layers: no value means the stream ended, while a value holding a null
    // block means the wait ran out.
    const auto block = stream.next(5s);
    if (!block) {
        return -1;
    }
    return *block ? markerOf(*block) : -2;
}

class SharedUpstreamHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logText);
        sink->set_pattern("%l %v");
        logger(logCategory::shared)->sinks().push_back(sink);
    }
    void TearDown() override {
        // The hub goes first, so messages it logs while closing still reach the sink. The sink
        // must then leave the logger, because it keeps a reference to logText, which dies with the
        // fixture.
        hub.reset();
        auto& sinks = logger(logCategory::shared)->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }

    // Returns all text since SetUp; nothing clears it, so a message from an earlier step or loop
    // round is still found later.
    std::string log() {
        sink->flush();
        return logText.str();
    }

    // Subscribes to a feed whose upstream opens at once.
    SharedUpstreamHub::Subscription subscribe(const std::string& key, const std::string& name,
                                              const std::shared_ptr<FakeUpstream>& upstream) {
        // Counting inside the opener makes opens the number of upstreams opened, not of viewers.
        // When the key already has a feed, the opener passed here is not run.
        return hub->subscribeFeed(key, name, [upstream, this](std::stop_token) {
            ++opens;
            return std::optional(upstream->upstream());
        });
    }

    std::ostringstream logText;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
    std::unique_ptr<SharedUpstreamHub> hub = std::make_unique<SharedUpstreamHub>(linger);
    std::atomic<int> opens{0};
};

TEST_F(SharedUpstreamHubTest, ViewersOfOneKeyShareOneUpstream) {
    auto upstream = std::make_shared<FakeUpstream>();
    auto first = subscribe("k", "News", upstream);
    auto second = subscribe("k", "News", upstream);
    EXPECT_EQ(hub->viewerCount("k"), 2u);
    upstream->push(packet(0x100, 1));
    EXPECT_EQ(nextMarker(*first.stream), 1);
    EXPECT_EQ(nextMarker(*second.stream), 1);
    // Checked after the reads, because a subscription can return before its opener has run.
    EXPECT_EQ(opens, 1);
    EXPECT_THAT(log(), HasSubstr("info Opening upstream for News"));
    EXPECT_THAT(log(), HasSubstr("info Joining shared feed News — 2 viewer(s), no extra tuner"));

    auto third = hub->joinFeed("k");
    ASSERT_TRUE(third);
    EXPECT_THAT(log(), HasSubstr("info Joined shared feed News — 3 viewer(s) on 1 upstream"));
    first.cancel();
    EXPECT_EQ(hub->viewerCount("k"), 2u);
    EXPECT_THAT(log(), HasSubstr("info Viewer left News — 2 remaining, upstream stays open"));
    EXPECT_EQ(nextMarker(*first.stream), -1) << "a viewer that left reads the end";
}

TEST_F(SharedUpstreamHubTest, JoiningWithoutAFeedCreatesNothing) {
    EXPECT_FALSE(hub->joinFeed("none"));
    EXPECT_EQ(hub->feedCount(), 0u);
    EXPECT_EQ(hub->viewerCount("none"), 0u);
}

TEST_F(SharedUpstreamHubTest, ANewViewerGetsThePrimerFirst) {
    auto upstream = std::make_shared<FakeUpstream>();
    auto first = subscribe("k", "News", upstream);
    upstream->push(concat({packet(0x100, 1), packet(0, 2)})); // holds a PAT
    upstream->push(packet(0x101, 3));                         // no PAT: the primer stays
    // Reading both blocks here makes sure the hub has taken them in before the late viewer joins.
    // That viewer then starts at the block marked 1, whose second packet is the PAT.
    EXPECT_EQ(nextMarker(*first.stream), 1);
    EXPECT_EQ(nextMarker(*first.stream), 3);

    auto late = hub->joinFeed("k");
    ASSERT_TRUE(late);
    upstream->push(packet(0x100, 4));
    EXPECT_EQ(nextMarker(*late->stream), 1) << "the block with the PAT, not the latest one";
    EXPECT_EQ(nextMarker(*late->stream), 3) << "and every block since, without a hole";
    EXPECT_EQ(nextMarker(*late->stream), 4);
}

TEST_F(SharedUpstreamHubTest, PrimerTest) {
    const Chunk junk{1, 2, 3, 4, 5};
    struct Case {
        std::string note;
        Chunk block;
        bool accepted;
    };
    // The first packet is whole and the second, the PAT, lacks its last byte, so a PAT header
    // alone must not count.
    Chunk cut = concat({packet(0x100, 1), packet(0, 2)});
    cut.pop_back();
    Chunk short_ = packet(0, 1);
    short_.pop_back();
    // PIDs 0x100 and 0x1000 both have a zero low byte, so a test of that byte alone would take
    // them for PID 0. The five junk bytes put the PAT off the packet grid, so the search must find
    // its own start.
    const std::vector<Case> cases = {
        {"PAT first", packet(0, 1), true},
        {"PAT after junk", concat({junk, packet(0, 1)}), true},
        {"PAT as second packet", concat({packet(0x100, 1), packet(0, 2)}), true},
        {"PID 0x100 only", packet(0x100, 1), false},
        {"PID 0x1000", packet(0x1000, 1), false},
        {"PAT cut at the end", cut, false},
        {"one byte short of a packet", short_, false},
        {"empty", Chunk{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SharedUpstreamHub::containsPAT(c.block), c.accepted) << c.note;
    }
}

TEST_F(SharedUpstreamHubTest, AViewerWithinTheLingerKeepsTheUpstreamOpen) {
    // A linger long enough that a loaded machine still comes back within it.
    constexpr auto longLinger = 2s;
    hub = std::make_unique<SharedUpstreamHub>(longLinger);
    auto upstream = std::make_shared<FakeUpstream>();
    auto first = subscribe("k", "News", upstream);
    upstream->push(packet(0, 7));
    EXPECT_EQ(nextMarker(*first.stream), 7);
    first.cancel();
    EXPECT_EQ(hub->feedCount(), 1u);
    auto again = subscribe("k", "News", upstream);
    EXPECT_EQ(nextMarker(*again.stream), 7) << "the newcomer gets the primer";
    // The sleep begins after the rejoin and lasts 2.5 s against a linger of 2 s, so a closing
    // still pending from the cancel would have fired by its end.
    std::this_thread::sleep_for(longLinger + 500ms); // past the first closing time
    EXPECT_EQ(hub->feedCount(), 1u);
    EXPECT_EQ(upstream->cancels, 0);
    EXPECT_EQ(opens, 1);
}

TEST_F(SharedUpstreamHubTest, AFeedWithoutViewersIsReleasedAfterTheLinger) {
    auto upstream = std::make_shared<FakeUpstream>();
    auto first = subscribe("k", "News", upstream);
    upstream->push(packet(0, 1));
    EXPECT_EQ(nextMarker(*first.stream), 1);
    first.cancel();
    // A second cancel must not count as another viewer leaving.
    first.cancel();
    // Must hold before going on: while the old feed exists, the later subscription would join it
    // and never open the fresh upstream.
    ASSERT_TRUE(eventually([&] { return hub->feedCount() == 0; }));
    EXPECT_TRUE(eventually(
        [&] { return log().find("Released upstream for News — no viewers") != std::string::npos; }));
    // The cancel runs just after the release, outside the hub's lock.
    EXPECT_TRUE(eventually([&] { return upstream->cancels == 1; }));

    // A later tune opens a new upstream.
    auto fresh = std::make_shared<FakeUpstream>();
    auto second = subscribe("k", "News", fresh);
    fresh->push(packet(0x100, 2));
    EXPECT_EQ(nextMarker(*second.stream), 2) << "no primer survives a released feed";
    EXPECT_EQ(opens, 2);
}

TEST_F(SharedUpstreamHubTest, TheEndOfTheUpstreamEndsEveryViewer) {
    struct Case {
        std::string note;
        std::function<void(FakeUpstream&)> ending;
        bool logsError;
    };
    // The failure has to stay last, because the log keeps growing and its error line would break
    // the rounds that expect none.
    const std::vector<Case> cases = {
        {"end", [](FakeUpstream& u) { u.end(); }, false},
        {"empty block", [](FakeUpstream& u) { u.push({}); }, false},
        {"failure", [](FakeUpstream& u) { u.fail(); }, true},
    };
    for (const Case& c : cases) {
        auto upstream = std::make_shared<FakeUpstream>();
        auto a = subscribe("k", "News", upstream);
        auto b = subscribe("k", "News", upstream);
        upstream->push(packet(0x100, 1));
        upstream->push(packet(0x100, 2));
        c.ending(*upstream);
        // Blocks already queued are delivered before the end: 1, then 2, then -1 for both viewers.
        for (auto* viewer : {&a, &b}) {
            EXPECT_EQ(nextMarker(*viewer->stream), 1) << c.note;
            EXPECT_EQ(nextMarker(*viewer->stream), 2) << c.note;
            EXPECT_EQ(nextMarker(*viewer->stream), -1) << c.note;
        }
        // Also keeps the rounds apart, since the next one reuses the key and needs a new feed.
        EXPECT_TRUE(eventually([&] { return hub->feedCount() == 0; })) << c.note;
        EXPECT_TRUE(eventually([&] { return upstream->cancels == 1; })) << c.note;
        EXPECT_EQ(log().find("error Shared feed k ended: boom") != std::string::npos, c.logsError) << c.note;
    }
}

TEST_F(SharedUpstreamHubTest, AnUpstreamThatCannotOpenEndsTheFeed) {
    GatedOpen open(std::nullopt);
    auto viewer = hub->subscribeFeed("k", "News", open.operation());
    // The gate is still shut, so the feed counted here has no upstream yet.
    EXPECT_EQ(hub->feedCount(), 1u) << "the subscription comes back before the open";
    open.release();
    EXPECT_EQ(nextMarker(*viewer.stream), -1);
    EXPECT_TRUE(eventually([&] { return hub->feedCount() == 0; }));
}

TEST_F(SharedUpstreamHubTest, AnUpstreamOpenedAfterEveryoneLeftIsCancelledAtOnce) {
    auto upstream = std::make_shared<FakeUpstream>();
    GatedOpen open(upstream);
    auto viewer = hub->subscribeFeed("k", "News", open.operation());
    viewer.cancel();
    ASSERT_TRUE(eventually([&] { return hub->feedCount() == 0; })) << "released while still opening";

    // Meanwhile the key gets a new feed; the old upstream must not feed it.
    auto fresh = std::make_shared<FakeUpstream>();
    auto newcomer = subscribe("k", "News", fresh);
    // The block marked 9 is waiting before the gate opens, so if the old upstream were read at
    // all, reads would rise or the newcomer could see 9 instead of 2.
    upstream->push(packet(0x100, 9));
    open.release();
    EXPECT_TRUE(eventually([&] { return upstream->cancels == 1; }));
    fresh->push(packet(0x100, 2));
    EXPECT_EQ(nextMarker(*newcomer.stream), 2);
    EXPECT_EQ(upstream->reads, 0) << "nothing of the old upstream was read";
    EXPECT_EQ(hub->viewerCount("k"), 1u);
    EXPECT_EQ(fresh->cancels, 0);
}

// An opener trying slow providers learns that nobody wants the feed any more, so it stops instead
// of working through every provider; a joiner meanwhile sees the feed as still opening.
TEST_F(SharedUpstreamHubTest, AnOpenerIsStoppedWhenTheFeedIsReleasedOrTheHubGoes) {
    for (const bool destroyHub : {false, true}) {
        SCOPED_TRACE(destroyHub ? "hub destroyed" : "last viewer left");
        hub = std::make_unique<SharedUpstreamHub>(50ms);
        std::promise<void> stopped;
        auto viewer = hub->subscribeFeed("k", "News", [&](std::stop_token stop) {
            std::mutex m;
            std::condition_variable_any wake;
            std::unique_lock guard(m);
            // The predicate is always false, so only a stop request ends this wait, and the
            // promise is fulfilled only if the hub asked the opener to stop.
            wake.wait(guard, stop, [] { return false; });
            stopped.set_value();
            return std::optional<SharedUpstreamHub::Upstream>();
        });
        EXPECT_TRUE(hub->isOpening("k"));
        if (destroyHub) {
            hub.reset();
        } else {
            viewer.cancel();
        }
        EXPECT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
        if (hub) {
            EXPECT_TRUE(eventually([&] { return hub->feedCount() == 0; }));
            EXPECT_FALSE(hub->isOpening("k"));
        }
    }
}

TEST_F(SharedUpstreamHubTest, AViewerTooFarBehindIsDropped) {
    // The first limit equals ten packets of 188 bytes. The stalled viewer reads nothing and passes
    // it during the twenty pushes, while the reader takes each block before the next push and so
    // stays far below it.
    hub = std::make_unique<SharedUpstreamHub>(linger, SharedUpstreamHub::Limits{188 * 10, 100});
    auto upstream = std::make_shared<FakeUpstream>();
    auto reader = subscribe("k", "News", upstream);
    auto stalled = subscribe("k", "News", upstream);
    for (int i = 1; i <= 20; ++i) {
        upstream->push(packet(0x100, static_cast<std::uint8_t>(i)));
        EXPECT_EQ(nextMarker(*reader.stream), i);
    }
    EXPECT_TRUE(stalled.stream->wasDropped());
    EXPECT_EQ(stalled.stream->bufferedBytes(), 0u) << "its blocks are let go at once";
    // A dropped viewer reads the end at once, not the blocks it had missed.
    EXPECT_EQ(nextMarker(*stalled.stream), -1);
    EXPECT_EQ(hub->viewerCount("k"), 1u);
    EXPECT_FALSE(reader.stream->wasDropped());
    EXPECT_THAT(log(), HasSubstr("Dropping a viewer of News that fell behind"));
    stalled.cancel(); // leaving after being dropped changes nothing
    EXPECT_EQ(hub->viewerCount("k"), 1u);
}

TEST_F(SharedUpstreamHubTest, DroppingTheLastViewerStartsTheLinger) {
    // Room for two packets, so the third push drops the only viewer. Nobody calls cancel, so the
    // drop itself has to start the release.
    hub = std::make_unique<SharedUpstreamHub>(linger, SharedUpstreamHub::Limits{188 * 2, 100});
    auto upstream = std::make_shared<FakeUpstream>();
    auto stalled = subscribe("k", "News", upstream);
    for (int i = 1; i <= 3; ++i) {
        upstream->push(packet(0x100, static_cast<std::uint8_t>(i)));
    }
    ASSERT_TRUE(eventually([&] { return stalled.stream->wasDropped(); }));
    EXPECT_TRUE(eventually([&] { return hub->feedCount() == 0; }));
    EXPECT_TRUE(eventually([&] { return upstream->cancels == 1; }));
}

TEST_F(SharedUpstreamHubTest, FeedStatusesAreSortedByName) {
    auto a = std::make_shared<FakeUpstream>();
    auto b = std::make_shared<FakeUpstream>();
    // Zulu comes first both by subscription and by key, so only sorting by name puts Alpha in
    // front.
    auto zulu = subscribe("k1", "Zulu", a);
    auto alpha = subscribe("k2", "Alpha", b);
    auto alpha2 = subscribe("k2", "Alpha", b);
    const auto statuses = hub->feedStatuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].key, "k2");
    EXPECT_EQ(statuses[0].name, "Alpha");
    EXPECT_EQ(statuses[0].viewers, 2u);
    EXPECT_EQ(statuses[1].name, "Zulu");
    EXPECT_EQ(statuses[1].viewers, 1u);
    EXPECT_EQ(hub->feedCount(), 2u);
}

TEST_F(SharedUpstreamHubTest, DestroyingTheHubCancelsEveryUpstream) {
    auto upstream = std::make_shared<FakeUpstream>();
    auto viewer = subscribe("k", "News", upstream);
    // Waits until the upstream is being read, otherwise the hub could go before there was anything
    // to cancel.
    ASSERT_TRUE(eventually([&] { return upstream->reads > 0; }));
    hub.reset();
    // Checked without polling: the destructor must have cancelled the upstream by the time it
    // returns.
    EXPECT_EQ(upstream->cancels, 1);
    EXPECT_EQ(nextMarker(*viewer.stream), -1);
    viewer.cancel(); // the hub is gone: nothing happens
}

} // namespace
} // namespace ondaro
