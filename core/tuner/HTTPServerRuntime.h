#pragma once

// Everything the HTTP server runs from one start() to the matching stop(): the event loop and its
// network threads, the listening socket and its accept loop, the registry of open connections and
// the worker pool on which handlers run. Sessions read their limits and routes from it and hand
// it their handlers; stop() drains and then cuts them. Defined in HTTPServer.cpp.

#include "core/tuner/HTTPRouteTable.h"
#include "core/tuner/HTTPSession.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ondaro {

// The open connections, so that stop() can reach each one on its own strand, and the cap on how
// many may be open: at the cap, the connection that has waited longest for a request is closed to
// make room for a newcomer, so idle connections cannot lock clients out. Connections serving a
// request or a stream are never closed for room.
class HTTPSessionRegistry {
public:
    static constexpr std::size_t maxConnections = 1024;

    // A new connection's entry, waiting for its first request. Null when `maxConnections` are open
    // and every one of them is busy.
    std::shared_ptr<HTTPSessionEntry> add(boost::asio::any_io_executor executor);
    void remove(const std::shared_ptr<HTTPSessionEntry>& entry);
    bool waitUntilEmpty(std::chrono::milliseconds limit);

    // The connection is about to wait for a request; false when it must close instead.
    bool waitForRequest(HTTPSessionEntry& entry);
    // Bytes of a request arrived (or the wait failed); false when the connection was chosen to be
    // closed meanwhile.
    bool beginRequest(HTTPSessionEntry& entry);

    // Closes the connection that has been idle longest; false when none is idle.
    bool closeIdleLongest();
    // Closes every idle connection, and from now on every one that becomes idle (stop()).
    void closeIdle();

    // Runs `action` on every connection's strand.
    template <typename Action>
    void post(Action action) {
        std::lock_guard lock(mutex_);
        for (const auto& item : entries_) {
            const auto& entry = item.second;
            boost::asio::post(entry->executor, [entry, action] { action(*entry); });
        }
    }

private:
    // These three under mutex_.
    void markIdle(HTTPSessionEntry& entry);
    void markBusy(HTTPSessionEntry& entry);
    void close(HTTPSessionEntry& entry);

    std::mutex mutex_;
    std::condition_variable emptied_;
    std::unordered_map<HTTPSessionEntry*, std::shared_ptr<HTTPSessionEntry>> entries_;
    std::list<HTTPSessionEntry*> idle_; // oldest first
    std::size_t closingCount_ = 0;
    bool closingAll_ = false;
};

class HTTPServerRuntime {
public:
    // Binds and listens at once; throws HTTPServerError when that fails.
    HTTPServerRuntime(const HTTPRouteTable& routes, std::chrono::milliseconds requestTimeout,
                      std::chrono::milliseconds writeStallTimeout, std::chrono::milliseconds firstByteTimeout,
                      const boost::asio::ip::tcp::endpoint& endpoint);
    ~HTTPServerRuntime();
    HTTPServerRuntime(const HTTPServerRuntime&) = delete;
    HTTPServerRuntime& operator=(const HTTPServerRuntime&) = delete;

    void launch();
    std::uint16_t port() const { return boundPort_; }
    bool waitUntilListening(std::chrono::milliseconds limit);
    void stop(std::chrono::milliseconds grace);

    // For sessions.
    std::chrono::milliseconds requestTimeout() const { return requestTimeout_; }
    std::chrono::milliseconds firstByteTimeout() const { return firstByteTimeout_; }
    std::chrono::milliseconds writeStallTimeout() const { return writeStallTimeout_; }
    bool isDraining() const { return draining_; }
    bool isForced() const { return forced_; }
    HTTPSessionRegistry& sessions() { return registry_; }
    std::shared_ptr<const HTTPRouteHandlers> findRoute(std::string_view method, std::string_view path) const {
        return routes_.find(method, path);
    }
    template <typename Task>
    void runOnWorker(Task task) {
        boost::asio::post(workers_, std::move(task));
    }

private:
    void runNetwork();
    void setListening(bool listening);
    boost::asio::awaitable<void> acceptLoop();
    void spawnSession(boost::asio::ip::tcp::socket socket);
    void noteAcceptFailure(const boost::system::error_code& ec);
    void noteRefusal();

    const HTTPRouteTable& routes_;
    std::chrono::milliseconds requestTimeout_;
    std::chrono::milliseconds writeStallTimeout_;
    std::chrono::milliseconds firstByteTimeout_;
    // Declared before everything that runs on it, so that it is destroyed last: every executor
    // below points into it.
    boost::asio::io_context ioContext_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard_;
    boost::asio::ip::tcp::acceptor acceptor_;
    HTTPSessionRegistry registry_;
    boost::asio::thread_pool workers_;
    std::vector<std::thread> networkThreads_;
    std::uint16_t boundPort_ = 0;

    std::atomic<bool> stopped_{false};
    std::atomic<bool> draining_{false};
    std::atomic<bool> forced_{false};

    // Touched on the acceptor's strand only: failures and refusals are logged once, then counted
    // until the next report is due, so that a lasting shortage does not flood the log.
    std::optional<std::chrono::steady_clock::time_point> lastAcceptFailureReport_;
    std::size_t unreportedAcceptFailures_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastRefusalReport_;
    std::size_t unreportedRefusals_ = 0;

    std::mutex listeningMutex_;
    std::condition_variable listeningChanged_;
    bool listening_ = false;
};

} // namespace ondaro
