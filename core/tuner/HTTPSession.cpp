// The connection coroutine of the HTTP server. Each request is read under a deadline for its head,
// one for the whole request and a body limit, answered at once by its route's quick handler when
// that has the answer ready, else by its handler on the worker pool, and written whole or streamed
// block by block (chunked for HTTP/1.1, unframed and closed for HTTP/1.0). While it waits for an
// answer or a block, the session keeps reading the socket, so a client that leaves is noticed at
// once and its stream cancelled. A write goes out at once as far as the socket has room; when it has
// none, the session waits for room while watching what the client takes.

#include "core/tuner/HTTPSession.h"

#include "core/tuner/HTTPMailbox.h"
#include "core/tuner/HTTPServer.h"
#include "core/tuner/HTTPServerLog.h"
#include "core/tuner/HTTPServerRuntime.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace ondaro {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Bytes a connection may hold beyond the message being parsed: pipelined requests, and what a
// client sends while its response is being prepared or streamed.
constexpr std::size_t maxBufferedBytes = 64 * 1024;
constexpr std::size_t socketReadBytes = 4096;

constexpr std::size_t defaultBlockSize = 32768;
constexpr std::size_t maxBlockSize = 1024 * 1024;
// Blocks a stream answers at once are gathered up to this many bytes into one write.
constexpr std::size_t maxWriteBatchBytes = 256 * 1024;
constexpr std::string_view chunkEnd = "\r\n";

// While a write waits for room, what the client took is looked at this often (and at least four
// times in the write stall timeout).
constexpr auto maxWriteWatchPeriod = 500ms;

// A document's client has been seen reading its answer once it takes bytes this long after the
// answer first waited for room, or has taken this much of it: what the sockets on the way take at
// once, even for a client that reads nothing, comes sooner and is less (save where a client sets a
// receive buffer far beyond the usual).
constexpr auto readerEvidenceTime = 1s;
constexpr std::uint64_t readerEvidenceBytes = 256 * 1024;

// A stream that has nothing yet is asked again after a pause that grows up to the maximum.
constexpr auto firstEmptyBlockPause = 1ms;
constexpr auto maxEmptyBlockPause = 50ms;

// After refusing a request, the rest of what the client sent is read and dropped for a moment,
// so that closing with unread data does not reset the connection before the refusal arrives.
constexpr auto refusalLingerTime = 1s;
constexpr std::size_t refusalLingerBytes = 256 * 1024;

long long wholeSeconds(std::chrono::milliseconds duration) {
    return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

void releaseStream(std::unique_ptr<HTTPBodyStream>& stream, bool cancel) noexcept {
    if (!stream) {
        return;
    }
    if (cancel) {
        try {
            stream->cancel();
        } catch (...) {
            // The stream is dropped next whatever happened, and this runs in destructors, so the
            // failure can only be logged.
            httpLog().error("Cancelling a response stream failed: {}", currentExceptionText());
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
        : stream_(std::move(stream)) {}
    ~StreamOwner() { releaseStream(stream_, true); }
    StreamOwner(const StreamOwner&) = delete;
    StreamOwner& operator=(const StreamOwner&) = delete;

    HTTPBodyStream& get() { return *stream_; }
    void ended() { releaseStream(stream_, false); }

private:
    std::unique_ptr<HTTPBodyStream> stream_;
};

bool isTokenChar(char character) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte >= '0' && byte <= '9') {
        return true;
    }
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(character) != std::string_view::npos;
}

bool isValidHeader(std::string_view name, std::string_view value) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
        return false;
    }
    return std::none_of(value.begin(), value.end(), [](char character) {
        return character == '\r' || character == '\n' || character == '\0';
    });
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

bool expectsContinue(const http::request<http::string_body>& message) {
    return message.version() >= 11 && beast::iequals(message[http::field::expect], "100-continue");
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

// Hands the results of a parallel group's first operation, minus the completion order in front,
// to `onDone`.
template <typename OnDone, typename Result, std::size_t... Index>
void deliverFirst(OnDone& onDone, Result&& result, std::index_sequence<Index...>) {
    onDone(std::get<Index + 1>(std::forward<Result>(result))...);
}

class HTTPSession {
public:
    HTTPSession(HTTPServerRuntime& runtime, HTTPSessionEntry& entry, tcp::socket socket)
        : runtime_(runtime)
        , entry_(entry)
        , remoteAddress_(textualAddress(socket))
        , stream_(std::move(socket))
        , buffer_(maxBufferedBytes)
        , writeWatch_(stream_.get_executor()) {
        // Writes are tried at once, and waited for only when the socket has no room.
        error_code ignored;
        stream_.socket().non_blocking(true, ignored);
    }

    asio::awaitable<void> serve() {
        try {
            while (co_await serveOne()) {
            }
        } catch (const boost::system::system_error& error) {
            // Cancelled by stop(), or the socket failed under us.
            httpLog().debug("HTTP connection from {} ended: {}", remoteAddress_, error.what());
        } catch (const std::exception& error) {
            httpLog().error("HTTP connection from {} failed: {}", remoteAddress_, error.what());
        }
        error_code ignored;
        // A client whose request was cut short to make room, or that had yet to send its first,
        // hears why rather than find its connection closed without a word. One kept alive between
        // requests is closed as such connections are, which its client knows to take again.
        if (readingRequest_ && (!receivedAny_ || requestBegun_ || stream_.socket().available(ignored) > 0) &&
            runtime_.room().closedForRoom(entry_)) {
            refuseForLackOfRoom(stream_.socket());
        }
        if (abandoned_) {
            // What the client did not take is dropped at once with the kernel memory it holds, rather
            // than sent on for minutes to a client that may never take it: the connection is reset.
            stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
        } else {
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        }
        stream_.socket().close(ignored);
    }

private:
    // Reads and answers one request; true when the connection stays open for another.
    asio::awaitable<bool> serveOne() {
        readingRequest_ = true;
        // Pipelined bytes are the start of the next request.
        requestBegun_ = buffer_.size() > 0;
        if (runtime_.isDraining() || !runtime_.room().waitForRequest(entry_)) {
            co_return false;
        }
        // When the request began: a new connection's when it was accepted, a kept-alive one's with
        // the first byte of the request.
        auto began = receivedAny_ ? std::chrono::steady_clock::now() : acceptedAt_;
        if (buffer_.size() == 0) {
            if (error_code ignored;
                stream_.socket().available(ignored) == 0 && !runtime_.room().awaitBytes(entry_)) {
                co_return false;
            }
            // Between requests a connection may wait as long as the request timeout allows; a new
            // one has only the head timeout, for its whole head.
            stream_.expires_at(receivedAny_ ? began + runtime_.requestTimeout()
                                            : acceptedAt_ + runtime_.requestHeadTimeout());
            auto [ec, bytesRead] = co_await stream_.async_read_some(buffer_.prepare(socketReadBytes),
                                                                    asio::as_tuple(asio::use_awaitable));
            // Closed to make room or by stop() while it waited, or gone.
            if (ec) {
                co_return false;
            }
            buffer_.commit(bytesRead);
            if (receivedAny_) {
                began = std::chrono::steady_clock::now();
            }
            receivedAny_ = true;
            requestBegun_ = true;
        }

        if (holdsWholeHead()) {
            runtime_.room().receivedRequest(entry_);
        } else if (!runtime_.room().awaitBytes(entry_)) {
            co_return false;
        }

        http::request_parser<http::string_body> parser;
        parser.header_limit(HTTPServer::maxHeaderBytes);
        parser.body_limit(HTTPServer::maxBodyBytes);
        // One deadline for the whole head and one for the whole request, however the bytes
        // trickle in, so that a client cannot hold its place by sending a byte now and then.
        stream_.expires_at(began + runtime_.requestHeadTimeout());
        auto [ec, bytesRead] =
            co_await http::async_read_header(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
        if (!ec && !parser.is_done()) {
            stream_.expires_at(began + runtime_.requestTimeout());
            // A body that has still to come is waited for like a head.
            const auto length = parser.content_length();
            if ((!length || buffer_.size() < *length) && !runtime_.room().awaitBytes(entry_)) {
                co_return false;
            }
        }
        if (!ec && !parser.is_done() && expectsContinue(parser.get())) {
            static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
            std::tie(ec, bytesRead) = co_await asio::async_write(stream_, asio::buffer(continueLine),
                                                                 asio::as_tuple(asio::use_awaitable));
        }
        if (!ec && !parser.is_done()) {
            std::tie(ec, bytesRead) =
                co_await http::async_read(stream_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
        }
        if (ec) {
            co_return co_await refuse(ec);
        }
        stream_.expires_never();
        // From here on the request is answered: nothing closes the connection to make room, unless
        // its client stops taking a document's answer.
        if (!runtime_.room().beginAnswer(entry_)) {
            co_return false;
        }
        readingRequest_ = false;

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
        request.remoteAddress = remoteAddress_;
        for (const auto& field : message) {
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        request.body = std::move(message.body());

        std::shared_ptr<ResponseBox> answer;
        if (auto route = runtime_.findRoute(request.method, request.path)) {
            answer = answerAtOnce(*route, request);
            if (!answer) {
                answer = co_await callHandler(std::move(route), std::move(request));
                if (!answer) {
                    co_return false;
                }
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
        if (runtime_.isDraining()) {
            keepAlive = false;
        }
        if (response.stream) {
            co_return co_await sendStream(response, version, keepAlive);
        }
        co_return co_await sendBody(response, version, keepAlive);
    }

    // Whether what the client sent holds the end of a request's head, so that reading the head
    // waits for nothing more.
    bool holdsWholeHead() const {
        const auto data = buffer_.data();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        return text.find("\r\n\r\n") != std::string_view::npos;
    }

    // Answers a request that could not be read, when there is anyone left to answer.
    asio::awaitable<bool> refuse(const error_code& ec) {
        const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
        if (ec.category() != httpCategory || ec == http::error::end_of_stream ||
            ec == http::error::partial_message) {
            if (ec == beast::error::timeout) {
                httpLog().debug("HTTP request from {} timed out", remoteAddress_);
            }
            co_return false;
        }
        http::status status = http::status::bad_request;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            status = http::status::request_header_fields_too_large;
        } else if (ec == http::error::body_limit) {
            status = http::status::payload_too_large;
        }
        httpLog().debug("Refusing HTTP request from {}: {}", remoteAddress_, ec.message());

        http::response<http::string_body> response{status, 11};
        response.keep_alive(false);
        response.prepare_payload();
        // A client that sent garbage gets no longer to read the answer than to send a request.
        stream_.expires_after(runtime_.requestTimeout());
        auto [writeError, bytesWritten] =
            co_await http::async_write(stream_, response, asio::as_tuple(asio::use_awaitable));
        if (!writeError) {
            error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream_.expires_after(
                std::min<std::chrono::milliseconds>(refusalLingerTime, runtime_.requestTimeout()));
            std::size_t drained = 0;
            while (drained < refusalLingerBytes) {
                auto [readError, bytesRead] = co_await stream_.async_read_some(
                    asio::buffer(drainBuffer_), asio::as_tuple(asio::use_awaitable));
                if (readError) {
                    break;
                }
                drained += bytesRead;
            }
        }
        co_return false;
    }

    // The route's quick answer, when it has one ready; else empty and the handler on the worker
    // pool answers. A quick handler that fails leaves the request to the handler as well.
    static std::shared_ptr<ResponseBox> answerAtOnce(const HTTPRouteHandlers& route,
                                                     const HTTPRequest& request) {
        if (!route.quick) {
            return nullptr;
        }
        try {
            if (auto response = route.quick(request)) {
                auto box = std::make_shared<ResponseBox>();
                box->response = std::move(*response);
                return box;
            }
        } catch (...) {
            httpLog().error("HTTP quick handler for {} {} failed: {}", request.method, request.path,
                            currentExceptionText());
        }
        return nullptr;
    }

    // Runs the handler on the worker pool. Empty when the client went away or the server stops
    // first; the answer is then dropped on the worker when it comes.
    asio::awaitable<std::shared_ptr<ResponseBox>> callHandler(std::shared_ptr<const HTTPRouteHandlers> route,
                                                              HTTPRequest request) {
        HTTPMailbox<std::shared_ptr<ResponseBox>> mailbox(stream_.get_executor());
        runtime_.runOnWorker([route, send = mailbox.sender(), request = std::move(request)] {
            auto box = std::make_shared<ResponseBox>();
            try {
                box->response = route->handler(request);
            } catch (...) {
                // Whatever a handler throws becomes a 500 for its own client: let into the worker
                // pool, it would end the program.
                httpLog().error("HTTP handler for {} {} failed: {}", request.method, request.path,
                                currentExceptionText());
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
        beginAnswerWrite(true);
        // These statuses carry no body by definition.
        const bool bodyless = response.status == 204 || response.status == 304;
        const std::size_t bodyBytes =
            response.sharedBody ? response.sharedBody->size() : response.body.size();
        if (!bodyless && bodyBytes > static_cast<std::size_t>(HTTPServer::documentSendBuffer)) {
            boundSendBuffer();
        }
        if (response.sharedBody && !bodyless) {
            // Sent from where it is kept, never copied.
            http::response<http::span_body<const char>> message{static_cast<http::status>(response.status),
                                                                version};
            message.body() = {response.sharedBody->data(), response.sharedBody->size()};
            co_return co_await sendMessage(message, response.headers, keepAlive);
        }
        http::response<http::string_body> message{static_cast<http::status>(response.status), version};
        if (!bodyless) {
            message.body() = std::move(response.body);
        }
        co_return co_await sendMessage(message, response.headers, keepAlive);
    }

    template <typename Message>
    asio::awaitable<bool> sendMessage(Message& message,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      bool keepAlive) {
        applyHeaders(message, headers);
        message.keep_alive(keepAlive);
        message.prepare_payload();
        http::response_serializer<typename Message::body_type> serializer{message};
        while (!serializer.is_done()) {
            if (auto [ec, bytesWritten] = co_await writeSome(
                    [&](error_code& ec) { return http::write_some(stream_.socket(), serializer, ec); });
                ec) {
                co_return false;
            }
        }
        co_return keepAlive;
    }

    void beginAnswerWrite(bool document) {
        writingDocument_ = document;
        caughtUpAt_.reset();
        answerStart_ = sent_;
        answerWaitedAt_.reset();
        answerRead_ = false;
    }

    // Whether the client of the document being written has been seen reading it: taking bytes a
    // while after the answer first waited for room, or more than the sockets on the way take at once.
    bool clientReadsAnswer(std::chrono::steady_clock::time_point now) {
        if (!answerRead_) {
            const std::uint64_t taken = takenBytes();
            answerRead_ = (answerWaitedAt_ && now - *answerWaitedAt_ >= readerEvidenceTime) ||
                          (taken > answerStart_ && taken - answerStart_ >= readerEvidenceBytes);
        }
        return answerRead_;
    }

    // One write of a part of a response: `tryWrite` (given an error code, it writes what the socket
    // takes at once, without waiting) is tried, and when the socket has no room, tried again
    // whenever the kernel reports room and every watch period besides: the kernel takes bytes as soon
    // as its buffer has any room, yet reports room only once a good part of it has drained.
    // Meanwhile the client must take bytes: see waitForRoom().
    template <typename TryWrite>
    asio::awaitable<std::tuple<error_code, std::size_t>> writeSome(TryWrite tryWrite) {
        error_code ec;
        std::size_t written = tryWrite(ec);
        if (isFull(ec)) {
            if (writingDocument_ && !beginDocumentWait()) {
                abandoned_ = true;
                co_return std::tuple<error_code, std::size_t>{asio::error::operation_aborted, 0};
            }
            // Until the write goes out, a connection that ends (cut off, closed to make room or by
            // stop(), however the wait ends) is given up with bytes unsent.
            abandoned_ = true;
            std::tie(ec, written) = co_await waitForRoom(tryWrite);
            abandoned_ = static_cast<bool>(ec);
            if (writingDocument_) {
                runtime_.room().endDocumentWrite(entry_);
            }
        }
        sent_ += written;
        co_return std::tuple<error_code, std::size_t>{ec, written};
    }

    // The write of a document waits for room; false when the connection was chosen to be closed.
    bool beginDocumentWait() {
        const auto now = std::chrono::steady_clock::now();
        const bool reads = clientReadsAnswer(now);
        if (!answerWaitedAt_) {
            answerWaitedAt_ = now;
        }
        return runtime_.room().beginDocumentWrite(entry_, reads);
    }

    static bool isFull(const error_code& ec) {
        return ec == asio::error::would_block || ec == asio::error::try_again;
    }

    // Waits until `tryWrite` finds room, watching what the client takes meanwhile: one that takes
    // nothing for the write stall timeout has its connection closed, and so has a live stream's
    // viewer that is seen taking bytes once it has fallen behind (see fellBehind()). What the client
    // took is told by the socket's queue shrinking, not by the kernel's report of room, which comes
    // only once a good part of the buffer has drained: a slow but steady reader may take bytes for
    // a long while before that. While a document's client takes nothing for a few seconds, its
    // connection may be closed to make room.
    template <typename TryWrite>
    asio::awaitable<std::tuple<error_code, std::size_t>> waitForRoom(TryWrite& tryWrite) {
        const auto period =
            std::clamp<std::chrono::milliseconds>(runtime_.writeStallTimeout() / 4, 1ms, maxWriteWatchPeriod);
        auto queued = queuedBytes();
        auto tookAt = std::chrono::steady_clock::now();
        for (;;) {
            writeWatch_.expires_after(period);
            co_await asio::experimental::make_parallel_group(
                stream_.socket().async_wait(tcp::socket::wait_write, asio::deferred),
                writeWatch_.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            if (co_await isCancelled()) {
                co_return std::tuple<error_code, std::size_t>{asio::error::operation_aborted, 0};
            }
            error_code ec;
            const std::size_t written = tryWrite(ec);
            if (!isFull(ec)) {
                co_return std::tuple<error_code, std::size_t>{ec, written};
            }
            const auto now = std::chrono::steady_clock::now();
            // Nothing is written while this waits, so the queue only shrinks as the client takes it.
            if (const auto left = queuedBytes(); left && queued && *left < *queued) {
                queued = left;
                tookAt = now;
                if (writingDocument_) {
                    runtime_.room().documentTaken(entry_, clientReadsAnswer(now));
                }
                // Seen taking bytes: a client that does not take them fast enough is told from one
                // that takes none.
                if (fellBehind()) {
                    co_return std::tuple<error_code, std::size_t>{beast::error::timeout, 0};
                }
            }
            if (now - tookAt >= runtime_.writeStallTimeout()) {
                httpLog().info("HTTP client {} took nothing for {} s; closing its connection", remoteAddress_,
                               wholeSeconds(runtime_.writeStallTimeout()));
                co_return std::tuple<error_code, std::size_t>{beast::error::timeout, 0};
            }
        }
    }

    // Bytes written to the socket that the client's side has not taken (acknowledged) yet; none
    // when the kernel cannot tell.
    std::optional<std::size_t> queuedBytes() {
        int queued = 0;
        if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(queued);
    }

    // What the client's side has taken of all that was written on the connection.
    std::uint64_t takenBytes() {
        const std::uint64_t queued = queuedBytes().value_or(0);
        return sent_ > queued ? sent_ - queued : 0;
    }

    // A document's answer may wait in its socket for a client that never takes it: one larger than
    // the bound holds no more than that there, so that a flood of unread answers cannot take the
    // machine's socket memory. A live stream keeps the kernel's own sizing, which follows the
    // connection's speed; after a document on the same connection, as much as the system allows
    // (once set, a socket's buffer no longer follows the connection).
    void boundSendBuffer() {
        if (!sendBufferBounded_) {
            setSendBuffer(HTTPServer::documentSendBuffer);
            sendBufferBounded_ = true;
        }
    }
    void unboundSendBuffer() {
        if (sendBufferBounded_) {
            setSendBuffer(std::numeric_limits<int>::max() / 2);
            sendBufferBounded_ = false;
        }
    }
    void setSendBuffer(int bytes) {
        if (::setsockopt(stream_.socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) !=
            0) {
            httpLog().debug("Sizing the send buffer of HTTP client {} failed: {}", remoteAddress_,
                            std::system_category().message(errno));
        }
    }

    // Writes every byte of `buffers`, a write at a time. For a live stream, false as well once its
    // client has fallen behind (see fellBehind()).
    template <typename Buffers>
    asio::awaitable<bool> writeAll(const Buffers& buffers) {
        beast::buffers_suffix<Buffers> rest(buffers);
        while (beast::buffer_bytes(rest) > 0) {
            auto [ec, bytesWritten] =
                co_await writeSome([&](error_code& ec) { return stream_.socket().write_some(rest, ec); });
            if (ec) {
                co_return false;
            }
            rest.consume(bytesWritten);
            if (fellBehind()) {
                co_return false;
            }
        }
        co_return true;
    }

    // A live stream's client that takes its bytes but has not once caught up with it (found it with
    // nothing ready) for the write stall timeout reads slower than the stream comes and falls
    // ever further behind: it is cut off, and the log says so.
    bool fellBehind() {
        if (!caughtUpAt_) {
            return false;
        }
        const auto behind = std::chrono::steady_clock::now() - *caughtUpAt_;
        if (behind < runtime_.writeStallTimeout()) {
            return false;
        }
        const std::uint64_t taken = takenBytes();
        httpLog().info("HTTP client {} fell behind its stream: it took {} KiB in {} s without catching up; "
                       "closing its connection",
                       remoteAddress_, (taken > takenAtCaughtUp_ ? taken - takenAtCaughtUp_ : 0) / 1024,
                       wholeSeconds(std::chrono::duration_cast<std::chrono::milliseconds>(behind)));
        abandoned_ = true;
        return true;
    }

    // The client has taken everything the live stream had ready.
    void caughtUp() {
        caughtUpAt_ = std::chrono::steady_clock::now();
        takenAtCaughtUp_ = takenBytes();
    }

    // Sends a stream block by block: the blocks it has ready at once go out together, and more is
    // asked for only once they are written, so a slow client holds back the stream instead of
    // filling memory.
    asio::awaitable<bool> sendStream(HTTPResponse& response, unsigned version, bool keepAlive) {
        StreamOwner body(std::move(response.stream));
        if (peerClosed_) {
            co_return false;
        }
        beginAnswerWrite(!response.liveStream);
        if (response.liveStream) {
            unboundSendBuffer();
        } else {
            boundSendBuffer();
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
        serializer.split(true);
        while (!serializer.is_header_done()) {
            if (auto [ec, bytesWritten] = co_await writeSome(
                    [&](error_code& ec) { return http::write_some(stream_.socket(), serializer, ec); });
                ec) {
                co_return false;
            }
        }
        if (response.liveStream) {
            caughtUp();
        }

        HTTPMailbox<HTTPBodyStream::Block> mailbox(stream_.get_executor());
        asio::steady_timer pauseTimer(stream_.get_executor());
        auto pauseLength = std::chrono::milliseconds(firstEmptyBlockPause);
        // An answer taken at once while gathering blocks, not yet acted on (the end, or nothing yet).
        std::optional<HTTPBodyStream::Block> ready;
        // A read asked for while gathering whose answer comes through the mailbox.
        bool readPending = false;
        std::vector<std::vector<std::uint8_t>> batch;
        for (;;) {
            if (runtime_.isForced()) {
                co_return false;
            }
            HTTPBodyStream::Block block;
            if (ready) {
                block = std::move(*ready);
                ready.reset();
            } else {
                if (!readPending && !askForBlock(body.get(), blockSize, mailbox)) {
                    co_return false;
                }
                readPending = false;
                if (auto answered = mailbox.tryReceive()) {
                    block = std::move(*answered);
                } else {
                    bool received = false;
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
                    // The stream made the client wait: it had taken everything until now.
                    if (response.liveStream) {
                        caughtUp();
                    }
                }
            }

            if (!block) {
                body.ended();
                if (chunked) {
                    co_return co_await writeAll(http::make_chunk_last()) && keepAlive;
                }
                co_return false;
            }

            if (block->empty()) {
                pauseTimer.expires_after(pauseLength);
                pauseLength = std::min(pauseLength * 2, std::chrono::milliseconds(maxEmptyBlockPause));
                if (!co_await whileWatchingClient([&] { return pauseTimer.async_wait(asio::deferred); },
                                                  [](error_code) {}, true)) {
                    co_return false;
                }
                if (response.liveStream) {
                    caughtUp();
                }
                continue;
            }
            pauseLength = firstEmptyBlockPause;

            // What the stream has ready at once goes out with this block, in one system call: a
            // stream read block by block would otherwise cost a write and a wake-up per block.
            batch.clear();
            std::size_t batchBytes = block->size();
            batch.push_back(std::move(*block));
            bool failed = false;
            while (batchBytes < maxWriteBatchBytes) {
                if (!askForBlock(body.get(), blockSize, mailbox)) {
                    failed = true;
                    break;
                }
                auto next = mailbox.tryReceive();
                if (!next) {
                    readPending = true;
                    break;
                }
                if (!*next || (*next)->empty()) {
                    ready = std::move(next);
                    break;
                }
                batchBytes += (*next)->size();
                batch.push_back(std::move(**next));
            }
            // A stream that answers more than it was asked for is still sent in blocks.
            if (!co_await writeBlocks(batch, blockSize, chunked) || failed) {
                co_return false;
            }
        }
    }

    // Asks the stream for its next block, answered through `mailbox`; false when the stream
    // failed (the connection then closes, which cancels the stream through its owner).
    static bool askForBlock(HTTPBodyStream& stream, std::size_t blockSize,
                            HTTPMailbox<HTTPBodyStream::Block>& mailbox) {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        try {
            stream.read(blockSize, [send = mailbox.sender(), answered](HTTPBodyStream::Block block) {
                if (answered->exchange(true)) {
                    httpLog().error("A response stream answered one read twice");
                    return;
                }
                send(std::move(block));
            });
        } catch (...) {
            httpLog().error("Reading a response stream failed: {}", currentExceptionText());
            return false;
        }
        return true;
    }

    // Writes `blocks` cut into pieces of at most `blockSize`, each one chunk when `chunked`, with
    // as few system calls as the socket allows.
    asio::awaitable<bool> writeBlocks(const std::vector<std::vector<std::uint8_t>>& blocks,
                                      std::size_t blockSize, bool chunked) {
        std::size_t pieces = 0;
        for (const auto& block : blocks) {
            pieces += (block.size() + blockSize - 1) / blockSize;
        }
        sizeLines_.resize(pieces);
        writeBuffers_.clear();
        std::size_t piece = 0;
        for (const auto& block : blocks) {
            for (std::size_t offset = 0; offset < block.size(); offset += blockSize) {
                const std::size_t length = std::min(blockSize, block.size() - offset);
                if (chunked) {
                    SizeLine& line = sizeLines_[piece++];
                    const auto end =
                        std::to_chars(line.text.data(), line.text.data() + line.text.size() - 2, length, 16)
                            .ptr;
                    end[0] = '\r';
                    end[1] = '\n';
                    line.length = static_cast<std::size_t>(end + 2 - line.text.data());
                    writeBuffers_.emplace_back(line.text.data(), line.length);
                }
                writeBuffers_.emplace_back(block.data() + offset, length);
                if (chunked) {
                    writeBuffers_.emplace_back(chunkEnd.data(), chunkEnd.size());
                }
            }
        }
        co_return co_await writeAll(writeBuffers_);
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
            if (peerClosed_) {
                if (endOfInputIsGone) {
                    co_return false;
                }
                auto result = co_await makeOperation()(asio::as_tuple(asio::use_awaitable));
                std::apply(onDone, std::move(result));
                co_return !co_await isCancelled();
            }
            const std::size_t room = buffer_.max_size() - buffer_.size();
            if (room == 0) {
                httpLog().debug("HTTP client {} sent too much while waiting for its answer", remoteAddress_);
                co_return false;
            }

            auto result =
                co_await asio::experimental::make_parallel_group(
                    makeOperation(),
                    stream_.async_read_some(buffer_.prepare(std::min(room, socketReadBytes)), asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            // The completion order, then the operation's results, then the read's error and size.
            constexpr std::size_t fieldCount = std::tuple_size_v<decltype(result)>;
            const auto& order = std::get<0>(result);
            const error_code operationError = std::get<1>(result);
            const error_code readError = std::get<fieldCount - 2>(result);
            buffer_.commit(std::get<fieldCount - 1>(result));
            if (readError == asio::error::eof) {
                peerClosed_ = true;
            }

            // Both may have completed before either could be cancelled: never lose the result.
            if (!operationError || order[0] == 0) {
                deliverFirst(onDone, std::move(result), std::make_index_sequence<fieldCount - 3>{});
                co_return !co_await isCancelled();
            }
            if (co_await isCancelled() || (readError && readError != asio::error::eof)) {
                co_return false;
            }
        }
    }

    asio::awaitable<bool> isCancelled() {
        const auto state = co_await asio::this_coro::cancellation_state;
        co_return state.cancelled() != asio::cancellation_type::none || runtime_.isForced();
    }

    HTTPServerRuntime& runtime_;
    HTTPSessionEntry& entry_;
    std::string remoteAddress_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    const std::chrono::steady_clock::time_point acceptedAt_ = std::chrono::steady_clock::now();
    bool receivedAny_ = false; // the client has sent a byte
    bool peerClosed_ = false;
    // Waiting for a request or reading one, not yet answering it; and whether a byte of it came.
    bool readingRequest_ = true;
    bool requestBegun_ = false;
    // The answer being written is a document, not a live stream.
    bool writingDocument_ = false;
    // A live stream's: when its client last found it with nothing ready, and what it had taken then.
    std::optional<std::chrono::steady_clock::time_point> caughtUpAt_;
    std::uint64_t takenAtCaughtUp_ = 0;
    // Every byte the socket took from us on this connection, and how many of them before the answer
    // being written.
    std::uint64_t sent_ = 0;
    std::uint64_t answerStart_ = 0;
    // A document's answer: when it first waited for room, and whether its client reads it.
    std::optional<std::chrono::steady_clock::time_point> answerWaitedAt_;
    bool answerRead_ = false;
    // The connection was given up while what it had written waited for its client (cut off, or closed
    // to make room or by stop()).
    bool abandoned_ = false;
    // The document bound is set on the socket's send buffer.
    bool sendBufferBounded_ = false;
    // Wakes a write that waits for room to look at what the client took.
    asio::steady_timer writeWatch_;
    // The chunk-size lines and buffers of the write being made; kept to be reused.
    struct SizeLine {
        std::array<char, 20> text{};
        std::size_t length = 0;
    };
    std::vector<SizeLine> sizeLines_;
    std::vector<asio::const_buffer> writeBuffers_;
    // Where a refused client's remaining bytes are read and dropped.
    std::array<char, socketReadBytes> drainBuffer_{};
};

} // namespace

void refuseForLackOfRoom(tcp::socket& socket) noexcept {
    static constexpr std::string_view reason = "No room for another connection: try again in a moment\n";
    static const std::string answer = fmt::format("HTTP/1.1 503 Service Unavailable\r\n"
                                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                                  "Content-Length: {}\r\n"
                                                  "Retry-After: 1\r\n"
                                                  "Connection: close\r\n\r\n{}",
                                                  reason.size(), reason);
    const int fd = socket.native_handle();
    std::array<char, socketReadBytes> dropped{};
    for (std::size_t drained = 0; drained < maxBufferedBytes;) {
        const ssize_t got = ::recv(fd, dropped.data(), dropped.size(), MSG_DONTWAIT);
        if (got <= 0) {
            break;
        }
        drained += static_cast<std::size_t>(got);
    }
    (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

asio::awaitable<void> runHTTPSession(HTTPServerRuntime& runtime, std::shared_ptr<HTTPSessionEntry> entry,
                                     tcp::socket socket) {
    HTTPSession session(runtime, *entry, std::move(socket));
    co_await session.serve();
}

} // namespace ondaro
