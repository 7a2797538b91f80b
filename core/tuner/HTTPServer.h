#pragma once

#include "core/stream/HTTPBodyStream.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondaro {

// A small HTTP/1.1 server: routes by method and path pattern, handlers on a worker pool (or, for
// what a route keeps ready, at once on a network thread), and response bodies either whole or
// streamed block by block with chunked transfer encoding. At most 1,024 connections are open at
// once, and fewer where the descriptor limit is low, so that connections leave the files and pipes
// of streams some room. At the cap a newcomer takes the place of the connection that has stalled
// longest: waiting for a whole request, or with a document's answer its client has taken nothing of
// for a few seconds (one whose client has been seen reading it goes last, after a longer pause); one
// whose request is being answered or that reads a live stream stays. A newcomer for whom no room
// can be made is answered 503 and closed.

struct HTTPRequest {
    std::string method;
    std::string path; // the target without its query
    std::string query;
    std::string target;
    std::string remoteAddress; // textual IPv4/IPv6 address without port; empty when unknown
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HTTPResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, `body` is ignored and these bytes are sent instead, shared with whoever else holds
    // them: a document kept ready goes to every client without a copy of its own.
    std::shared_ptr<const std::string> sharedBody;
    // When set, `body` and `sharedBody` are ignored and the stream is sent chunked (unframed and closed for
    // an HTTP/1.0 client), never collected whole.
    std::unique_ptr<HTTPBodyStream> stream;
    std::size_t blockSize = 32768;
    // The stream is live (a tune): made on its own clock, it is never closed to make room, and a
    // client that takes it slower than it comes is cut off once it has not caught up for the write
    // stall timeout. Any other answer is a document, whose connection a client that takes nothing
    // of it for a few seconds may lose to a newcomer when no room is left.
    bool liveStream = false;
};

using HTTPHandler = std::function<HTTPResponse(const HTTPRequest&)>;
// Answers a request at once on the network thread that read it, when the route has what it needs
// ready; none hands the request to the route's handler on the worker pool. It must never wait: no
// database, no disk, no lock that is held across anything slow.
using HTTPQuickHandler = std::function<std::optional<HTTPResponse>(const HTTPRequest&)>;

class HTTPServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when a route pattern answers a path: equal, or the pattern ends in "*" and the path
// begins with everything before it.
bool httpRoutePatternMatches(std::string_view pattern, std::string_view path);

class HTTPServer {
public:
    // Limits applied to every request; larger ones are refused with 431 and 413.
    static constexpr std::size_t maxHeaderBytes = 16 * 1024;
    static constexpr std::size_t maxBodyBytes = 1024 * 1024;

    // A client that takes none of a response's bytes for this long while the response waits for it
    // (a stalled or paused viewer, a peer that vanished without a word) is cut off, so it cannot
    // hold a tuner or a connection for ever; so is a viewer of a live stream that takes its bytes
    // but has not once caught up with the stream for this long (it reads slower than the stream
    // comes, and falls ever further behind). What a client took is what its side took off the
    // socket, however long the kernel then waits to report room for the next write.
    static constexpr std::chrono::milliseconds defaultWriteStallTimeout{60'000};
    // A document's answer (anything but a live stream) larger than this holds no more than this in
    // its socket's send buffer (and the kernel's bookkeeping as much again), so that connections
    // that never read their answers cannot take the machine's socket memory; a live stream keeps the
    // kernel's own sizing.
    static constexpr int documentSendBuffer = 64 * 1024;
    // A request's head (its request line and headers) must have come whole this long after it
    // began: clients send it at once, and a socket held open with a part of one, or nothing, only
    // takes a place. Counted for the whole head, however the bytes trickle in.
    static constexpr std::chrono::milliseconds defaultRequestHeadTimeout{5'000};

    // The request timeout bounds the reading of one request (head and body) and the wait for the
    // next request on a kept-alive connection; it never bounds a response. The head timeout (at
    // most the request timeout) bounds the head: a new connection's from when it was accepted, a
    // kept-alive one's from the first byte of its next request. The write stall timeout bounds
    // how long a response waits for its client to take a byte, never the response as a whole.
    HTTPServer(std::string address, std::uint16_t port, std::chrono::milliseconds requestTimeout,
               std::chrono::milliseconds writeStallTimeout = defaultWriteStallTimeout,
               std::chrono::milliseconds requestHeadTimeout = defaultRequestHeadTimeout);
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Routes are tried in registration order; the first match answers. A request that matches
    // none is answered 404 with an empty body. A route with a quick handler asks it first.
    void addRoute(std::string method, std::string pattern, HTTPHandler handler, HTTPQuickHandler quick = {});

    // Binds and listens at once, then serves on background threads. Throws HTTPServerError when
    // the address cannot be bound or the server is already started.
    void start();
    // Binds and listens on the address and port as start() would, then lets go: why start() would
    // fail there now, or nothing.
    static std::optional<std::string> listenFailure(const std::string& address, std::uint16_t port);
    bool waitUntilListening(std::chrono::milliseconds limit);
    // Stops accepting, lets open requests finish within the grace, then closes every connection
    // (streams included). Returns once every network thread has ended and every handler already
    // running has returned; must not be called from a handler.
    void stop(std::chrono::milliseconds graceForOpenConnections);
    // The bound port while started (the kernel's choice when constructed with port 0), else 0.
    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ondaro
