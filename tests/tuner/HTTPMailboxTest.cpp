#include "core/tuner/HTTPMailbox.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace ondaro {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Received {
    std::optional<boost::system::error_code> error;
    std::optional<int> value;
};

// Parameters, not captures: a coroutine outlives the lambda that would hold them.
asio::awaitable<void> receiveInto(HTTPMailbox<int>& mailbox, Received& into) {
    auto [ec, value] = co_await mailbox.receive()(asio::as_tuple(asio::use_awaitable));
    into.error = ec;
    if (!ec) {
        into.value = value;
    }
}

// A connection waits for its answer and for its client at once; when the client sends something
// first, the wait for the answer is cancelled and started again. An answer sent in between, from
// any thread, reaches the next wait.
TEST(HTTPMailbox, AValueSentAfterAWaitWasCancelledReachesTheNextWait) {
    for (const bool fromAnotherThread : {false, true}) {
        asio::io_context context;
        const asio::any_io_executor strand = asio::make_strand(context);
        HTTPMailbox<int> mailbox(strand);

        Received first;
        asio::cancellation_signal cancel;
        asio::co_spawn(strand, receiveInto(mailbox, first),
                       asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        // Each run ends when nothing is left to do, which stops the loop until it is restarted.
        context.poll();
        asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
        context.restart();
        context.poll();
        ASSERT_TRUE(first.error && *first.error) << "the first wait was cancelled";

        if (fromAnotherThread) {
            std::thread([send = mailbox.sender()] { send(7); }).join();
        } else {
            mailbox.sender()(7);
        }
        Received second;
        asio::co_spawn(strand, receiveInto(mailbox, second), asio::detached);
        context.restart();
        context.run_for(2s);
        EXPECT_EQ(second.value, 7) << (fromAnotherThread ? "sent from another thread" : "sent on this one");
        EXPECT_FALSE(first.value);
    }
}

// Says when it is dropped; dropping it may send again, as a cancelled stream answers its last read.
struct Parcel {
    std::function<void()> onDrop;
    Parcel() = default;
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;
    ~Parcel() {
        if (onDrop) {
            onDrop();
        }
    }
};

// A sender may outlive its mailbox, and the event loop too: what it sends then is dropped at once,
// where it is sent, and nothing is left for the loop. A send made while a dropped value goes does
// not wait for the send that dropped it.
TEST(HTTPMailbox, ASenderOutlivingItsMailboxDropsWhatItSends) {
    for (const bool loopGoneToo : {false, true}) {
        SCOPED_TRACE(loopGoneToo ? "the event loop is gone too" : "the event loop is still there");
        auto context = std::make_unique<asio::io_context>();
        std::function<void(std::shared_ptr<Parcel>)> send;
        {
            HTTPMailbox<std::shared_ptr<Parcel>> mailbox(asio::make_strand(*context));
            send = mailbox.sender();
        }
        if (loopGoneToo) {
            context.reset();
        }

        std::atomic<int> dropped = 0;
        auto parcel = std::make_shared<Parcel>();
        parcel->onDrop = [&] {
            ++dropped;
            auto again = std::make_shared<Parcel>();
            again->onDrop = [&] { ++dropped; };
            send(std::move(again));
        };
        // On a thread of its own, so that a send waiting on itself fails the test instead of
        // hanging it.
        std::promise<void> returned;
        auto done = returned.get_future();
        std::thread sender([&, parcel = std::move(parcel)]() mutable {
            send(std::move(parcel));
            returned.set_value();
        });
        const bool sent = done.wait_for(30s) == std::future_status::ready;
        if (!sent) {
            sender.detach();
        }
        ASSERT_TRUE(sent) << "the send never returned";
        sender.join();
        EXPECT_EQ(dropped, 2) << "both values dropped by the time their sends returned";
        if (!loopGoneToo) {
            EXPECT_EQ(context->poll(), 0u) << "nothing was left for the event loop";
        }
    }
}

} // namespace
} // namespace ondaro
