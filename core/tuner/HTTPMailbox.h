#pragma once

// Carries values from any thread (a worker running a handler, a body stream answering a read) to
// the connection that waits for them on its own executor. Senders hold only the gate, never the
// channel: a channel must not outlive the event loop, while a stream may keep its callback as long
// as it likes. Once the mailbox is gone, what is sent is dropped where it is sent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace ondaro {

template <typename Value>
class HTTPMailbox {
public:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Value)>;

    explicit HTTPMailbox(const boost::asio::any_io_executor& executor)
        : channel_(executor, 1)
        , gate_(std::make_shared<Gate>(&channel_, executor)) {}
    ~HTTPMailbox() { gate_->close(); }
    HTTPMailbox(const HTTPMailbox&) = delete;
    HTTPMailbox& operator=(const HTTPMailbox&) = delete;

    // A callable for any thread; it may outlive the mailbox.
    auto sender() const {
        return [gate = gate_](Value value) { gate->send(std::move(value)); };
    }
    auto receive() { return channel_.async_receive(boost::asio::deferred); }
    // The value already sent, if there is one, without waiting; on the mailbox's executor.
    std::optional<Value> tryReceive() {
        std::optional<Value> value;
        channel_.try_receive([&](boost::system::error_code ec, Value received) {
            if (!ec) {
                value = std::move(received);
            }
        });
        return value;
    }

private:
    class Gate : public std::enable_shared_from_this<Gate> {
    public:
        Gate(Channel* channel, boost::asio::any_io_executor executor)
            : channel_(channel)
            , executor_(std::move(executor)) {}
        // `value`, when not taken, dies after the lock is released: dropping an answer may cancel
        // a stream, which may send again.
        void send(Value value) {
            std::lock_guard lock(mutex_);
            // A refused send leaves the value as it was.
            if (channel_ == nullptr || channel_->try_send(boost::system::error_code{}, std::move(value))) {
                return;
            }
            // Boost 1.81's buffered channel refuses every send once a waiting receive was
            // cancelled (the client sent something first), until the next receive starts. Only
            // one value is ever on its way, so a refusal is that: the value is sent again on the
            // mailbox's executor, where no receive can start meanwhile.
            boost::asio::post(executor_,
                              [gate = this->shared_from_this(), value = std::move(value)]() mutable {
                                  gate->sendAfterRefusal(std::move(value));
                              });
        }
        // The executor goes with the channel: a sender may outlive the event loop, which an
        // executor must not.
        void close() {
            std::lock_guard lock(mutex_);
            channel_ = nullptr;
            executor_ = boost::asio::any_io_executor{};
        }

    private:
        // On the mailbox's executor: a refusal now means that nothing waits, so the channel can be
        // set back to its first state, keeping what it holds.
        void sendAfterRefusal(Value value) {
            std::optional<Value> held;
            std::lock_guard lock(mutex_);
            if (channel_ == nullptr || channel_->try_send(boost::system::error_code{}, std::move(value))) {
                return;
            }
            channel_->try_receive([&](boost::system::error_code ec, Value received) {
                if (!ec) {
                    held = std::move(received);
                }
            });
            channel_->reset();
            if (held) {
                channel_->try_send(boost::system::error_code{}, std::move(*held));
            }
            channel_->try_send(boost::system::error_code{}, std::move(value));
        }

        std::mutex mutex_;
        Channel* channel_;
        boost::asio::any_io_executor executor_;
    };

    Channel channel_;
    std::shared_ptr<Gate> gate_;
};

} // namespace ondaro
