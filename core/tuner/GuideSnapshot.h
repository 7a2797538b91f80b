#pragma once

#include "core/common/FileDescriptor.h"
#include "core/stream/HTTPBodyStream.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ondaro {

class TaskQueue;

// One build of the published guide, written once into an unnamed file and read from there by
// every request that asks while it is current, so that a guide of any size costs one build and
// a page of memory per reader, however many clients ask at once.
//
// Threading: one builder appends and then finishes or fails; readers on any thread wait for the
// first bytes and read what has been written so far, also while the build goes on.
class GuideSnapshot {
public:
    // Throws std::system_error when no file can be made in `directory`.
    explicit GuideSnapshot(const std::filesystem::path& directory);
    // A snapshot that failed before it began.
    static std::shared_ptr<GuideSnapshot> failure(std::string reason);
    GuideSnapshot(const GuideSnapshot&) = delete;
    GuideSnapshot& operator=(const GuideSnapshot&) = delete;

    // Builder. `append` throws std::system_error when the file cannot take the text.
    void append(std::string_view text);
    void finish();
    void fail(std::string reason);

    // Waits until something is written, the build ended, or the limit passed. None when the first
    // bytes are there (or the whole document), else why not.
    std::optional<std::string> waitUntilStarted(std::chrono::milliseconds limit) const;
    // What waitUntilStarted would answer at once without a failure: the first bytes (or the whole
    // document) are there.
    bool hasStarted() const;
    bool failed() const;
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

    FileDescriptor file_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::size_t written_ = 0;
    State state_ = State::building;
    std::string failure_;
};

} // namespace ondaro
