#pragma once

#include "core/common/FileDescriptor.h"
#include "core/stream/HTTPBodyStream.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ondaro {

class TaskQueue;

// One build of the published guide, written once into an unnamed file and read from there by
// every request that asks while it is current, so that a guide of any size costs one build and
// a page of memory per reader, however many clients ask at once.
//
// A client is answered only with a document that will be whole: the builder measures it first and
// takes its room on the disk, beside the disk's reserve (`reserve`, core/common/DiskReserve.h), and
// readers see nothing before that. Where the file system cannot hold room ahead, readers wait for
// the finished document instead.
//
// Threading: one builder reserves, appends and then finishes or fails; readers on any thread wait
// for the first bytes and read what has been written so far, also while the build goes on.
class GuideSnapshot {
public:
    // A document that does not fit on the disk beside the reserve.
    class NoRoom : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Throws std::system_error when no file can be made in `directory`, NoRoom when its disk is full.
    explicit GuideSnapshot(const std::filesystem::path& directory);
    // A snapshot that failed before it began.
    static std::shared_ptr<GuideSnapshot> failure(std::string reason, bool noRoom = false);
    GuideSnapshot(const GuideSnapshot&) = delete;
    GuideSnapshot& operator=(const GuideSnapshot&) = delete;

    // Builder. `reserve` takes the room for the whole document, before anything is appended;
    // throws NoRoom when it does not fit beside the reserve, std::system_error when the disk
    // cannot be asked. `append` throws std::system_error when the file cannot take the text. A
    // failure gives the file's room back; `noRoom` says the build failed for want of it.
    void reserve(std::uint64_t bytes);
    void append(std::string_view text);
    void finish();
    void fail(std::string reason, bool noRoom = false);

    // Waits until something is written, the build ended, or the limit passed. None when the first
    // bytes are there (or the whole document), else why not.
    std::optional<std::string> waitUntilStarted(std::chrono::milliseconds limit) const;
    // What waitUntilStarted would answer at once without a failure: the first bytes (or the whole
    // document) are there.
    bool hasStarted() const;
    bool failed() const;
    // Why the build failed, once it has.
    std::optional<std::string> failureReason() const;
    // Failed because the document did not fit on the disk.
    bool failedForRoom() const;
    // Up to `maxBytes` from `offset`: bytes, an empty block when the build has not got that far
    // yet, none at the end of a finished document. Throws when the build failed.
    HTTPBodyStream::Block readAt(std::size_t offset, std::size_t maxBytes) const;
    // The whole size once finished.
    std::optional<std::size_t> finishedSize() const;

    // A response body over this snapshot. The reads run on `readers`, never on the caller.
    static std::unique_ptr<HTTPBodyStream> body(std::shared_ptr<const GuideSnapshot> snapshot,
                                                std::shared_ptr<TaskQueue> readers);

private:
    GuideSnapshot() = default;

    enum class State { building, finished, failed };

    // Whether readers may take the bytes written so far: once the whole document has its room.
    bool readable() const { return reserved_ && written_ > 0; }

    FileDescriptor file_;
    std::filesystem::path directory_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::size_t written_ = 0;
    bool reserved_ = false;
    State state_ = State::building;
    std::string failure_;
    bool noRoom_ = false;
};

} // namespace ondaro
