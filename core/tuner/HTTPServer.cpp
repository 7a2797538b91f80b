#include "core/tuner/HTTPServer.h"

#include "core/common/Log.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>

namespace ondaro {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// The network threads only move bytes; handlers, which may block (a tune waits up to 20 s for a
// first chunk), run on the worker pool.
constexpr unsigned networkThreadCount = 2;
constexpr std::size_t workerThreadCount = 16;
constexpr std::size_t maxConnections = 512;

// Bytes a connection may hold beyond the message being parsed: pipelined requests, and what a
// client sends while its response is being prepared or streamed.
constexpr std::size_t maxBufferedBytes = 64 * 1024;
constexpr std::size_t socketReadBytes = 4096;

constexpr std::size_t defaultBlockSize = 32768;
constexpr std::size_t maxBlockSize = 1024 * 1024;

// A stream that has nothing yet is asked again after a pause that grows up to the maximum.
constexpr auto firstEmptyBlockPause = 1ms;
constexpr auto maxEmptyBlockPause = 50ms;

// After refusing a request, the rest of what the client sent is read and dropped for a moment,
// so that closing with unread data does not reset the connection before the refusal arrives.
constexpr auto refusalLingerTime = 1s;
constexpr std::size_t refusalLingerBytes = 256 * 1024;

// How long stop() waits for the connections it cancelled to wind down, and for the listener to
// close, before it tears the event loop down regardless.
constexpr auto teardownLimit = 2s;
constexpr auto acceptRetryPause = 100ms;

spdlog::logger& httpLog() {
    static const std::shared_ptr<spdlog::logger> log = logger(logCategory::http);
    return *log;
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

void releaseStream(std::unique_ptr<HTTPBodyStream>& stream, bool cancel) noexcept {
    if (!stream) {
        return;
    }
    if (cancel) {
        try {
            stream->cancel();
        } catch (...) {
            httpLog().error("Cancelling a response stream failed: {}", describe(std::current_exception()));
        }
    }
    stream.reset();
}

// A handler's answer on its way from a worker to the connection. Whatever still holds the
// stream when the answer is dropped (the client went away) cancels it.
struct ResponseBox {
    HTTPResponse response;
    ~ResponseBox() { releaseStream(response.stream, true); }
};

// Owns a stream while it is being sent: it is cancelled unless it ended by itself.
class StreamOwner {
public:
    explicit StreamOwner(std::unique_ptr<HTTPBodyStream> stream)
        : stream(std::move(stream)) {}
    ~StreamOwner() { releaseStream(stream, true); }
    StreamOwner(const StreamOwner&) = delete;
    StreamOwner& operator=(const StreamOwner&) = delete;

    HTTPBodyStream& get() { return *stream; }
    void ended() { releaseStream(stream, false); }

private:
    std::unique_ptr<HTTPBodyStream> stream;
};

// Carries values from any thread to the connection that waits for them. Senders hold only the
// gate, never the channel: a channel must not outlive the event loop, while a stream may keep its
// callback as long as it likes. Once the mailbox is gone, what is sent is dropped where it is sent.
template <typename T>
class Mailbox {
public:
    using Channel = asio::experimental::concurrent_channel<void(error_code, T)>;

    explicit Mailbox(const asio::any_io_executor& executor)
        : channel(executor, 1)
        , gate(std::make_shared<Gate>(&channel)) {}
    ~Mailbox() { gate->close(); }
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    auto sender() const {
        return [gate = gate](T value) { gate->send(std::move(value)); };
    }
    auto receive() { return channel.async_receive(asio::deferred); }

private:
    class Gate {
    public:
        explicit Gate(Channel* channel)
            : channel(channel) {}
        // `value`, when not taken, dies after the lock is released: dropping an answer may cancel
        // a stream, which may send again.
        void send(T value) {
            std::lock_guard lock(mutex);
            if (channel != nullptr) {
                channel->try_send(error_code{}, std::move(value));
            }
        }
        void close() {
            std::lock_guard lock(mutex);
            channel = nullptr;
        }

    private:
        std::mutex mutex;
        Channel* channel;
    };

    Channel channel;
    std::shared_ptr<Gate> gate;
};

bool isTokenChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= '0' && u <= '9') {
        return true;
    }
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isValidHeader(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
        return false;
    }
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool isFramingHeader(std::string_view name) {
    return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
           beast::iequals(name, "Connection");
}

// The layer frames the body itself, so handlers' framing headers are dropped, and so are headers
// that would break the response apart.
template <typename Message>
void applyHeaders(Message& message, const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (!isValidHeader(name, value)) {
            httpLog().warn("Dropping an invalid response header \"{}\"", name);
            continue;
        }
        if (isFramingHeader(name)) {
            continue;
        }
        message.insert(name, value);
    }
}

std::string textualAddress(const tcp::socket& socket) {
    error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    if (ec) {
        return {};
    }
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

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

class RouteTable {
public:
    void add(std::string method, std::string pattern, HTTPHandler handler) {
        std::lock_guard lock(mutex);
        routes.push_back(Route{std::move(method), std::move(pattern),
                               std::make_shared<const HTTPHandler>(std::move(handler))});
    }

    std::shared_ptr<const HTTPHandler> find(std::string_view method, std::string_view path) {
        std::lock_guard lock(mutex);
        for (const auto& route : routes) {
            if (route.method == method && httpRoutePatternMatches(route.pattern, path)) {
                return route.handler;
            }
        }
        return nullptr;
    }

private:
    struct Route {
        std::string method;
        std::string pattern;
        std::shared_ptr<const HTTPHandler> handler;
    };
    std::mutex mutex;
    std::vector<Route> routes;
};

// One connection's registration, so that stop() can reach it. `idle` is touched only on the
// connection's strand.
struct SessionEntry {
    explicit SessionEntry(asio::any_io_executor executor)
        : executor(std::move(executor)) {}
    asio::any_io_executor executor;
    asio::cancellation_signal signal;
    bool idle = false;
};

class SessionRegistry {
public:
    std::shared_ptr<SessionEntry> add(asio::any_io_executor executor) {
        std::lock_guard lock(mutex);
        if (entries.size() >= maxConnections) {
            return nullptr;
        }
        auto entry = std::make_shared<SessionEntry>(std::move(executor));
        entries.insert(entry);
        return entry;
    }

    void remove(const std::shared_ptr<SessionEntry>& entry) {
        std::lock_guard lock(mutex);
        entries.erase(entry);
        if (entries.empty()) {
            emptied.notify_all();
        }
    }

    // Runs `action` on every connection's strand.
    template <typename Action>
    void post(Action action) {
        std::lock_guard lock(mutex);
        for (const auto& entry : entries) {
            asio::post(entry->executor, [entry, action] { action(*entry); });
        }
    }

    bool waitUntilEmpty(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return emptied.wait_for(lock, limit, [&] { return entries.empty(); });
    }

private:
    std::mutex mutex;
    std::condition_variable emptied;
    std::unordered_set<std::shared_ptr<SessionEntry>> entries;
};

// Everything that lives from one start() to the matching stop().
class Runtime {
public:
    Runtime(RouteTable& routes, std::chrono::milliseconds timeout, std::chrono::milliseconds writeTimeout,
            const tcp::endpoint& endpoint)
        : routes(routes)
        , timeout(timeout)
        , writeTimeout(writeTimeout)
        , work(ioc.get_executor())
        , acceptor(asio::make_strand(ioc))
        , workers(workerThreadCount) {
        error_code ec;
        if (acceptor.open(endpoint.protocol(), ec); !ec) {
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
            ec.clear();
            if (acceptor.bind(endpoint, ec); !ec) {
                acceptor.listen(asio::socket_base::max_listen_connections, ec);
            }
        }
        if (ec) {
            workers.stop();
            workers.join();
            throw HTTPServerError(listenErrorText(endpoint, ec));
        }
        boundPort = acceptor.local_endpoint(ec).port();
    }

    ~Runtime() { stop(0ms); }

    void launch() {
        asio::co_spawn(acceptor.get_executor(), acceptLoop(), [](std::exception_ptr error) {
            if (error) {
                httpLog().error("HTTP server stopped accepting: {}", describe(error));
            }
        });
        for (unsigned i = 0; i < networkThreadCount; ++i) {
            threads.emplace_back([this] { runNetwork(); });
        }
    }

    std::uint16_t port() const { return boundPort; }

    bool waitUntilListening(std::chrono::milliseconds limit) {
        std::unique_lock lock(listeningMutex);
        listeningChanged.wait_for(lock, limit, [&] { return listening || stopped; });
        return listening;
    }

    void stop(std::chrono::milliseconds grace) {
        if (stopped.exchange(true)) {
            return;
        }
        draining = true;
        setListening(false);

        std::promise<void> listenerClosed;
        asio::post(acceptor.get_executor(), [&] {
            error_code ignored;
            acceptor.close(ignored);
            listenerClosed.set_value();
        });
        listenerClosed.get_future().wait_for(teardownLimit);

        // Connections waiting for their next request close now; the others finish their
        // request and close, or are cut when the grace runs out.
        registry.post([](SessionEntry& entry) {
            if (entry.idle) {
                entry.signal.emit(asio::cancellation_type::terminal);
            }
        });
        if (!registry.waitUntilEmpty(grace)) {
            forced = true;
            registry.post([](SessionEntry& entry) { entry.signal.emit(asio::cancellation_type::terminal); });
            if (!registry.waitUntilEmpty(teardownLimit)) {
                httpLog().error("HTTP connections did not close in time; dropping them");
            }
        }

        work.reset();
        ioc.stop();
        for (auto& thread : threads) {
            thread.join();
        }
        threads.clear();
        // Handlers already running are waited for; queued ones are dropped, their clients are gone.
        workers.stop();
        workers.join();
    }

    // For sessions.
    std::chrono::milliseconds requestTimeout() const { return timeout; }
    std::chrono::milliseconds writeStallTimeout() const { return writeTimeout; }
    bool isDraining() const { return draining; }
    bool isForced() const { return forced; }
    std::shared_ptr<const HTTPHandler> findHandler(std::string_view method, std::string_view path) {
        return routes.find(method, path);
    }
    template <typename Task>
    void runOnWorker(Task task) {
        asio::post(workers, std::move(task));
    }

private:
    void runNetwork() {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                httpLog().error("HTTP network thread caught: {}", e.what());
            }
        }
    }

    void setListening(bool value) {
        {
            std::lock_guard lock(listeningMutex);
            listening = value;
        }
        listeningChanged.notify_all();
    }

    asio::awaitable<void> acceptLoop();
    void spawnSession(tcp::socket socket);

    RouteTable& routes;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds writeTimeout;
    // Declared first so that it is destroyed last: every executor below points into it.
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    tcp::acceptor acceptor;
    SessionRegistry registry;
    asio::thread_pool workers;
    std::vector<std::thread> threads;
    std::uint16_t boundPort = 0;

    std::atomic<bool> stopped{false};
    std::atomic<bool> draining{false};
    std::atomic<bool> forced{false};

    std::mutex listeningMutex;
    std::condition_variable listeningChanged;
    bool listening = false;
};

// One client connection: a coroutine on its own strand that owns the socket and reads requests
// one after the other until the client, a timeout, an error or stop() ends it.
class Session {
public:
    Session(Runtime& runtime, SessionEntry& entry, tcp::socket socket)
        : runtime(runtime)
        , entry(entry)
        , remoteAddress(textualAddress(socket))
        , stream(std::move(socket))
        , buffer(maxBufferedBytes) {}

    asio::awaitable<void> serve() {
        try {
            while (co_await serveOne()) {
            }
        } catch (const boost::system::system_error& e) {
            // Cancelled by stop(), or the socket failed under us.
            httpLog().debug("HTTP connection from {} ended: {}", remoteAddress, e.what());
        } catch (const std::exception& e) {
            httpLog().error("HTTP connection from {} failed: {}", remoteAddress, e.what());
        }
        error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.socket().close(ignored);
    }

private:
    // Reads and answers one request; true when the connection stays open for another.
    asio::awaitable<bool> serveOne() {
        if (buffer.size() == 0) {
            if (runtime.isDraining()) {
                co_return false;
            }
            entry.idle = true;
            stream.expires_after(runtime.requestTimeout());
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(socketReadBytes),
                                                           asio::as_tuple(asio::use_awaitable));
            entry.idle = false;
            if (ec) {
                co_return false;
            }
            buffer.commit(n);
        }

        http::request_parser<http::string_body> parser;
        parser.header_limit(HTTPServer::maxHeaderBytes);
        parser.body_limit(HTTPServer::maxBodyBytes);
        // One deadline for the whole request, so a client trickling bytes cannot hold it open.
        stream.expires_after(runtime.requestTimeout());
        auto [ec, n] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (!ec && !parser.is_done() && expectsContinue(parser.get())) {
            static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
            std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(continueLine),
                                                         asio::as_tuple(asio::use_awaitable));
        }
        if (!ec && !parser.is_done()) {
            std::tie(ec, n) =
                co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        }
        if (ec) {
            co_return co_await refuse(ec);
        }
        stream.expires_never();

        auto& message = parser.get();
        const unsigned version = message.version() == 10 ? 10 : 11;
        bool keepAlive = message.keep_alive();

        HTTPRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        const auto queryStart = request.target.find('?');
        request.path = request.target.substr(0, queryStart);
        if (queryStart != std::string::npos) {
            request.query = request.target.substr(queryStart + 1);
        }
        request.remoteAddress = remoteAddress;
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = std::move(message.body());

        std::shared_ptr<ResponseBox> answer;
        if (auto handler = runtime.findHandler(request.method, request.path)) {
            answer = co_await callHandler(std::move(handler), std::move(request));
            if (!answer) {
                co_return false;
            }
        } else {
            answer = std::make_shared<ResponseBox>();
            answer->response.status = 404;
        }

        HTTPResponse& response = answer->response;
        if (response.status < 200 || response.status > 599) {
            httpLog().error("HTTP handler answered the invalid status {}", response.status);
            releaseStream(response.stream, true);
            response = HTTPResponse{};
            response.status = 500;
        }
        if (runtime.isDraining()) {
            keepAlive = false;
        }
        if (response.stream) {
            co_return co_await sendStream(response, version, keepAlive);
        }
        co_return co_await sendBody(response, version, keepAlive);
    }

    static bool expectsContinue(const http::request<http::string_body>& message) {
        return message.version() >= 11 && beast::iequals(message[http::field::expect], "100-continue");
    }

    // Answers a request that could not be read, when there is anyone left to answer.
    asio::awaitable<bool> refuse(const error_code& ec) {
        const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
        if (ec.category() != httpCategory || ec == http::error::end_of_stream ||
            ec == http::error::partial_message) {
            if (ec == beast::error::timeout) {
                httpLog().debug("HTTP request from {} timed out", remoteAddress);
            }
            co_return false;
        }
        http::status status = http::status::bad_request;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            status = http::status::request_header_fields_too_large;
        } else if (ec == http::error::body_limit) {
            status = http::status::payload_too_large;
        }
        httpLog().debug("Refusing HTTP request from {}: {}", remoteAddress, ec.message());

        http::response<http::string_body> response{status, 11};
        response.keep_alive(false);
        response.prepare_payload();
        // A client that sent garbage gets no longer to read the answer than to send a request.
        stream.expires_after(runtime.requestTimeout());
        auto [writeError, written] =
            co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        if (!writeError) {
            error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream.expires_after(
                std::min<std::chrono::milliseconds>(refusalLingerTime, runtime.requestTimeout()));
            std::size_t drained = 0;
            while (drained < refusalLingerBytes) {
                auto [readError, n] = co_await stream.async_read_some(asio::buffer(scratch),
                                                                      asio::as_tuple(asio::use_awaitable));
                if (readError) {
                    break;
                }
                drained += n;
            }
        }
        co_return false;
    }

    // Runs the handler on the worker pool. Empty when the client went away or the server stops
    // first; the answer is then dropped on the worker when it comes.
    asio::awaitable<std::shared_ptr<ResponseBox>> callHandler(std::shared_ptr<const HTTPHandler> handler,
                                                              HTTPRequest request) {
        Mailbox<std::shared_ptr<ResponseBox>> mailbox(stream.get_executor());
        runtime.runOnWorker([handler, send = mailbox.sender(), request = std::move(request)] {
            auto box = std::make_shared<ResponseBox>();
            try {
                box->response = (*handler)(request);
            } catch (...) {
                httpLog().error("HTTP handler for {} {} failed: {}", request.method, request.path,
                                describe(std::current_exception()));
                box->response = HTTPResponse{};
                box->response.status = 500;
            }
            send(std::move(box));
        });

        std::shared_ptr<ResponseBox> answer;
        const bool connected =
            co_await whileWatchingClient([&] { return mailbox.receive(); },
                                         [&](error_code ec, std::shared_ptr<ResponseBox> box) {
                                             if (!ec) {
                                                 answer = std::move(box);
                                             }
                                         },
                                         false);
        if (!connected) {
            co_return nullptr;
        }
        co_return answer;
    }

    asio::awaitable<bool> sendBody(HTTPResponse& response, unsigned version, bool keepAlive) {
        http::response<http::string_body> message{static_cast<http::status>(response.status), version};
        applyHeaders(message, response.headers);
        // These statuses carry no body by definition.
        if (response.status == 204 || response.status == 304) {
            response.body.clear();
        }
        message.body() = std::move(response.body);
        message.keep_alive(keepAlive);
        message.prepare_payload();
        auto [ec, n] = co_await timedWrite(http::async_write(stream, message, asio::deferred));
        co_return !ec && keepAlive;
    }

    // One write of a response under the stall deadline; a write that the client does not take
    // in time fails with a timeout and the connection closes.
    template <typename Operation>
    asio::awaitable<std::tuple<error_code, std::size_t>> timedWrite(Operation operation) {
        stream.expires_after(runtime.writeStallTimeout());
        auto result = co_await std::move(operation)(asio::as_tuple(asio::use_awaitable));
        stream.expires_never();
        if (std::get<0>(result) == beast::error::timeout) {
            httpLog().info(
                "HTTP client {} took nothing for {} s; closing its connection", remoteAddress,
                std::chrono::duration_cast<std::chrono::seconds>(runtime.writeStallTimeout()).count());
        }
        co_return result;
    }

    // Sends a stream one block at a time: the next block is asked for only once the previous one
    // is written, so a slow client holds back the stream instead of filling memory.
    asio::awaitable<bool> sendStream(HTTPResponse& response, unsigned version, bool keepAlive) {
        StreamOwner body(std::move(response.stream));
        if (peerClosed) {
            co_return false;
        }
        const std::size_t blockSize =
            response.blockSize == 0 ? defaultBlockSize : std::min(response.blockSize, maxBlockSize);
        // HTTP/1.0 has no chunks: the body runs until the connection closes.
        const bool chunked = version == 11;
        keepAlive = keepAlive && chunked;

        http::response<http::empty_body> message{static_cast<http::status>(response.status), version};
        applyHeaders(message, response.headers);
        message.keep_alive(keepAlive);
        message.chunked(chunked);
        http::response_serializer<http::empty_body> serializer{message};
        if (auto [ec, n] = co_await timedWrite(http::async_write_header(stream, serializer, asio::deferred));
            ec) {
            co_return false;
        }

        Mailbox<HTTPBodyStream::Block> mailbox(stream.get_executor());
        asio::steady_timer pause(stream.get_executor());
        auto pauseLength = std::chrono::milliseconds(firstEmptyBlockPause);
        for (;;) {
            if (runtime.isForced()) {
                co_return false;
            }
            auto answered = std::make_shared<std::atomic<bool>>(false);
            try {
                body.get().read(blockSize, [send = mailbox.sender(), answered](HTTPBodyStream::Block block) {
                    if (answered->exchange(true)) {
                        httpLog().error("A response stream answered one read twice");
                        return;
                    }
                    send(std::move(block));
                });
            } catch (...) {
                httpLog().error("Reading a response stream failed: {}", describe(std::current_exception()));
                co_return false;
            }

            bool received = false;
            HTTPBodyStream::Block block;
            const bool connected =
                co_await whileWatchingClient([&] { return mailbox.receive(); },
                                             [&](error_code ec, HTTPBodyStream::Block value) {
                                                 if (!ec) {
                                                     received = true;
                                                     block = std::move(value);
                                                 }
                                             },
                                             true);
            if (!connected || !received) {
                co_return false;
            }

            if (!block) {
                body.ended();
                if (chunked) {
                    auto [ec, n] = co_await timedWrite(
                        asio::async_write(stream, http::make_chunk_last(), asio::deferred));
                    co_return !ec && keepAlive;
                }
                co_return false;
            }

            if (block->empty()) {
                pause.expires_after(pauseLength);
                pauseLength = std::min(pauseLength * 2, std::chrono::milliseconds(maxEmptyBlockPause));
                if (!co_await whileWatchingClient([&] { return pause.async_wait(asio::deferred); },
                                                  [](error_code) {}, true)) {
                    co_return false;
                }
                continue;
            }
            pauseLength = firstEmptyBlockPause;

            // A stream that answers more than it was asked for is still sent in blocks.
            for (std::size_t offset = 0; offset < block->size(); offset += blockSize) {
                const auto slice =
                    asio::buffer(block->data() + offset, std::min(blockSize, block->size() - offset));
                error_code ec;
                std::size_t n = 0;
                if (chunked) {
                    std::tie(ec, n) = co_await timedWrite(
                        asio::async_write(stream, http::make_chunk(slice), asio::deferred));
                } else {
                    std::tie(ec, n) = co_await timedWrite(asio::async_write(stream, slice, asio::deferred));
                }
                if (ec) {
                    co_return false;
                }
            }
        }
    }

    // Waits for an operation while reading whatever the client sends, so that a client that goes
    // away is noticed at once rather than at the next write. Bytes that arrive are kept for the
    // next request. False when the client went away or the connection is being stopped.
    // `endOfInputIsGone`: a client that closed its sending side counts as gone (it cannot be
    // streaming to anyone), else the wait goes on for the answer it may still read.
    template <typename MakeOperation, typename OnDone>
    asio::awaitable<bool> whileWatchingClient(MakeOperation makeOperation, OnDone onDone,
                                              bool endOfInputIsGone) {
        for (;;) {
            if (peerClosed) {
                if (endOfInputIsGone) {
                    co_return false;
                }
                auto result = co_await makeOperation()(asio::as_tuple(asio::use_awaitable));
                std::apply(onDone, std::move(result));
                co_return !co_await isCancelled();
            }
            const std::size_t room = buffer.max_size() - buffer.size();
            if (room == 0) {
                httpLog().debug("HTTP client {} sent too much while waiting for its answer", remoteAddress);
                co_return false;
            }

            auto result =
                co_await asio::experimental::make_parallel_group(
                    makeOperation(),
                    stream.async_read_some(buffer.prepare(std::min(room, socketReadBytes)), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            constexpr std::size_t size = std::tuple_size_v<decltype(result)>;
            const auto& order = std::get<0>(result);
            const error_code operationError = std::get<1>(result);
            const error_code readError = std::get<size - 2>(result);
            buffer.commit(std::get<size - 1>(result));
            if (readError == asio::error::eof) {
                peerClosed = true;
            }

            // Both may have completed before either could be cancelled: never lose the result.
            if (!operationError || order[0] == 0) {
                deliver(onDone, std::move(result), std::make_index_sequence<size - 3>{});
                co_return !co_await isCancelled();
            }
            if (co_await isCancelled() || (readError && readError != asio::error::eof)) {
                co_return false;
            }
        }
    }

    template <typename OnDone, typename Result, std::size_t... I>
    static void deliver(OnDone& onDone, Result&& result, std::index_sequence<I...>) {
        onDone(std::get<I + 1>(std::move(result))...);
    }

    asio::awaitable<bool> isCancelled() {
        const auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none || runtime.isForced();
    }

    Runtime& runtime;
    SessionEntry& entry;
    std::string remoteAddress;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    bool peerClosed = false;
    std::array<char, socketReadBytes> scratch{};
};

asio::awaitable<void> runSession(Runtime& runtime, std::shared_ptr<SessionEntry> entry, tcp::socket socket) {
    Session session(runtime, *entry, std::move(socket));
    co_await session.serve();
}

asio::awaitable<void> Runtime::acceptLoop() {
    if (!stopped) {
        setListening(true);
    }
    asio::steady_timer retry(acceptor.get_executor());
    for (;;) {
        auto [ec, socket] =
            co_await acceptor.async_accept(asio::make_strand(ioc), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
                co_return;
            }
            // Out of descriptors, typically: wait instead of spinning.
            httpLog().error("Accepting an HTTP connection failed: {}", ec.message());
            retry.expires_after(acceptRetryPause);
            co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (draining) {
            continue;
        }
        spawnSession(std::move(socket));
    }
}

void Runtime::spawnSession(tcp::socket socket) {
    auto entry = registry.add(socket.get_executor());
    if (!entry) {
        httpLog().warn("Refusing an HTTP connection: {} connections are open", maxConnections);
        return;
    }
    auto executor = entry->executor;
    auto& slot = entry->signal;
    asio::co_spawn(executor, runSession(*this, entry, std::move(socket)),
                   asio::bind_cancellation_slot(slot.slot(), [this, entry](std::exception_ptr error) {
                       if (error) {
                           httpLog().error("HTTP connection ended with an error: {}", describe(error));
                       }
                       registry.remove(entry);
                   }));
}

} // namespace

bool httpRoutePatternMatches(std::string_view pattern, std::string_view path) {
    if (!pattern.empty() && pattern.back() == '*') {
        return path.starts_with(pattern.substr(0, pattern.size() - 1));
    }
    return pattern == path;
}

struct HTTPServer::Impl {
    std::string address;
    std::uint16_t requestedPort = 0;
    std::chrono::milliseconds requestTimeout{};
    std::chrono::milliseconds writeStallTimeout{};
    RouteTable routes;

    std::mutex lifecycleMutex;
    std::shared_ptr<Runtime> runtime;
    std::atomic<std::uint16_t> boundPort{0};
};

HTTPServer::HTTPServer(std::string address, std::uint16_t port, std::chrono::milliseconds requestTimeout,
                       std::chrono::milliseconds writeStallTimeout)
    : impl(std::make_unique<Impl>()) {
    impl->address = std::move(address);
    impl->requestedPort = port;
    impl->requestTimeout = std::max(requestTimeout, std::chrono::milliseconds(1));
    impl->writeStallTimeout = std::max(writeStallTimeout, std::chrono::milliseconds(1));
}

HTTPServer::~HTTPServer() {
    stop(0ms);
}

void HTTPServer::addRoute(std::string method, std::string pattern, HTTPHandler handler) {
    impl->routes.add(std::move(method), std::move(pattern), std::move(handler));
}

void HTTPServer::start() {
    std::lock_guard lock(impl->lifecycleMutex);
    if (impl->runtime) {
        throw HTTPServerError("The HTTP server is already running");
    }
    error_code ec;
    const auto address = asio::ip::make_address(impl->address, ec);
    if (ec) {
        throw HTTPServerError(fmt::format("\"{}\" is not an IP address", impl->address));
    }
    auto runtime = std::make_shared<Runtime>(impl->routes, impl->requestTimeout, impl->writeStallTimeout,
                                             tcp::endpoint(address, impl->requestedPort));
    runtime->launch();
    impl->boundPort = runtime->port();
    impl->runtime = std::move(runtime);
}

bool HTTPServer::waitUntilListening(std::chrono::milliseconds limit) {
    std::shared_ptr<Runtime> runtime;
    {
        std::lock_guard lock(impl->lifecycleMutex);
        runtime = impl->runtime;
    }
    return runtime && runtime->waitUntilListening(limit);
}

void HTTPServer::stop(std::chrono::milliseconds graceForOpenConnections) {
    std::lock_guard lock(impl->lifecycleMutex);
    if (!impl->runtime) {
        return;
    }
    impl->runtime->stop(graceForOpenConnections);
    impl->runtime.reset();
    impl->boundPort = 0;
}

std::uint16_t HTTPServer::port() const {
    return impl->boundPort;
}

} // namespace ondaro
