/*
 * Answers HTTP requests from a table of handlers keyed by path, so a test can stage normal
 * answers, redirects, stalls, resets and bodies without end. An accepting thread hands a
 * connection to a thread of its own, which reads the request's head, counts it, looks up the
 * handler and runs it with an `Exchange` to write through. The blocking waits poll one shared stop
 * descriptor beside their socket; it is written once, by the destructor, and not read back, so it
 * stays readable and wakes them all. One mutex guards the routes, the counts and the lists of
 * sockets and threads; it is not held while a handler runs, so handlers may take their time and
 * tests may change routes or read counts meanwhile.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ondaro::testing {

// A small HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests of outside loads. Each
// connection gets a thread and one answer, then "Connection: close". Routes are matched on the path
// without its query; unknown paths answer 404. The destructor shuts every socket and joins every
// thread, so stalled answers end with the server.
class FixtureHTTPServer {
public:
    // One request and the connection it came on, for custom answers.
    class Exchange {
    public:
        const std::string& target() const { return target_; } // as sent, query included
        const std::string& path() const { return path_; }
        const std::string& head() const { return head_; } // the request's lines, as sent
        int socket() const { return fd_; }

        // False once the client has gone or the server stops.
        bool send(std::string_view bytes) {
            // Sends in as many pieces as the socket takes. A client that reads slowly holds the
            // loop in poll, where the stop descriptor can still end it; a blocking send could not
            // be woken that way.
            while (!bytes.empty()) {
                pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFD_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return false;
                }
                // Checked before sending, so that a client that keeps reading cannot hold up the
                // server's stop.
                if ((fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
                    return false;
                }
                // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of
                // a SIGPIPE, which would by default end the whole test process. MSG_DONTWAIT keeps
                // the wait in poll above.
                const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                        continue;
                    }
                    return false;
                }
                // A send may take fewer bytes than offered: of 10000 with 4000 taken, the next
                // round offers the last 6000.
                bytes.remove_prefix(static_cast<std::size_t>(sent));
                *bytesSent_ += static_cast<std::uint64_t>(sent);
            }
            return true;
        }
        // A status line and headers; no Content-Length when `contentLength` is negative.
        bool sendHead(int status, std::string_view contentType, long long contentLength) {
            std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
            head += "Content-Type: " + std::string(contentType) + "\r\n";
            // Zero is a real length and is announced. Without the header the client learns the
            // body's end from the connection closing, which suits bodies that stall or have no
            // end.
            if (contentLength >= 0) {
                head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
            }
            head += "Connection: close\r\n\r\n";
            return send(head);
        }
        // Waits until the client hangs up or the server stops, or `limit` passes; true when it
        // ended for one of the first two.
        bool waitUntilGone(std::chrono::milliseconds limit = std::chrono::milliseconds(-1)) {
            // With a negative limit this deadline is already past, but it is not looked at then:
            // the timeout below stays -1, which waits without bound.
            const auto deadline = std::chrono::steady_clock::now() + limit;
            char scratch[4096];
            for (;;) {
                int timeout = -1;
                if (limit.count() >= 0) {
                    // Worked out anew each round, since a signal or incoming bytes can end a poll
                    // early. The cast drops fractions, so less than 1 ms left counts as passed.
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0) {
                        return false;
                    }
                    timeout = static_cast<int>(left.count());
                }
                pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFD_, POLLIN, 0}};
                // Any error but an interruption counts as gone, so that a caller looping on this
                // ends. After an interruption the `revents` are still 0 and the loop goes round
                // again.
                if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
                    return true;
                }
                if ((fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0) {
                    return true;
                }
                // Reading 0 bytes means the client closed its sending side. Bytes that do arrive
                // are read and dropped, or they would make poll return at once every time.
                if ((fds[0].revents & POLLIN) != 0 &&
                    ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) == 0) {
                    return true;
                }
            }
        }
        // Asks without waiting (a timeout of 0), for handlers that do work between sends.
        bool stopping() const {
            pollfd stop{stopFD_, POLLIN, 0};
            return ::poll(&stop, 1, 0) > 0;
        }

    private:
        friend class FixtureHTTPServer;
        // Private, so that exchanges come from `answer()`, which fills in the request's fields
        // before a handler sees them. The descriptor is borrowed: `serveConnection()` closes it
        // after the handler returns.
        Exchange(int fd, int stopFD, std::shared_ptr<std::atomic<std::uint64_t>> bytesSent)
            : fd_(fd)
            , stopFD_(stopFD)
            , bytesSent_(std::move(bytesSent)) {}

        static std::string reason(int status) {
            switch (status) {
            case 200:
                return "OK";
            case 301:
                return "Moved Permanently";
            case 302:
                return "Found";
            case 303:
                return "See Other";
            case 307:
                return "Temporary Redirect";
            case 308:
                return "Permanent Redirect";
            case 404:
                return "Not Found";
            case 500:
                return "Internal Server Error";
            default:
                return "Status";
            }
        }

        int fd_;
        int stopFD_;
        // Shared with the server's `sent_` entry for the path and atomic, so that a test can read
        // the total while this connection is still sending.
        std::shared_ptr<std::atomic<std::uint64_t>> bytesSent_;
        std::string target_;
        std::string path_;
        std::string head_;
    };

    using Handler = std::function<void(Exchange&)>;

    // The thread starts last, once both descriptors are ready and the port is known. A constructor
    // that throws gets no destructor call, hence the `closeAll()` before each throw.
    FixtureHTTPServer() {
        stopFD_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (stopFD_ < 0 || listenFD_ < 0) {
            closeAll();
            throw std::runtime_error("FixtureHTTPServer: no socket");
        }
        // The port is left 0, which has the kernel pick a free one; `getsockname` below then reads
        // back which.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listenFD_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFD_, 64) != 0 ||
            ::getsockname(listenFD_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            closeAll();
            throw std::runtime_error("FixtureHTTPServer: cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    // The order matters. The accepting thread is joined first, so that no connection can be added
    // afterwards; then the open sockets are shut, which also wakes handlers blocked on the socket
    // itself; then their threads are joined. The descriptors are closed last, because those
    // threads poll `stopFD_` to their end.
    ~FixtureHTTPServer() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stopFD_, &one, sizeof one);
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        std::vector<std::thread> threads;
        {
            // Under the lock the listed descriptors are still open, as `serveConnection()` unlists
            // and closes them in one locked step. Otherwise a number already closed and given to
            // something else could be shut here.
            std::lock_guard guard(lock_);
            for (const int fd : openSockets_) {
                ::shutdown(fd, SHUT_RDWR);
            }
            threads.swap(connections_);
        }
        // Joined without the lock: each thread takes it once more to close its socket, and would
        // wait for ever if it were held here.
        for (auto& thread : threads) {
            thread.join();
        }
        closeAll();
    }

    FixtureHTTPServer(const FixtureHTTPServer&) = delete;
    FixtureHTTPServer& operator=(const FixtureHTTPServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // The body is kept in the handler, so the same answer goes out for each request to the path
    // until the route is replaced.
    void serve(const std::string& path, std::string body,
               std::string contentType = "application/octet-stream", int status = 200) {
        handle(path,
               [body = std::move(body), contentType = std::move(contentType), status](Exchange& exchange) {
                   if (exchange.sendHead(status, contentType, static_cast<long long>(body.size()))) {
                       exchange.send(body);
                   }
               });
    }
    // Writes its own head because `sendHead()` has no place for a Location. The length of 5 is
    // that of "Moved".
    void redirect(const std::string& path, std::string location, int status = 302) {
        handle(path, [location = std::move(location), status](Exchange& exchange) {
            exchange.send(
                "HTTP/1.1 " + std::to_string(status) + " " + Exchange::reason(status) +
                "\r\nLocation: " + location +
                "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nConnection: close\r\n\r\nMoved");
        });
    }
    // Accepts the request and answers nothing.
    void stall(const std::string& path) {
        handle(path, [](Exchange& exchange) { exchange.waitUntilGone(); });
    }
    // A 200 header without a length and `bytesFirst` bytes of body, then nothing.
    void stallAfterHeaders(const std::string& path, std::size_t bytesFirst) {
        // The length of -1 leaves Content-Length out, so the client cannot tell whether the bytes
        // it has are the whole body.
        handle(path, [bytesFirst](Exchange& exchange) {
            if (exchange.sendHead(200, "application/octet-stream", -1) &&
                exchange.send(std::string(bytesFirst, 'x'))) {
                exchange.waitUntilGone();
            }
        });
    }
    // Announces all of `body` but sends only its first `after` bytes, then resets the connection.
    void resetMidBody(const std::string& path, std::string body, std::size_t after) {
        // With a body of 1000 bytes and `after` 300, the client is told 1000, gets 300 and then
        // sees the reset. An `after` beyond the body sends all of it before the reset.
        handle(path, [body = std::move(body), after](Exchange& exchange) {
            if (!exchange.sendHead(200, "application/octet-stream", static_cast<long long>(body.size())) ||
                !exchange.send(std::string_view(body).substr(0, std::min(after, body.size())))) {
                return;
            }
            // Lets the client's kernel hold every byte before the reset, which would drop unsent ones.
            for (int i = 0; i < 200; ++i) {
                int unsent = 0;
                if (::ioctl(exchange.socket(), SIOCOUTQ, &unsent) != 0 || unsent == 0) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Lingering switched on with a time of 0 makes close send a reset instead of the usual
            // orderly end. The close itself comes in `serveConnection()`, once this handler has
            // returned.
            const linger reset{1, 0};
            ::setsockopt(exchange.socket(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        });
    }
    // A 200 body without end: blocks of `blockBytes` bytes counting 0, 1, … 250, 0, … across blocks,
    // one every `pace` (none: as fast as the client reads).
    void endless(const std::string& path, std::size_t blockBytes,
                 std::chrono::milliseconds pace = std::chrono::milliseconds(0)) {
        handle(path, [blockBytes, pace](Exchange& exchange) {
            if (!exchange.sendHead(200, "video/mp2t", -1)) {
                return;
            }
            std::string block(blockBytes, '\0');
            // The counter runs on across blocks, so the byte at offset n of the body is n % 251
            // whatever the block size. With blocks of 100 the third starts at 200, reaches 250 at
            // its index 50 and has 0 at index 51. A client can thus spot a lost or repeated
            // stretch.
            for (std::uint64_t counter = 0;;) {
                for (auto& byte : block) {
                    byte = static_cast<char>(counter++ % 251);
                }
                if (!exchange.send(block)) {
                    return;
                }
                // Serves as the pause between blocks: false means that `pace` passed with the
                // client still there, and a client that leaves ends the pause early.
                if (pace.count() > 0 && exchange.waitUntilGone(pace)) {
                    return;
                }
            }
        });
    }
    // An XMLTV guide without end: its head, then programme after programme in blocks of about
    // 64 kB, as fast as the client reads. `sent`, when given, is told the body bytes sent so far
    // after each block.
    void endlessGuide(const std::string& path, std::function<void(std::uint64_t)> sent = {}) {
        handle(path, [sent = std::move(sent)](Exchange& exchange) {
            const std::string head =
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n"
                "<channel id=\"endless\"><display-name>Endless</display-name></channel>\n";
            if (!exchange.sendHead(200, "application/xml", -1) || !exchange.send(head)) {
                return;
            }
            // Counts the document's bytes alone, from its first line on, whereas `bytesSent()`
            // includes the HTTP head as well.
            std::uint64_t body = head.size();
            std::string block;
            for (std::uint64_t programme = 0;;) {
                block.clear();
                // Whole entries are added until the block reaches 65536 bytes, so it ends a little
                // over that and no entry is split between blocks. The numbers in the titles go on
                // from block to block.
                while (block.size() < 64 * 1024) {
                    block += "<programme start=\"20240101000000 +0000\" stop=\"20240101010000 +0000\" "
                             "channel=\"endless\"><title>Part " +
                             std::to_string(programme++) + "</title></programme>\n";
                }
                if (!exchange.send(block)) {
                    return;
                }
                body += block.size();
                // Called on the connection's thread, without the server's lock, so the callback
                // may ask the server for its counts but must guard what it shares with the test.
                if (sent) {
                    sent(body);
                }
            }
        });
    }
    // Sets or replaces the route, also while the server runs. An answer under way holds its own
    // reference to the old handler and finishes with it. Requests that overlap run the same
    // handler object on several threads, so state it changes needs its own guard.
    void handle(const std::string& path, Handler handler) {
        std::lock_guard guard(lock_);
        routes_[path] = std::make_shared<Handler>(std::move(handler));
    }

    // The path is given without a query: requests for "/a?x=1" and "/a" both count under "/a". A
    // request is counted before its handler runs, also when no route matches, so a client that has
    // seen any of its answer is already in the count.
    int requestCount(const std::string& path) const {
        std::lock_guard guard(lock_);
        const auto found = counts_.find(path);
        return found == counts_.end() ? 0 : found->second;
    }
    // Body and header bytes sent on the path's connections so far.
    std::uint64_t bytesSent(const std::string& path) const {
        std::lock_guard guard(lock_);
        const auto found = sent_.find(path);
        return found == sent_.end() ? 0 : found->second->load();
    }

private:
    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listenFD_, POLLIN, 0}, {stopFD_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
            // Close-on-exec keeps the connection out of programs a test starts meanwhile; a child
            // holding a copy would keep it open after this server closed it.
            const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // Held over both lines, so that the destructor finds a socket and its thread listed
            // together. Finished threads stay in the list until the destructor joins them.
            std::lock_guard guard(lock_);
            openSockets_.push_back(fd);
            connections_.emplace_back([this, fd] { serveConnection(fd); });
        }
    }

    void serveConnection(int fd) {
        std::string request;
        char buffer[4096];
        bool complete = false;
        // A head may come in several pieces, so the text gathered so far is searched after each
        // one. The size is checked before a read, so a request that reaches 64 KiB without an
        // empty line is dropped unanswered.
        while (!complete && request.size() < 64 * 1024) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stopFD_, POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0) {
                break;
            }
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(got));
            complete = request.find("\r\n\r\n") != std::string::npos;
        }
        if (complete) {
            // Keeps the line end of the last header and drops the empty line: "GET /a
            // HTTP/1.1\r\nHost: h\r\n\r\n" is passed on up to and including the first line end
            // after "Host: h".
            answer(fd, request.substr(0, request.find("\r\n\r\n") + 2));
        }
        // Unlisting and closing share the lock with the destructor's shutdown loop, so a
        // descriptor in the list is still this connection's.
        std::lock_guard guard(lock_);
        std::erase(openSockets_, fd);
        ::close(fd);
    }

    void answer(int fd, const std::string& head) {
        // The target lies between the first two spaces: "GET /a?x=1 HTTP/1.1" gives the target
        // "/a?x=1" and the path "/a". A head without two spaces gets no answer, just the close.
        const auto firstSpace = head.find(' ');
        const auto secondSpace = head.find(' ', firstSpace + 1);
        if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
            return;
        }
        const std::string target = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        const std::string path = target.substr(0, target.find('?'));
        std::shared_ptr<Handler> handler;
        std::shared_ptr<std::atomic<std::uint64_t>> sent;
        {
            // The lock covers the bookkeeping and the lookup. The handler runs after it is
            // released, or a stalled answer would block other requests and the test's own calls.
            std::lock_guard guard(lock_);
            ++counts_[path];
            // Made once per path and then shared by its connections, so the bytes of repeated
            // requests add up.
            auto& counter = sent_[path];
            if (!counter) {
                counter = std::make_shared<std::atomic<std::uint64_t>>(0);
            }
            sent = counter;
            if (const auto found = routes_.find(path); found != routes_.end()) {
                handler = found->second;
            }
        }
        Exchange exchange(fd, stopFD_, std::move(sent));
        exchange.target_ = target;
        exchange.path_ = path;
        exchange.head_ = head;
        if (!handler) {
            if (exchange.sendHead(404, "text/plain", 9)) {
                exchange.send("Not Found");
            }
            return;
        }
        (*handler)(exchange);
    }

    // Puts -1 in place of each number before closing it, so a second call does nothing. It must
    // not run while a thread still polls these descriptors.
    void closeAll() {
        if (listenFD_ >= 0) {
            ::close(std::exchange(listenFD_, -1));
        }
        if (stopFD_ >= 0) {
            ::close(std::exchange(stopFD_, -1));
        }
    }

    int listenFD_ = -1;
    int stopFD_ = -1;
    // Written before the accepting thread starts and not changed afterwards, so it is read without
    // the lock.
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    // Guards the maps and lists below; mutable so that the const counters can take it.
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Handler>> routes_;
    std::map<std::string, int> counts_;
    std::map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> sent_;
    std::vector<int> openSockets_;
    std::vector<std::thread> connections_;
};

} // namespace ondaro::testing
