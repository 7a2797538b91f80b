// The room among the HTTP server's connections: the cap, the choice of the connection that stalled
// longest, and the reports of room made and of newcomers refused.

#include "core/tuner/HTTPConnectionRoom.h"

#include "core/tuner/HTTPServerLog.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace ondaro {

namespace asio = boost::asio;

std::size_t HTTPConnectionRoom::capacityFor(std::optional<std::uint64_t> descriptorLimit) {
    if (!descriptorLimit) {
        return maxConnections;
    }
    // A quarter of the descriptors, at most `reservedDescriptors`, stays for what streams open.
    const std::uint64_t reserved = std::min<std::uint64_t>(*descriptorLimit / 4, reservedDescriptors);
    const std::uint64_t allowed = std::max<std::uint64_t>(*descriptorLimit - reserved, minimumCapacity);
    return static_cast<std::size_t>(std::min<std::uint64_t>(allowed, maxConnections));
}

HTTPConnectionRoom::HTTPConnectionRoom(std::size_t capacity, std::chrono::milliseconds unreadAnswerGrace,
                                       std::chrono::milliseconds pausedReaderGrace)
    : capacity_(std::max(capacity, minimumCapacity))
    , unreadAnswerGrace_(unreadAnswerGrace)
    , pausedReaderGrace_(pausedReaderGrace) {}

std::shared_ptr<HTTPSessionEntry> HTTPConnectionRoom::add(asio::any_io_executor executor) {
    std::size_t madeRoomAt = 0;
    std::shared_ptr<HTTPSessionEntry> entry;
    // When a refusal is to be reported: the connections refused since the last report.
    std::optional<std::size_t> refusedEarlier;
    std::size_t open = 0;
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() - closingCount_ >= capacity()) {
            regainCapacity();
        }
        const std::size_t cap = capacity();
        open = entries_.size() - closingCount_;
        HTTPSessionEntry* const longest = open >= cap ? longestStalled(Clock::now()) : nullptr;
        if (open >= cap && !longest) {
            refusedEarlier = refusalReport_.due();
        } else {
            if (longest) {
                close(*longest, true);
                madeRoomAt = cap;
            }
            entry = std::make_shared<HTTPSessionEntry>(std::move(executor));
            entries_.emplace(entry.get(), entry);
            if (closingAll_) {
                close(*entry, false);
            } else {
                markWaiting(*entry);
            }
        }
    }
    // Logged outside the lock, which the network threads take for every connection.
    if (refusedEarlier && *refusedEarlier > 0) {
        httpLog().warn("Refusing an HTTP connection: {} connections are busy ({} more refused since the last "
                       "report)",
                       open, *refusedEarlier);
    } else if (refusedEarlier) {
        httpLog().warn("Refusing an HTTP connection: {} connections are busy", open);
    }
    if (madeRoomAt > 0) {
        httpLog().debug("Closing the HTTP connection that stalled longest: {} connections are open",
                        madeRoomAt);
    }
    return entry;
}

void HTTPConnectionRoom::remove(const std::shared_ptr<HTTPSessionEntry>& entry) {
    std::lock_guard lock(mutex_);
    if (entries_.erase(entry.get()) == 0) {
        return;
    }
    markAnswering(*entry);
    markWritten(*entry);
    if (entry->closing) {
        --closingCount_;
    }
    removed_.notify_all();
    if (entries_.empty()) {
        emptied_.notify_all();
    }
}

std::size_t HTTPConnectionRoom::openCount() {
    std::lock_guard lock(mutex_);
    return entries_.size() - closingCount_;
}

bool HTTPConnectionRoom::waitUntilEmpty(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return emptied_.wait_for(lock, limit, [&] { return entries_.empty(); });
}

bool HTTPConnectionRoom::waitForRequest(HTTPSessionEntry& entry) {
    std::lock_guard lock(mutex_);
    if (closingAll_ && !entry.closing) {
        close(entry, false);
    }
    if (entry.closing) {
        return false;
    }
    // A connection that had its answer starts waiting anew; a new one has waited since it came.
    markWaiting(entry);
    return true;
}

bool HTTPConnectionRoom::awaitBytes(HTTPSessionEntry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.closing) {
        return false;
    }
    entry.awaitingBytes = true;
    return true;
}

void HTTPConnectionRoom::receivedRequest(HTTPSessionEntry& entry) {
    std::lock_guard lock(mutex_);
    entry.awaitingBytes = false;
}

bool HTTPConnectionRoom::beginAnswer(HTTPSessionEntry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.closing) {
        return false;
    }
    markAnswering(entry);
    markWritten(entry);
    entry.readsAnswer = false;
    return true;
}

bool HTTPConnectionRoom::beginDocumentWrite(HTTPSessionEntry& entry, bool clientReads) {
    std::lock_guard lock(mutex_);
    if (entry.closing) {
        return false;
    }
    markWritten(entry);
    entry.readsAnswer = entry.readsAnswer || clientReads;
    markWriting(entry);
    return true;
}

void HTTPConnectionRoom::documentTaken(HTTPSessionEntry& entry, bool clientReads) {
    std::lock_guard lock(mutex_);
    if (!entry.writing) {
        return;
    }
    markWritten(entry);
    entry.readsAnswer = entry.readsAnswer || clientReads;
    markWriting(entry);
}

void HTTPConnectionRoom::endDocumentWrite(HTTPSessionEntry& entry) {
    std::lock_guard lock(mutex_);
    markWritten(entry);
}

bool HTTPConnectionRoom::closedForRoom(HTTPSessionEntry& entry) {
    std::lock_guard lock(mutex_);
    return entry.closedForRoom;
}

bool HTTPConnectionRoom::closeLongestStalled() {
    std::lock_guard lock(mutex_);
    // A connection already on its way out gives its descriptor back in a moment: closing one more
    // at every failed accept meanwhile would empty the list in a burst.
    if (closingCount_ > 0) {
        return true;
    }
    HTTPSessionEntry* const longest = longestStalled(Clock::now());
    if (!longest) {
        return false;
    }
    close(*longest, true);
    holdCapacity();
    return true;
}

std::size_t HTTPConnectionRoom::giveRoom(std::size_t wanted, std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<HTTPSessionEntry>> chosen;
    // When a report is due: the connections closed for room since the last one.
    std::optional<std::size_t> reportWithEarlier;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        while (chosen.size() < wanted) {
            HTTPSessionEntry* const entry = longestStalled(now);
            if (!entry) {
                break;
            }
            chosen.push_back(entries_.at(entry));
            close(*entry, true);
        }
        if (chosen.empty()) {
            return 0;
        }
        holdCapacity();
        reportWithEarlier = roomReport_.due(chosen.size());
    }
    // Logged outside the lock, which the network threads take for every connection.
    if (reportWithEarlier && *reportWithEarlier > 0) {
        httpLog().warn("No file descriptor was free for an opening; closing {} stalled HTTP connections ({} "
                       "more closed for room since the last report)",
                       chosen.size(), *reportWithEarlier);
    } else if (reportWithEarlier) {
        httpLog().warn("No file descriptor was free for an opening; closing {} stalled HTTP connections",
                       chosen.size());
    }
    std::unique_lock lock(mutex_);
    const auto gone = [&] {
        return static_cast<std::size_t>(std::count_if(chosen.begin(), chosen.end(), [&](const auto& entry) {
            return !entries_.contains(entry.get());
        }));
    };
    removed_.wait_for(lock, limit, [&] { return gone() == chosen.size(); });
    return gone();
}

void HTTPConnectionRoom::closeWaiting() {
    std::lock_guard lock(mutex_);
    closingAll_ = true;
    while (!waiting_.empty()) {
        close(*waiting_.front(), false);
    }
}

std::size_t HTTPConnectionRoom::capacity() const {
    if (heldCapacity_) {
        return std::max(std::min(*heldCapacity_, capacity_), minimumCapacity);
    }
    return capacity_;
}

void HTTPConnectionRoom::regainCapacity() {
    if (!heldCapacity_ || DescriptorRoom::freeCount(freeDescriptorMargin + 1) <= freeDescriptorMargin) {
        return;
    }
    if (++*heldCapacity_ >= capacity_) {
        heldCapacity_.reset();
    }
}

HTTPSessionEntry* HTTPConnectionRoom::longestStalled(Clock::time_point now) {
    // Of the waiting, only a connection that waits for bytes the client has not sent: one whose
    // session has yet to read what came, or holds a whole head it is about to answer, would
    // otherwise be closed under a flood of newcomers before its request was ever read.
    const auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                      [](const HTTPSessionEntry* entry) { return entry->awaitingBytes; });
    // Of the answers, only a document whose client has taken nothing of it for the grace: a client
    // that reads, however slowly, keeps its answer.
    const auto stalled = [&](const std::list<HTTPSessionEntry*>& writing,
                             std::chrono::milliseconds grace) -> HTTPSessionEntry* {
        return !writing.empty() && now - writing.front()->writingSince >= grace ? writing.front() : nullptr;
    };
    HTTPSessionEntry* const unread = stalled(writing_, unreadAnswerGrace_);
    if (waiting == waiting_.end()) {
        return unread ? unread : stalled(reading_, pausedReaderGrace_);
    }
    if (unread && unread->writingSince < (*waiting)->waitingSince) {
        return unread;
    }
    return *waiting;
}

void HTTPConnectionRoom::holdCapacity() {
    heldCapacity_ = std::min(capacity(), entries_.size() - closingCount_);
}

void HTTPConnectionRoom::markWaiting(HTTPSessionEntry& entry) {
    if (!entry.waiting) {
        entry.waiting = true;
        entry.waitingSince = Clock::now();
        entry.waitingPosition = waiting_.insert(waiting_.end(), &entry);
    }
}

void HTTPConnectionRoom::markAnswering(HTTPSessionEntry& entry) {
    entry.awaitingBytes = false;
    if (entry.waiting) {
        entry.waiting = false;
        waiting_.erase(entry.waitingPosition);
    }
}

// Its stall begins now: it goes to the end of its list, which stays in order of stalls.
void HTTPConnectionRoom::markWriting(HTTPSessionEntry& entry) {
    markWritten(entry);
    auto& writing = entry.readsAnswer ? reading_ : writing_;
    entry.writing = true;
    entry.writingSince = Clock::now();
    entry.writingPosition = writing.insert(writing.end(), &entry);
}

void HTTPConnectionRoom::markWritten(HTTPSessionEntry& entry) {
    if (entry.writing) {
        entry.writing = false;
        (entry.readsAnswer ? reading_ : writing_).erase(entry.writingPosition);
    }
}

void HTTPConnectionRoom::close(HTTPSessionEntry& entry, bool forRoom) {
    markAnswering(entry);
    markWritten(entry);
    if (entry.closing) {
        return;
    }
    entry.closing = true;
    entry.closedForRoom = forRoom;
    ++closingCount_;
    // The signal belongs to the connection's strand. The wait it cuts short may already have
    // ended; the connection then sees `closing` when it next reports to the room.
    const auto found = entries_.find(&entry);
    if (found != entries_.end()) {
        asio::post(entry.executor,
                   [held = found->second] { held->signal.emit(asio::cancellation_type::terminal); });
    }
}

} // namespace ondaro
