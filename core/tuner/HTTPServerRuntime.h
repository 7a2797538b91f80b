#pragma once

// Everything the HTTP server runs from one start() to the matching stop(): the event loop and its
// network threads, the listening socket and its accept loop, the room of open connections and
// the worker pool on which handlers run. Sessions read their limits and routes from it and hand
// it their handlers; stop() drains and then cuts them. Defined in HTTPServer.cpp.

#include "core/common/DescriptorRoom.h"
#include "core/tuner/HTTPConnectionRoom.h"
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
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace ondaro {

class HTTPServerRuntime {
public:
    // Binds and listens at once; throws HTTPServerError when that fails.
    HTTPServerRuntime(const HTTPRouteTable& routes, std::chrono::milliseconds requestTimeout,
                      std::chrono::milliseconds writeStallTimeout,
                      std::chrono::milliseconds requestHeadTimeout,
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
    std::chrono::milliseconds requestHeadTimeout() const { return requestHeadTimeout_; }
    std::chrono::milliseconds writeStallTimeout() const { return writeStallTimeout_; }
    bool isDraining() const { return draining_; }
    bool isForced() const { return forced_; }
    HTTPConnectionRoom& room() { return room_; }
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

    const HTTPRouteTable& routes_;
    std::chrono::milliseconds requestTimeout_;
    std::chrono::milliseconds writeStallTimeout_;
    std::chrono::milliseconds requestHeadTimeout_;
    // Declared before everything that runs on it, so that it is destroyed last: every executor
    // below points into it.
    boost::asio::io_context ioContext_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard_;
    boost::asio::ip::tcp::acceptor acceptor_;
    HTTPConnectionRoom room_;
    boost::asio::thread_pool workers_;
    std::vector<std::thread> networkThreads_;
    std::uint16_t boundPort_ = 0;
    // Openings elsewhere that lack a descriptor are given room from the connections.
    DescriptorRoom::Registration roomGiver_;

    std::atomic<bool> stopped_{false};
    std::atomic<bool> draining_{false};
    std::atomic<bool> forced_{false};

    // A lasting shortage does not flood the log.
    ThrottledReport acceptFailureReport_;

    std::mutex listeningMutex_;
    std::condition_variable listeningChanged_;
    bool listening_ = false;
};

} // namespace ondaro
