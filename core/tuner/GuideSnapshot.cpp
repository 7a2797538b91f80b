/*
 * Holds a guide document in a temporary file that one builder writes while several readers may
 * already be sending it. The builder may reserve disk room, then appends text and ends with finish
 * or fail; each step updates the shared state under the lock and wakes the waiters. Readers see
 * the growing document early only if its room was reserved, else nothing until it is finished.
 * Each response body keeps its own offset and reads through a task queue. File reads and writes
 * happen outside the lock.
 */
#include "core/tuner/GuideSnapshot.h"

#include "core/common/DiskReserve.h"
#include "core/database/TaskQueue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace ondaro {

namespace {

// An exhausted quota counts as a full disk, so both end up as NoRoom rather than as a general
// system error.
bool isDiskFull(int error) {
    return error == ENOSPC || error == EDQUOT;
}

// An unnamed file, gone with its last descriptor; where the file system cannot make one, a named
// file that is unlinked at once.
FileDescriptor unnamedFile(const std::filesystem::path& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid()) {
        return fd;
    }
    // mkostemp writes the chosen name over the X's, so it needs a mutable string, and the unlink
    // below needs the result.
    std::string name = (directory / "guide-XXXXXX").string();
    fd = FileDescriptor(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid() && isDiskFull(errno)) {
        throw GuideSnapshot::NoRoom(fmt::format("the disk of {} is full: {}", directory.string(),
                                                std::generic_category().message(errno)));
    }
    if (!fd.valid()) {
        throw std::system_error(errno, std::generic_category(), "cannot make the guide file");
    }
    ::unlink(name.c_str());
    return fd;
}

// Serves one response from a shared snapshot. A block with bytes is data, an empty block means
// nothing is available yet, and no block means the end.
class SnapshotBody final : public HTTPBodyStream {
public:
    SnapshotBody(std::shared_ptr<const GuideSnapshot> snapshot, std::shared_ptr<TaskQueue> readers)
        : state_(std::make_shared<State>(std::move(snapshot)))
        , readers_(std::move(readers)) {}

    void read(std::size_t maxBytes, std::function<void(Block block)> done) override {
        // A build that failed half-way cuts the response off instead of ending it as if whole.
        if (const auto failure = state_->snapshot->failureReason()) {
            throw std::runtime_error("the guide could not be finished: " + *failure);
        }
        // The task holds the state by shared pointer, so the snapshot and the offset outlive the
        // body if it is destroyed while a read is queued.
        readers_->post([state = state_, maxBytes, done = std::move(done)] {
            Block block;
            try {
                block = state->snapshot->readAt(state->offset, maxBytes);
            } catch (const std::exception&) {
                // Asked again, the failure is seen above.
                block = std::vector<std::uint8_t>{};
            }
            // An empty block moves the offset by 0, so the next read asks for the same position
            // again.
            if (block) {
                state->offset += block->size();
            }
            done(std::move(block));
        });
    }

private:
    struct State {
        explicit State(std::shared_ptr<const GuideSnapshot> s)
            : snapshot(std::move(s)) {}
        std::shared_ptr<const GuideSnapshot> snapshot;
        // Touched only by the read in flight: the server never asks again before an answer.
        std::size_t offset = 0;
    };
    std::shared_ptr<State> state_;
    std::shared_ptr<TaskQueue> readers_;
};

} // namespace

GuideSnapshot::GuideSnapshot(const std::filesystem::path& directory)
    : file_(unnamedFile(directory))
    , directory_(directory) {}

// Gives callers a snapshot that has failed from the start, so they learn the reason through the
// same queries as for a build that broke off later.
std::shared_ptr<GuideSnapshot> GuideSnapshot::failure(std::string reason, bool noRoom) {
    std::shared_ptr<GuideSnapshot> snapshot(new GuideSnapshot);
    snapshot->fail(std::move(reason), noRoom);
    return snapshot;
}

// Three results are kept apart: too little room and other errors throw, while a file system
// without reservations returns normally and leaves early reading off.
void GuideSnapshot::reserve(std::uint64_t bytes) {
    const TakenRoom taken = takeDiskRoom(file_.get(), 0, bytes);
    if (taken.noRoom()) {
        throw NoRoom(fmt::format("not enough disk space for the guide in {}: it needs {}, {}",
                                 directory_.string(), diskSizeText(bytes), diskRoomText(taken.room)));
    }
    if (taken.error) {
        throw std::system_error(taken.error, taken.asked ? "cannot reserve room for the guide"
                                                         : "cannot ask the disk for room for the guide");
    }
    if (!taken.held) {
        return; // a file system that cannot reserve: readers wait for the whole document
    }
    {
        // From here on readAt shows bytes before the build is finished.
        std::lock_guard guard(lock_);
        reserved_ = true;
    }
    changed_.notify_all();
}

// Writes at an explicit offset, so the descriptor's file position plays no part and concurrent
// reads do not disturb it.
void GuideSnapshot::append(std::string_view text) {
    std::size_t offset = 0;
    {
        std::lock_guard guard(lock_);
        offset = written_;
    }
    // Only the builder writes, so the end cannot move under it.
    while (!text.empty()) {
        const ssize_t n = ::pwrite(file_.get(), text.data(), text.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (isDiskFull(errno)) {
                throw NoRoom(fmt::format("the disk of {} is full: {}", directory_.string(),
                                         std::generic_category().message(errno)));
            }
            throw std::system_error(errno, std::generic_category(), "cannot write the guide file");
        }
        // A write may be short: if 60 of 100 bytes go out, the offset grows by 60 and the loop
        // goes on with the remaining 40.
        offset += static_cast<std::size_t>(n);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    {
        // The new end is published only once the whole text is in the file, so readers never reach
        // unwritten bytes. If a write throws, the old end stays.
        std::lock_guard guard(lock_);
        written_ = offset;
    }
    changed_.notify_all();
}

void GuideSnapshot::finish() {
    {
        // Without a reservation this makes the whole document visible at once. It must follow the
        // last append, since readers now take the written size as the final one.
        std::lock_guard guard(lock_);
        state_ = State::finished;
    }
    changed_.notify_all();
}

void GuideSnapshot::fail(std::string reason, bool noRoom) {
    {
        // State, reason and cause change under one lock, so nobody can see a failed build without
        // its reason.
        std::lock_guard guard(lock_);
        state_ = State::failed;
        failure_ = std::move(reason);
        noRoom_ = noRoom;
    }
    changed_.notify_all();
    // Nobody reads a failed build: its room goes back, the part reserved beyond its end too.
    if (file_.valid()) {
        (void)::ftruncate(file_.get(), 0);
    }
}

// Returns nothing once reading can begin, else the text to report. The wait also ends when the
// build finishes or fails, so a failure is reported without using up the limit.
std::optional<std::string> GuideSnapshot::waitUntilStarted(std::chrono::milliseconds limit) const {
    std::unique_lock guard(lock_);
    const bool ended =
        changed_.wait_for(guard, limit, [this] { return readable() || state_ != State::building; });
    if (state_ == State::failed) {
        return failure_;
    }
    if (!ended) {
        return "the guide took too long to start";
    }
    return std::nullopt;
}

// A failed build does not count as started, even if readers could already see part of it.
bool GuideSnapshot::hasStarted() const {
    std::lock_guard guard(lock_);
    return state_ != State::failed && (readable() || state_ == State::finished);
}

bool GuideSnapshot::failed() const {
    std::lock_guard guard(lock_);
    return state_ == State::failed;
}

std::optional<std::string> GuideSnapshot::failureReason() const {
    std::lock_guard guard(lock_);
    return state_ == State::failed ? std::optional(failure_) : std::nullopt;
}

bool GuideSnapshot::failedForRoom() const {
    std::lock_guard guard(lock_);
    return state_ == State::failed && noRoom_;
}

// The size is given only after finish, because until then the written count may still grow.
std::optional<std::size_t> GuideSnapshot::finishedSize() const {
    std::lock_guard guard(lock_);
    return state_ == State::finished ? std::optional(written_) : std::nullopt;
}

HTTPBodyStream::Block GuideSnapshot::readAt(std::size_t offset, std::size_t maxBytes) const {
    std::size_t available = 0;
    {
        std::lock_guard guard(lock_);
        if (state_ == State::failed) {
            throw std::runtime_error("the guide could not be finished: " + failure_);
        }
        // With 4096 bytes written, no reservation and the build still running, the visible size is
        // 0; after finish it is 4096.
        const std::size_t visible = reserved_ || state_ == State::finished ? written_ : 0;
        if (offset >= visible) {
            // Being at the visible end means the end of the document only when the build is
            // finished; otherwise the empty block tells the reader to ask again.
            if (state_ == State::finished) {
                return std::nullopt;
            }
            return std::vector<std::uint8_t>{};
        }
        available = visible - offset;
    }
    // The lock is released by now: appends only add beyond the written end, so the bytes counted
    // as available are not rewritten. With 10000 available and a limit of 4096, the block is 4096
    // bytes.
    std::vector<std::uint8_t> block(std::min(available, maxBytes));
    std::size_t filled = 0;
    while (filled < block.size()) {
        const ssize_t n = ::pread(file_.get(), block.data() + filled, block.size() - filled,
                                  static_cast<off_t>(offset + filled));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Reading 0 bytes here is an error, not the end, because these bytes were already counted
        // as written. It can happen when fail truncates the file after the check above.
        if (n <= 0) {
            throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                    "cannot read the guide file");
        }
        filled += static_cast<std::size_t>(n);
    }
    return block;
}

// Each body starts at offset 0 and shares ownership of the snapshot, so several responses can read
// the same file independently.
std::unique_ptr<HTTPBodyStream> GuideSnapshot::body(std::shared_ptr<const GuideSnapshot> snapshot,
                                                    std::shared_ptr<TaskQueue> readers) {
    return std::make_unique<SnapshotBody>(std::move(snapshot), std::move(readers));
}

} // namespace ondaro
