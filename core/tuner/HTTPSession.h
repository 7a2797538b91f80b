#pragma once

// One client connection of the HTTP server, served by one coroutine on the connection's own
// strand: it reads requests one after the other, has each answered at once by its route's quick
// handler or else by a handler on the worker pool, and writes the answer, whole or streamed, until
// the client, a timeout, an error or stop() ends it. The runtime knows a connection only by its
// entry, through which stop() and the connection cap reach it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <utility>

namespace ondaro {

class HTTPServerRuntime;

// One connection's registration with the runtime. The signal is emitted on the connection's
// strand only; the rest belongs to the room (HTTPConnectionRoom) and is touched under its lock.
struct HTTPSessionEntry {
    explicit HTTPSessionEntry(boost::asio::any_io_executor executor)
        : executor(std::move(executor)) {}
    boost::asio::any_io_executor executor;
    boost::asio::cancellation_signal signal;
    // Waiting for a request or receiving one, with no answer on its way and no stream. Waiting
    // entries are kept in the order they began to wait.
    bool waiting = false;
    std::list<HTTPSessionEntry*>::iterator waitingPosition;
    std::chrono::steady_clock::time_point waitingSince{};
    // Waiting, and its session waits for bytes the client has not sent: only then may a waiting
    // connection be closed to make room.
    bool awaitingBytes = false;
    // A write of a document's answer (never a live stream's) waits for room in the socket: once its
    // client has taken nothing for the grace, the connection may be closed to make room. Writing
    // entries are kept in the order their stalls began (when the write began to wait, or its
    // client last took bytes), apart for the clients seen reading their answers.
    bool writing = false;
    std::list<HTTPSessionEntry*>::iterator writingPosition;
    std::chrono::steady_clock::time_point writingSince{};
    // Its client has been seen reading the answer, which then waits apart.
    bool readsAnswer = false;
    // Chosen to be closed (to make room, or by stop()): it takes no further request.
    bool closing = false;
    // Closed to make room: a client that had begun a request is told so.
    bool closedForRoom = false;
};

// Tells a client that there is no room for its connection (503), then closes it, waiting for
// nothing: the answer goes out only when the socket takes it at once, after what the client sent
// so far was read and dropped, so that the close does not reset the connection under the answer.
void refuseForLackOfRoom(boost::asio::ip::tcp::socket& socket) noexcept;

// Serves the connection on `socket` to its end; to be spawned on `entry->executor` with
// `entry->signal` bound as its cancellation slot.
boost::asio::awaitable<void> runHTTPSession(HTTPServerRuntime& runtime,
                                            std::shared_ptr<HTTPSessionEntry> entry,
                                            boost::asio::ip::tcp::socket socket);

} // namespace ondaro
