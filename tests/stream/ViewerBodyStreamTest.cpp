/*
 * Checks how a viewer's body answers reads from a feed that several viewers can share. Packets
 * pushed into the fake upstream pass through the hub into the viewer's stream, and from there to
 * the callback of a waiting read or into a buffer for the next one. They arrive asynchronously, so
 * the tests wait for a byte count, a drop or a closed feed before they judge what a read gets. A
 * body takes one read at a time, and an empty optional as the answer means that it has ended.
 */
#include "core/stream/ViewerBodyStream.h"

#include "tests/stream/FakeUpstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace ondaro {
namespace {

using namespace std::chrono_literals;

// One read of a body: whether it was answered by the time read() returned, and its answer once
// it comes.
struct Read {
    // The callback holds its own share of the promise, so an answer may come after this object is
    // gone. A promise takes one value, so a second answer to the same read would throw.
    explicit Read(HTTPBodyStream& body, std::size_t maxBytes = 1 << 20) {
        auto future = promise->get_future().share();
        answer = future;
        body.read(maxBytes,
                  [promise = promise](HTTPBodyStream::Block block) { promise->set_value(std::move(block)); });
        // Waits for no time at all: a read that has to wait for a later packet counts as not
        // answered at once.
        answeredAtOnce = future.wait_for(0s) == std::future_status::ready;
    }
    bool answeredWithin(std::chrono::milliseconds limit) const {
        return answer.wait_for(limit) == std::future_status::ready;
    }

    std::shared_ptr<std::promise<HTTPBodyStream::Block>> promise =
        std::make_shared<std::promise<HTTPBodyStream::Block>>();
    std::shared_future<HTTPBodyStream::Block> answer;
    bool answeredAtOnce = false;
};

Chunk joined(std::initializer_list<Chunk> parts) {
    Chunk all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Reads until `size` bytes came; a read not answered within 5 s fails the test.
Chunk readBytes(HTTPBodyStream& body, std::size_t size) {
    Chunk all;
    while (all.size() < size) {
        Read read(body);
        if (!read.answeredWithin(5s)) {
            ADD_FAILURE() << "a read was not answered after " << all.size() << " bytes";
            // The unanswered read is still pending, and another one on the same body would throw.
            break;
        }
        const auto block = read.answer.get();
        if (!block) {
            break;
        }
        all.insert(all.end(), block->begin(), block->end());
    }
    return all;
}

class ViewerBodyStreamTest : public ::testing::Test {
protected:
    // A body on a new viewer of the feed "k".
    std::unique_ptr<ViewerBodyStream> viewer(std::optional<Chunk> first = std::nullopt) {
        // The lambda keeps its own pointer to the upstream, so a test can replace the member for
        // its next case without touching this feed.
        auto subscription = hub->subscribeFeed("k", "News", [upstream = upstream](std::stop_token) {
            return std::optional(upstream->upstream());
        });
        // Points to the newest viewer only; a second call to this method replaces it.
        stream = subscription.stream;
        return std::make_unique<ViewerBodyStream>(subscription.stream, std::move(first),
                                                  SessionToken::make([this, cancel = subscription.cancel] {
                                                      ++tokenEnds;
                                                      cancel();
                                                  }),
                                                  [this](std::int64_t bytes) { metered += bytes; });
    }

    std::shared_ptr<FakeUpstream> upstream = std::make_shared<FakeUpstream>();
    // Room for 752 bytes, which is four packets of 188. Tests that hold blocks back build their
    // own hub with more room and a hold time as the third limit.
    std::unique_ptr<SharedUpstreamHub> hub =
        std::make_unique<SharedUpstreamHub>(300ms, SharedUpstreamHub::Limits{4 * 188, 64});
    std::shared_ptr<SharedUpstreamHub::ViewerStream> stream;
    std::atomic<int> tokenEnds{0};
    std::atomic<std::int64_t> metered{0};
};

TEST_F(ViewerBodyStreamTest, AWaitingReadIsAnsweredByTheFeedAndABufferedOneAtOnceWithAllThatFits) {
    auto body = viewer(packet(0x100, 1));
    Read first(*body);
    ASSERT_TRUE(first.answeredAtOnce) << "the block the tune waited for goes out first";
    EXPECT_EQ(first.answer.get(), packet(0x100, 1));

    Read waiting(*body);
    EXPECT_FALSE(waiting.answeredAtOnce);
    upstream->push(packet(0x100, 2));
    ASSERT_TRUE(waiting.answeredWithin(5s));
    EXPECT_EQ(waiting.answer.get(), packet(0x100, 2));

    // A reader that fell behind gets what fits in one answer, but always at least one block.
    for (std::uint8_t marker = 3; marker <= 5; ++marker) {
        upstream->push(packet(0x100, marker));
    }
    ASSERT_TRUE(eventually([&] { return stream->bufferedBytes() == 3 * 188; }));
    // The limit is 476 bytes: two packets take 376, and a third would make 564, so it stays for
    // the next read.
    Read two(*body, 2 * 188 + 100);
    ASSERT_TRUE(two.answeredAtOnce);
    EXPECT_EQ(two.answer.get(), joined({packet(0x100, 3), packet(0x100, 4)}));
    // A limit below the packet size still gets the whole packet, as blocks are not split.
    Read one(*body, 1);
    ASSERT_TRUE(one.answeredAtOnce);
    EXPECT_EQ(one.answer.get(), packet(0x100, 5));
    // The count is 940 bytes, so the block handed over at construction is metered like those from
    // the feed.
    EXPECT_EQ(metered, 5 * 188);

    // The first read finds an empty buffer and stays pending, which makes the second one an error.
    EXPECT_THROW(
        {
            Read pending(*body);
            Read again(*body);
        },
        std::logic_error);
}

TEST_F(ViewerBodyStreamTest, TheBodyEndsAfterItsBlocksWhenTheFeedEndsAndAtOnceWhenTheViewerFallsBehind) {
    struct Case {
        const char* name;
        bool fallsBehind;
    };
    for (const Case& c : {Case{"feed ends", false}, Case{"falls behind", true}}) {
        SCOPED_TRACE(c.name);
        upstream = std::make_shared<FakeUpstream>();
        auto body = viewer();
        // This read takes the first packet, so the buffer is empty when the counted pushes begin.
        Read waiting(*body);
        upstream->push(packet(0x100, 1));
        ASSERT_TRUE(waiting.answeredWithin(5s));
        // The limits hold four packets: the fifth drops a viewer that reads nothing.
        const int more = c.fallsBehind ? 5 : 2;
        for (int i = 0; i < more; ++i) {
            upstream->push(packet(0x100, static_cast<std::uint8_t>(2 + i)));
        }
        if (c.fallsBehind) {
            ASSERT_TRUE(eventually([&] { return stream->wasDropped(); }));
        } else {
            ASSERT_TRUE(eventually([&] { return stream->bufferedBytes() == 2 * 188; }));
            upstream->end();
            // The feed is gone only after the end has passed through the hub; reading earlier
            // could miss that order.
            ASSERT_TRUE(eventually([&] { return hub->feedCount() == 0; }));
            Read rest(*body);
            EXPECT_EQ(rest.answer.get(), joined({packet(0x100, 2), packet(0x100, 3)}));
        }
        // After a drop the four packets that fitted are not delivered: the very next read gets the
        // end. After a normal end the two buffered packets came first.
        Read end(*body);
        ASSERT_TRUE(end.answeredAtOnce);
        EXPECT_EQ(end.answer.get(), std::nullopt);
        // The end is not used up by one read; later reads get it again.
        Read after(*body);
        EXPECT_EQ(after.answer.get(), std::nullopt);
        // The body's token cancels a subscription of the current hub, so the body goes before that
        // hub is replaced.
        body.reset();
        hub = std::make_unique<SharedUpstreamHub>(300ms, SharedUpstreamHub::Limits{4 * 188, 64});
    }
}

TEST_F(ViewerBodyStreamTest, BlocksThatComeQuicklyAreHeldForAWaitingReadUntilAReadsWorth) {
    // A hold far longer than the test: only a read's worth can answer the read.
    hub = std::make_unique<SharedUpstreamHub>(300ms, SharedUpstreamHub::Limits{64 * 188, 64, 10min});
    auto body = viewer();
    Read opening(*body);
    upstream->push(packet(0x100, 1));
    ASSERT_TRUE(opening.answeredWithin(5s)) << "the feed's first block follows no other: never held";
    EXPECT_EQ(opening.answer.get(), packet(0x100, 1));

    // One more block of the size of the last would not fit in 3.5 packets: three make the answer.
    Read waiting(*body, 3 * 188 + 94);
    upstream->push(packet(0x100, 2));
    upstream->push(packet(0x100, 3));
    // Both packets must have arrived first, or the read would be unanswered merely because nothing
    // had come yet.
    ASSERT_TRUE(eventually([&] { return stream->bufferedBytes() == 2 * 188; }));
    EXPECT_FALSE(waiting.answeredWithin(100ms));
    upstream->push(packet(0x100, 4));
    // The feed's answer is one block; the next read takes the rest of what was held at once.
    ASSERT_TRUE(waiting.answeredWithin(5s));
    EXPECT_EQ(waiting.answer.get(), packet(0x100, 2));
    Read rest(*body);
    ASSERT_TRUE(rest.answeredAtOnce);
    EXPECT_EQ(rest.answer.get(), joined({packet(0x100, 3), packet(0x100, 4)}));

    // A read that comes while less than its worth is buffered waits as well.
    upstream->push(packet(0x100, 5));
    ASSERT_TRUE(eventually([&] { return stream->bufferedBytes() == 188; }));
    // The limit is 470 bytes: one buffered packet leaves room for a second, while two leave none
    // for a third, so packet 6 releases the answer.
    Read late(*body, 2 * 188 + 94);
    EXPECT_FALSE(late.answeredWithin(100ms));
    upstream->push(packet(0x100, 6));
    ASSERT_TRUE(late.answeredWithin(5s));
    EXPECT_EQ(late.answer.get(), packet(0x100, 5));
    Read lateRest(*body);
    ASSERT_TRUE(lateRest.answeredAtOnce);
    EXPECT_EQ(lateRest.answer.get(), packet(0x100, 6));

    // The end answers what is held.
    Read last(*body);
    upstream->push(packet(0x100, 7));
    ASSERT_TRUE(eventually([&] { return stream->bufferedBytes() == 188; }));
    upstream->end();
    ASSERT_TRUE(last.answeredWithin(5s));
    EXPECT_EQ(last.answer.get(), packet(0x100, 7));
    EXPECT_EQ(Read(*body).answer.get(), std::nullopt);
}

TEST_F(ViewerBodyStreamTest, AHeldBlockGoesOutWithinTheHoldTimeWhenNoMoreCome) {
    // Each case: how long the upstream pauses before a quick pair of blocks, whose second is held.
    struct Case {
        const char* name;
        std::chrono::milliseconds pause;
    };
    for (const Case& c : {Case{"steady", 0ms}, Case{"after a pause longer than the hold time", 1500ms}}) {
        SCOPED_TRACE(c.name);
        upstream = std::make_shared<FakeUpstream>();
        // The hold of 200 ms is well below the 5 s that readBytes grants each read, so a block
        // that is held too long fails the test.
        hub = std::make_unique<SharedUpstreamHub>(300ms, SharedUpstreamHub::Limits{64 * 188, 64, 200ms});
        auto body = viewer();
        upstream->push(packet(0x100, 1));
        upstream->push(packet(0x100, 2));
        // Two packets do not fill a 1 MiB read, so the second goes out when its hold time runs
        // out. It may come with the first or in a read of its own; only the joined bytes are
        // compared.
        EXPECT_EQ(readBytes(*body, 2 * 188), joined({packet(0x100, 1), packet(0x100, 2)}));

        std::this_thread::sleep_for(c.pause);
        upstream->push(packet(0x100, 3));
        upstream->push(packet(0x100, 4));
        EXPECT_EQ(readBytes(*body, 2 * 188), joined({packet(0x100, 3), packet(0x100, 4)}));
        body.reset();
    }
}

TEST_F(ViewerBodyStreamTest, ANewcomerGetsThePrimerAtOnceEvenWhileBlocksAreHeld) {
    hub = std::make_unique<SharedUpstreamHub>(300ms, SharedUpstreamHub::Limits{64 * 188, 64, 10min});
    auto firstViewer = viewer();
    Read opening(*firstViewer);
    upstream->push(packet(0, 1)); // a PAT starts the primer
    ASSERT_TRUE(opening.answeredWithin(5s));
    EXPECT_EQ(opening.answer.get(), packet(0, 1));
    upstream->push(packet(0x100, 2));
    // Packet 2 is now held back from the first viewer, whose stream this still is until the next
    // viewer is made.
    ASSERT_TRUE(eventually([&] { return stream->bufferedBytes() == 188; }));

    // Joins the running feed under the same key, so what it gets was pushed before it came: the
    // PAT and also the packet still held for the first viewer.
    auto newcomer = viewer();
    Read primer(*newcomer);
    ASSERT_TRUE(primer.answeredAtOnce);
    EXPECT_EQ(primer.answer.get(), joined({packet(0, 1), packet(0x100, 2)}));
}

TEST_F(ViewerBodyStreamTest, CancelLeavesTheFeedAtOnceAndAWaitingReadIsNeverAnswered) {
    auto body = viewer();
    Read waiting(*body);
    // Ends the token before it returns, so the count and the hub can be checked without waiting.
    body->cancel();
    EXPECT_EQ(tokenEnds, 1);
    EXPECT_EQ(hub->viewerCount("k"), 0u);
    upstream->push(packet(0x100, 1));
    // The callback is not run at all, not even with the empty answer that marks an end.
    EXPECT_FALSE(waiting.answeredWithin(200ms));
    // The cancelled read no longer counts as pending: a new one does not throw and gets the end.
    Read after(*body);
    EXPECT_EQ(after.answer.get(), std::nullopt);
    // Destroying a cancelled body must not end its token a second time.
    body.reset();
    EXPECT_EQ(tokenEnds, 1);
    EXPECT_EQ(metered, 0);
}

} // namespace
} // namespace ondaro
