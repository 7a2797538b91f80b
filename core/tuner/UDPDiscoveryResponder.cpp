/*
 * Receives discovery datagrams on a UDP socket and sends any reply back to the sender. `start`
 * opens a `Listener`, which binds first and then runs its own io_context on a reader thread. Each
 * completed receive is answered before the next is armed, so one buffer and one sender endpoint
 * are enough. `stop` halts the context and joins the thread before the socket closes, and the
 * outcomes of these steps go through `report` to the status handler.
 */
#include "core/tuner/UDPDiscoveryResponder.h"

#include "core/common/Log.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <exception>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

namespace ondaro {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Longer datagrams are cut to this size by the receive and then fail the packet's length check.
constexpr std::size_t maxDatagramSize = 2048;
constexpr std::string_view logCategoryDiscovery = "discovery";

void setFlag(udp::socket& socket, int option) {
    const int one = 1;
    // Best effort, as a discovery responder works without them on most systems.
    (void)::setsockopt(socket.native_handle(), SOL_SOCKET, option, &one, sizeof one);
}

} // namespace

// One bound socket and the thread that reads it. Handlers run only on that thread and are
// discarded with the io_context, so none outlives the listener.
class UDPDiscoveryResponder::Listener {
public:
    explicit Listener(const UDPDiscoveryResponder& owner)
        : owner_(owner) {}

    // May follow an explicit `shutdown`; the second pass finds no thread to join and a closed
    // socket.
    ~Listener() { shutdown(); }

    // 0 when bound, else the errno of the failure.
    int open(const std::string& bindAddress, std::uint16_t port) {
        boost::system::error_code error;
        // Only literal IPv4 text parses; a host name or an IPv6 address ends as EINVAL.
        const auto address = asio::ip::make_address_v4(bindAddress, error);
        if (error) {
            return EINVAL;
        }
        // Close-on-exec from the start: a child that held the socket would keep the port taken.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return errno;
        }
        // Until this succeeds the descriptor belongs to this function, hence the explicit close on
        // failure; afterwards `socket_` owns it.
        socket_.assign(udp::v4(), fd, error);
        if (error) {
            ::close(fd);
            return error.value();
        }
        // The reuse options have to be set before `bind` to have an effect on it.
        setFlag(socket_, SO_REUSEADDR);
        setFlag(socket_, SO_REUSEPORT);
        setFlag(socket_, SO_BROADCAST);
        socket_.bind(udp::endpoint(address, port), error);
        if (error) {
            // A separate code, so that closing does not overwrite the bind error about to be
            // returned.
            boost::system::error_code ignored;
            socket_.close(ignored);
            return error.value();
        }
        return 0;
    }

    void run() {
        // The first receive is armed before the thread starts, because `io_context::run` returns
        // at once when it has no work.
        receive();
        thread_ = std::thread([this] { io_.run(); });
        // Thread names hold 15 characters.
        const std::string name(udpDiscoveryQueueLabel.substr(0, 15));
        pthread_setname_np(thread_.native_handle(), name.c_str());
    }

    void shutdown() {
        // A thread cannot join itself, so stopping from a callback could not finish. With no
        // thread started, the default id matches no caller.
        assert(std::this_thread::get_id() != thread_.get_id() && "stop called from a discovery callback");
        // Prevents further handlers from starting; one already running completes, and the join
        // waits for it. Stopping can thus take as long as a callback does.
        io_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    std::optional<std::uint16_t> localPort() const {
        boost::system::error_code error;
        auto endpoint = socket_.local_endpoint(error);
        if (error) {
            return std::nullopt;
        }
        return endpoint.port();
    }

private:
    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), sender_,
                                   [this](const boost::system::error_code& error, std::size_t length) {
                                       // A cancelled receive is not armed again, which leaves the
                                       // context without work.
                                       if (error == asio::error::operation_aborted) {
                                           return;
                                       }
                                       // Other errors and empty datagrams get no answer, but
                                       // reading goes on.
                                       if (!error && length > 0) {
                                           answer(std::span<const std::uint8_t>(buffer_.data(), length));
                                       }
                                       // Armed only after `answer` returns, since the next receive
                                       // overwrites `buffer_` and `sender_`. The call returns
                                       // immediately, so this does not recurse.
                                       receive();
                                   });
    }

    void answer(std::span<const std::uint8_t> datagram) {
        // Nothing may escape into io_context::run: the reader thread would end the process.
        try {
            // Without a provider there is no device to describe, so the request goes unanswered;
            // calling an empty function would throw instead.
            auto info = owner_.deviceInfoProvider_ ? owner_.deviceInfoProvider_() : std::nullopt;
            if (!info) {
                return;
            }
            std::optional<std::vector<std::uint8_t>> reply;
            try {
                // A reply too long to build arrives as `length_error` and is reported like a
                // failed send, with EMSGSIZE. No reply at all is silent: neither sent nor
                // reported.
                reply = DiscoveryProtocolHandler::handle(datagram, *info);
            } catch (const std::length_error&) {
                owner_.report(Status::replyFailed(EMSGSIZE));
                return;
            }
            if (!reply) {
                return;
            }
            boost::system::error_code error;
            // The send is synchronous, so the local `reply` stays valid throughout.
            socket_.send_to(asio::buffer(*reply), sender_, 0, error);
            if (error) {
                owner_.report(Status::replyFailed(error.value()));
            } else {
                owner_.report(Status::replied(sender_.address().to_v4().to_string()));
            }
        } catch (const std::exception& e) {
            logger(logCategoryDiscovery)
                ->error("Discovery request from {} failed: {}", sender_.address().to_string(), e.what());
        } catch (...) {
            logger(logCategoryDiscovery)
                ->error("Discovery request from {} failed", sender_.address().to_string());
        }
    }

    const UDPDiscoveryResponder& owner_;
    // Declared before `socket_`, which is built on it and has to be destroyed first.
    asio::io_context io_{1};
    udp::socket socket_{io_};
    std::thread thread_;
    std::array<std::uint8_t, maxDatagramSize> buffer_{};
    udp::endpoint sender_;
};

UDPDiscoveryResponder::UDPDiscoveryResponder(std::uint16_t port, DeviceInfoProvider deviceInfoProvider,
                                             StatusHandler onStatus, std::string bindAddress)
    : port_(port)
    , deviceInfoProvider_(std::move(deviceInfoProvider))
    , onStatus_(std::move(onStatus))
    , bindAddress_(std::move(bindAddress)) {}

// Reports stopped from here too, so whatever the status handler refers to must still exist at this
// point.
UDPDiscoveryResponder::~UDPDiscoveryResponder() {
    stop();
}

bool UDPDiscoveryResponder::start() {
    // Makes every start report stopped first, even the initial one, followed by listening or
    // bindFailed.
    stop();
    auto listener = std::make_unique<Listener>(*this);
    if (const int error = listener->open(bindAddress_, port_); error != 0) {
        logger(logCategoryDiscovery)
            ->error("Discovery could not listen on UDP {}:{}: {}", bindAddress_, port_, std::strerror(error));
        report(Status::bindFailed(error));
        return false;
    }
    listener_ = std::move(listener);
    // The reader is already running when listening is reported, so a replied status can come
    // first.
    listener_->run();
    report(Status::listening());
    return true;
}

void UDPDiscoveryResponder::stop() {
    if (listener_) {
        listener_->shutdown();
        listener_.reset();
    }
    report(Status::stopped());
}

// Reads `listener_` without a lock, so it must not overlap with `start` or `stop` on another
// thread.
std::optional<std::uint16_t> UDPDiscoveryResponder::localPort() const {
    if (!listener_) {
        return std::nullopt;
    }
    return listener_->localPort();
}

// Runs the handler on the calling thread without a lock, so the reader thread and the caller of
// `start` or `stop` can be inside it at the same time.
void UDPDiscoveryResponder::report(const Status& status) const {
    if (onStatus_) {
        onStatus_(status);
    }
}

} // namespace ondaro
