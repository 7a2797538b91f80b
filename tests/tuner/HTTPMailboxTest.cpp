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

#include <chrono>
#include <functional>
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

// A sender may outlive its mailbox: what it sends then is dropped.
TEST(HTTPMailbox, ASenderOutlivingItsMailboxDropsWhatItSends) {
    std::function<void(int)> send;
    {
        asio::io_context context;
        HTTPMailbox<int> mailbox(asio::make_strand(context));
        send = mailbox.sender();
    }
    send(1);
    SUCCEED();
}

} // namespace
} // namespace ondaro
