#pragma once

// Carries values from any thread (a worker running a handler, a body stream answering a read) to
// the connection that waits for them on its own executor. Senders hold only the gate, never the
// channel: a channel must not outlive the event loop, while a stream may keep its callback as long
// as it likes. Once the mailbox is gone, what is sent is dropped where it is sent.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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
        , gate_(std::make_shared<Gate>(&channel_)) {}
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
    class Gate {
    public:
        explicit Gate(Channel* channel)
            : channel_(channel) {}
        // `value`, when not taken, dies after the lock is released: dropping an answer may cancel
        // a stream, which may send again.
        void send(Value value) {
            std::lock_guard lock(mutex_);
            if (channel_ != nullptr) {
                channel_->try_send(boost::system::error_code{}, std::move(value));
            }
        }
        void close() {
            std::lock_guard lock(mutex_);
            channel_ = nullptr;
        }

    private:
        std::mutex mutex_;
        Channel* channel_;
    };

    Channel channel_;
    std::shared_ptr<Gate> gate_;
};

} // namespace ondaro
