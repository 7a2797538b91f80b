#pragma once

// The HTTP server's open connections and the room among them: the cap on how many may be open,
// which connection is closed to make room, and the reports of room made and refused. stop()
// reaches every connection through it on its own strand.

#include "core/common/DescriptorRoom.h"
#include "core/tuner/HTTPSession.h"
#include "core/tuner/ThrottledReport.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace ondaro {

// A connection may be closed to make room, at the cap for a newcomer, when accepting finds no
// descriptor free and when an opening elsewhere lacks one, while it stalls: while it waits for its
// client to send a request or the rest of one, and while its client has taken nothing of a
// document's answer for the grace (by the bytes the client's side took off the socket, not by how
// long one write waits for room, which a steady reader may make wait longer). The oldest stall
// goes first. A document whose client has been seen reading it (taking more than the sockets take
// at once) goes only once no other stall can make room, and only after a longer pause: the network
// may hold a steady reader's bytes back for seconds at a time, a download held to a rate pauses
// for seconds, and a reader cut off starts again from the beginning. A live stream is never closed for room,
// however long its client stalls (the write stall timeout ends that), nor is a connection whose request is
// being worked out, or has come whole and is still to be read.
class HTTPConnectionRoom {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t maxConnections = 1024;
    // Descriptors that connections leave to the files and pipes of streams: a quarter of the limit,
    // at most this many.
    static constexpr std::uint64_t reservedDescriptors = 256;
    // However low the limit, or room was given, this many connections may be open.
    static constexpr std::size_t minimumCapacity = 16;
    // How long a client may take nothing of a document's answer before its connection may be
    // closed to make room.
    static constexpr std::chrono::milliseconds defaultUnreadAnswerGrace{3000};
    // How long a client seen reading a document's answer may take nothing of it before its
    // connection may be closed to make room.
    static constexpr std::chrono::milliseconds defaultPausedReaderGrace{20'000};
    // After connections were closed for want of descriptors, the cap is lowered to what was left
    // and comes back one connection at a time while more than this many descriptors are free, so
    // that newcomers do not take the room of the opening it was made for.
    static constexpr std::size_t freeDescriptorMargin = DescriptorRoom::batch;
    // The connections allowed under a limit of `descriptorLimit` open files (none: no limit).
    static std::size_t capacityFor(std::optional<std::uint64_t> descriptorLimit);

    explicit HTTPConnectionRoom(std::size_t capacity,
                                std::chrono::milliseconds unreadAnswerGrace = defaultUnreadAnswerGrace,
                                std::chrono::milliseconds pausedReaderGrace = defaultPausedReaderGrace);

    // A new connection's entry, waiting for its first request. Null when the cap is reached and
    // no connection can make room; the refusal is then reported (once in a while, with a count).
    std::shared_ptr<HTTPSessionEntry> add(boost::asio::any_io_executor executor);
    void remove(const std::shared_ptr<HTTPSessionEntry>& entry);
    // Open and not chosen to be closed.
    std::size_t openCount();
    bool waitUntilEmpty(std::chrono::milliseconds limit);

    // The connection begins waiting for its next request; false when it must close instead.
    bool waitForRequest(HTTPSessionEntry& entry);
    // It is about to wait for bytes the client has not sent yet, and from now on may be closed to
    // make room; false when it was chosen to be closed already.
    bool awaitBytes(HTTPSessionEntry& entry);
    // What it waited for has come (a whole head, or a whole request): it waits for its client no
    // longer and is not closed for room.
    void receivedRequest(HTTPSessionEntry& entry);
    // Its request has come whole and is about to be answered, which no room-making interrupts
    // (until a write of a document's answer stalls); false when the connection was chosen to be
    // closed first.
    bool beginAnswer(HTTPSessionEntry& entry);
    // A write of a document's answer waits for room in the socket: should the client take nothing
    // of it for the grace, the connection may be closed to make room. False when it was chosen to
    // be closed already. `clientReads`: the client has been seen reading this answer (taking more
    // than the sockets take at once), and goes last.
    bool beginDocumentWrite(HTTPSessionEntry& entry, bool clientReads = false);
    // While the write waits, the client took bytes: its stall begins anew.
    void documentTaken(HTTPSessionEntry& entry, bool clientReads = false);
    void endDocumentWrite(HTTPSessionEntry& entry);
    // Whether the connection was closed to make room.
    bool closedForRoom(HTTPSessionEntry& entry);

    // Accepting found no descriptor free: closes the connection that has stalled longest, unless
    // one is closing already, and lowers the cap to the connections left. False when none can
    // make room.
    bool closeLongestStalled();
    // Closes up to `wanted` connections that can make room, lowers the cap to the connections left
    // and returns, once they are closed (or after `limit`), how many are.
    std::size_t giveRoom(std::size_t wanted, std::chrono::milliseconds limit);
    // Closes every waiting connection, and from now on every one that begins waiting (stop()).
    void closeWaiting();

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
    // These under mutex_.
    std::size_t capacity() const;
    // Raises a lowered cap by one when descriptors are free beyond the margin.
    void regainCapacity();
    // The connection to close for room: the one whose stall began first; none when none can make
    // room.
    HTTPSessionEntry* longestStalled(Clock::time_point now);
    void holdCapacity();
    void markWaiting(HTTPSessionEntry& entry);
    void markAnswering(HTTPSessionEntry& entry);
    void markWriting(HTTPSessionEntry& entry);
    void markWritten(HTTPSessionEntry& entry);
    void close(HTTPSessionEntry& entry, bool forRoom);

    const std::size_t capacity_;
    const std::chrono::milliseconds unreadAnswerGrace_;
    const std::chrono::milliseconds pausedReaderGrace_;
    std::mutex mutex_;
    std::condition_variable emptied_;
    std::condition_variable removed_;
    std::unordered_map<HTTPSessionEntry*, std::shared_ptr<HTTPSessionEntry>> entries_;
    std::list<HTTPSessionEntry*> waiting_; // longest waiting first
    // Documents waiting for room, longest stalled first: those whose clients have not been seen
    // reading them, and those whose clients have.
    std::list<HTTPSessionEntry*> writing_;
    std::list<HTTPSessionEntry*> reading_;
    std::size_t closingCount_ = 0;
    bool closingAll_ = false;
    // After room was made for want of descriptors: the lowered cap, until it has come back.
    std::optional<std::size_t> heldCapacity_;
    // Connections closed for an opening, and newcomers refused.
    ThrottledReport roomReport_;
    ThrottledReport refusalReport_;
};

} // namespace ondaro
