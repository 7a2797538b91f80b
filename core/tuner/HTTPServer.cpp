// The HTTP server's public face and its runtime: start() builds an HTTPServerRuntime (event loop,
// network threads, listener, worker pool) that accepts connections and spawns a session for each,
// and stop() drains it: idle connections close at once, busy ones get the grace to finish, and the
// rest are cut before the threads are joined.

#include "core/tuner/HTTPServer.h"

#include "core/common/DescriptorLimit.h"
#include "core/common/FileDescriptor.h"
#include "core/tuner/HTTPRouteTable.h"
#include "core/tuner/HTTPServerLog.h"
#include "core/tuner/HTTPServerRuntime.h"
#include "core/tuner/HTTPSession.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <string>

namespace ondaro {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// The network threads move bytes and give the answers that routes keep ready; handlers, which may
// block (a tune waits up to 20 s for a first chunk), run on the worker pool.
constexpr unsigned networkThreadCount = 2;
constexpr std::size_t workerThreadCount = 16;

// How long stop() waits for the connections it cancelled to wind down, and for the listener to
// close, before it tears the event loop down regardless.
constexpr auto teardownLimit = 2s;
constexpr auto acceptRetryPause = 100ms;
constexpr auto roomRetryPause = 2ms;
// An opening that lacks a descriptor waits this long at most for the connections closed for it.
constexpr auto roomCloseLimit = 1s;

std::string listenErrorText(const tcp::endpoint& endpoint, const error_code& ec) {
    if (ec == asio::error::address_in_use) {
        return fmt::format("Port {} is already in use", endpoint.port());
    }
    if (ec == asio::error::access_denied) {
        return fmt::format("Permission denied to listen on port {} (ports below 1024 need privileges)",
                           endpoint.port());
    }
    if (ec == boost::system::errc::address_not_available) {
        return fmt::format("Address {} is not available on this machine", endpoint.address().to_string());
    }
    return fmt::format("Cannot listen on {}:{}: {}", endpoint.address().to_string(), endpoint.port(),
                       ec.message());
}

// Opens, binds and listens the way every server of ours does, so that a check of a port and the
// server that then takes it agree.
void openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, error_code& ec) {
    // Close-on-exec from the start: a child that held the listener would keep the port taken.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        ec = error_code(errno, boost::system::system_category());
        return;
    }
    if (acceptor.assign(endpoint.protocol(), fd, ec); ec) {
        ::close(fd);
        return;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    ec.clear();
    if (acceptor.bind(endpoint, ec); !ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
}

} // namespace

HTTPServerRuntime::HTTPServerRuntime(const HTTPRouteTable& routes, std::chrono::milliseconds requestTimeout,
                                     std::chrono::milliseconds writeStallTimeout,
                                     std::chrono::milliseconds requestHeadTimeout,
                                     const tcp::endpoint& endpoint)
    : routes_(routes)
    , requestTimeout_(requestTimeout)
    , writeStallTimeout_(writeStallTimeout)
    , requestHeadTimeout_(std::min(requestHeadTimeout, requestTimeout))
    , workGuard_(ioContext_.get_executor())
    , acceptor_(asio::make_strand(ioContext_))
    , room_(HTTPConnectionRoom::capacityFor(openFileLimit()))
    , workers_(workerThreadCount) {
    error_code ec;
    openListener(acceptor_, endpoint, ec);
    if (ec) {
        workers_.stop();
        workers_.join();
        throw HTTPServerError(listenErrorText(endpoint, ec));
    }
    boundPort_ = acceptor_.local_endpoint(ec).port();
}

HTTPServerRuntime::~HTTPServerRuntime() {
    stop(0ms);
}

void HTTPServerRuntime::launch() {
    roomGiver_ =
        DescriptorRoom::add([this](std::size_t wanted) { return room_.giveRoom(wanted, roomCloseLimit); });
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(), [](std::exception_ptr error) {
        if (error) {
            httpLog().error("HTTP server stopped accepting: {}", exceptionText(error));
        }
    });
    for (unsigned i = 0; i < networkThreadCount; ++i) {
        networkThreads_.emplace_back([this] { runNetwork(); });
    }
}

bool HTTPServerRuntime::waitUntilListening(std::chrono::milliseconds limit) {
    std::unique_lock lock(listeningMutex_);
    listeningChanged_.wait_for(lock, limit, [&] { return listening_ || stopped_; });
    return listening_;
}

void HTTPServerRuntime::stop(std::chrono::milliseconds grace) {
    if (stopped_.exchange(true)) {
        return;
    }
    draining_ = true;
    setListening(false);
    roomGiver_ = {};

    std::promise<void> listenerClosed;
    asio::post(acceptor_.get_executor(), [&] {
        error_code ignored;
        acceptor_.close(ignored);
        listenerClosed.set_value();
    });
    listenerClosed.get_future().wait_for(teardownLimit);

    // Connections waiting for their next request close now; the others finish their
    // request and close, or are cut when the grace runs out.
    room_.closeWaiting();
    if (!room_.waitUntilEmpty(grace)) {
        forced_ = true;
        room_.post([](HTTPSessionEntry& entry) { entry.signal.emit(asio::cancellation_type::terminal); });
        if (!room_.waitUntilEmpty(teardownLimit)) {
            httpLog().error("HTTP connections did not close in time; dropping them");
        }
    }

    workGuard_.reset();
    ioContext_.stop();
    for (auto& thread : networkThreads_) {
        thread.join();
    }
    networkThreads_.clear();
    // Handlers already running are waited for; queued ones are dropped, their clients are gone.
    workers_.stop();
    workers_.join();
}

void HTTPServerRuntime::runNetwork() {
    for (;;) {
        try {
            ioContext_.run();
            return;
        } catch (const std::exception& error) {
            httpLog().error("HTTP network thread caught: {}", error.what());
        }
    }
}

void HTTPServerRuntime::setListening(bool listening) {
    {
        std::lock_guard lock(listeningMutex_);
        listening_ = listening;
    }
    listeningChanged_.notify_all();
}

asio::awaitable<void> HTTPServerRuntime::acceptLoop() {
    if (!stopped_) {
        setListening(true);
    }
    asio::steady_timer retryTimer(acceptor_.get_executor());
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(ioContext_),
                                                            asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
                co_return;
            }
            // A client that gave up before its connection was taken costs nothing.
            if (ec == asio::error::connection_aborted) {
                continue;
            }
            noteAcceptFailure(ec);
            // Out of descriptors, typically: the connection that stalled longest gives its own back,
            // and the next try waits a moment for that (or, when none could, longer) instead of
            // spinning.
            const bool madeRoom = (ec == asio::error::no_descriptors ||
                                   ec == boost::system::errc::too_many_files_open_in_system) &&
                                  room_.closeLongestStalled();
            retryTimer.expires_after(madeRoom ? roomRetryPause : acceptRetryPause);
            co_await retryTimer.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (draining_) {
            continue;
        }
        spawnSession(std::move(socket));
    }
}

void HTTPServerRuntime::noteAcceptFailure(const error_code& ec) {
    const auto earlier = acceptFailureReport_.due();
    if (earlier && *earlier > 0) {
        httpLog().error("Accepting an HTTP connection failed: {} ({} more failures since the last report)",
                        ec.message(), *earlier);
    } else if (earlier) {
        httpLog().error("Accepting an HTTP connection failed: {}", ec.message());
    }
}

void HTTPServerRuntime::spawnSession(tcp::socket socket) {
    // Accepted sockets do not inherit close-on-exec from the listener.
    setCloseOnExec(socket.native_handle());
    auto entry = room_.add(socket.get_executor());
    if (!entry) {
        refuseForLackOfRoom(socket);
        return;
    }
    auto executor = entry->executor;
    auto& signal = entry->signal;
    asio::co_spawn(executor, runHTTPSession(*this, entry, std::move(socket)),
                   asio::bind_cancellation_slot(signal.slot(), [this, entry](std::exception_ptr error) {
                       if (error) {
                           httpLog().error("HTTP connection ended with an error: {}", exceptionText(error));
                       }
                       room_.remove(entry);
                   }));
}

struct HTTPServer::Impl {
    std::string address;
    std::uint16_t requestedPort = 0;
    std::chrono::milliseconds requestTimeout{};
    std::chrono::milliseconds writeStallTimeout{};
    std::chrono::milliseconds requestHeadTimeout{};
    HTTPRouteTable routes;

    std::mutex lifecycleMutex;
    std::shared_ptr<HTTPServerRuntime> runtime;
    std::atomic<std::uint16_t> boundPort{0};
};

HTTPServer::HTTPServer(std::string address, std::uint16_t port, std::chrono::milliseconds requestTimeout,
                       std::chrono::milliseconds writeStallTimeout,
                       std::chrono::milliseconds requestHeadTimeout)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = std::move(address);
    impl_->requestedPort = port;
    impl_->requestTimeout = std::max(requestTimeout, std::chrono::milliseconds(1));
    impl_->writeStallTimeout = std::max(writeStallTimeout, std::chrono::milliseconds(1));
    impl_->requestHeadTimeout = std::max(requestHeadTimeout, std::chrono::milliseconds(1));
}

HTTPServer::~HTTPServer() {
    stop(0ms);
}

void HTTPServer::addRoute(std::string method, std::string pattern, HTTPHandler handler,
                          HTTPQuickHandler quick) {
    impl_->routes.add(std::move(method), std::move(pattern), std::move(handler), std::move(quick));
}

std::optional<std::string> HTTPServer::listenFailure(const std::string& address, std::uint16_t port) {
    error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) {
        return fmt::format("\"{}\" is not an IP address", address);
    }
    asio::io_context context;
    tcp::acceptor acceptor(context);
    const tcp::endpoint endpoint(ip, port);
    openListener(acceptor, endpoint, ec);
    if (ec) {
        return listenErrorText(endpoint, ec);
    }
    return std::nullopt;
}

void HTTPServer::start() {
    std::lock_guard lock(impl_->lifecycleMutex);
    if (impl_->runtime) {
        throw HTTPServerError("The HTTP server is already running");
    }
    error_code ec;
    const auto address = asio::ip::make_address(impl_->address, ec);
    if (ec) {
        throw HTTPServerError(fmt::format("\"{}\" is not an IP address", impl_->address));
    }
    auto runtime = std::make_shared<HTTPServerRuntime>(impl_->routes, impl_->requestTimeout,
                                                       impl_->writeStallTimeout, impl_->requestHeadTimeout,
                                                       tcp::endpoint(address, impl_->requestedPort));
    runtime->launch();
    impl_->boundPort = runtime->port();
    impl_->runtime = std::move(runtime);
}

bool HTTPServer::waitUntilListening(std::chrono::milliseconds limit) {
    std::shared_ptr<HTTPServerRuntime> runtime;
    {
        std::lock_guard lock(impl_->lifecycleMutex);
        runtime = impl_->runtime;
    }
    return runtime && runtime->waitUntilListening(limit);
}

void HTTPServer::stop(std::chrono::milliseconds graceForOpenConnections) {
    std::lock_guard lock(impl_->lifecycleMutex);
    if (!impl_->runtime) {
        return;
    }
    impl_->runtime->stop(graceForOpenConnections);
    impl_->runtime.reset();
    impl_->boundPort = 0;
}

std::uint16_t HTTPServer::port() const {
    return impl_->boundPort;
}

} // namespace ondaro
