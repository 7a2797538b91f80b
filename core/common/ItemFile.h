#pragma once

#include "core/common/FileDescriptor.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace ondaro {

// Why an item's file could not be opened, looked at or read. The text names the file and is fit
// for a log line.
class ItemFileError : public std::runtime_error {
public:
    enum class Kind {
        failed,         // the system refused: error() is the errno value
        notRegularFile, // a FIFO, a device, a socket or a folder stands in the file's place
        unanswered,     // the file system did not answer in time, or reads there hang
        cancelled,      // the read was cancelled before it answered
    };

    ItemFileError(Kind kind, int error, const std::string& text);
    Kind kind() const { return kind_; }
    int error() const { return error_; }
    // No descriptor was free for it, even after room was made: nothing is wrong with the file.
    bool descriptorShortage() const;
    // The file system did not answer, or the wait for it was cancelled: nothing is known of the
    // file itself, and another reader would only wait too.
    bool noAnswer() const { return kind_ == Kind::unanswered || kind_ == Kind::cancelled; }

private:
    Kind kind_;
    int error_;
};

// The one way an item's file (a film, an episode) is opened, looked at and read. Films often live
// on a share (NFS, SMB, a FUSE file system) whose server may go away, and then a call on the file
// can block for good; no signal or close ends it. So every call runs on an I/O thread of the
// file's own, and its caller waits for it with a deadline: one that passes it fails as
// `unanswered`, and the thread is left behind, stuck in the call, to close the file should the
// call ever return. Whoever reads an item (a stream, a probe) thus never waits on the file system
// longer than the deadline, and counts a file that did not answer as one that failed.
//
// Stuck threads stay few. While a call on a path hangs, later ones on that path fail at once.
// Past `Limits::hangBound` hung calls, those on any path of a folder where one hangs fail at once
// too, without another thread (the log says so once per folder), until a call there answers.
//
// The openings made on a thread inside a `CancelScope` are cancelled with it: their calls then
// end at once, as `cancelled`.
//
// Threading: one thread at a time per object; cancel() from any thread.
class ItemFile {
public:
    struct Limits {
        // How long one opening, look or read may take.
        std::chrono::milliseconds deadline{10'000};
        // How many calls may hang at once before the folders where they hang are refused at once.
        std::size_t hangBound = 8;
    };
    static Limits limits();
    // For tests that wait for a deadline to pass.
    static void setLimits(Limits limits);

    // The calls the I/O threads make. A test replaces them with some that can block without end.
    class System {
    public:
        virtual ~System() = default;
        virtual int open(const char* path, int flags);
        virtual int fstat(int fd, struct stat* info);
        virtual ssize_t pread(int fd, void* into, std::size_t count, off_t offset);
        virtual int stat(const char* path, struct stat* info);
        virtual int close(int fd);
    };
    // Null puts the system's own calls back. Files opened before keep the calls they opened with.
    static void useSystem(std::shared_ptr<System> system);

    class CancelScope {
    public:
        explicit CancelScope(std::stop_token token);
        ~CancelScope();
        CancelScope(const CancelScope&) = delete;
        CancelScope& operator=(const CancelScope&) = delete;

    private:
        std::stop_token previous_;
    };

    // What stands at a path, links followed.
    struct Status {
        bool exists = false;
        bool regular = false;
        std::uint64_t size = 0;
        timespec modified{};
    };

    ItemFile() = default;
    ~ItemFile();
    ItemFile(ItemFile&& other) noexcept;
    ItemFile& operator=(ItemFile&& other) noexcept;
    ItemFile(const ItemFile&) = delete;
    ItemFile& operator=(const ItemFile&) = delete;

    // Opens `path` (links followed) for reading, close-on-exec. What is not a regular file is
    // refused without waiting (a FIFO would wait for a writer without end); when no descriptor is
    // free, room is made (DescriptorRoom) and the opening tried again. Throws ItemFileError.
    static ItemFile open(const std::filesystem::path& path);
    // A file opened elsewhere (a memory file), read the same way; `name` names it in errors.
    static ItemFile adopt(FileDescriptor file, std::string name);
    // What stands at `path`: nothing, when there is nothing or it cannot be looked at. Throws
    // ItemFileError only when the look did not answer or was cancelled.
    static Status status(const std::filesystem::path& path);

    // Before a path is handed to a reader with no deadline of its own (ffprobe, ffmpeg): opens the
    // file and reads its first block, so that what is no regular file, cannot be read or does not
    // answer is never handed on. Throws ItemFileError.
    static void checkReadable(const std::filesystem::path& path);

    bool isOpen() const { return worker_ != nullptr; }
    // The file's name, as errors give it.
    const std::string& name() const { return name_; }
    // As the file was when it was opened.
    std::uint64_t size() const;
    const struct stat& info() const { return info_; }

    // Up to `into.size()` bytes from `offset`; fewer only where the file ends. Throws
    // ItemFileError.
    std::size_t readAt(std::span<std::uint8_t> into, std::uint64_t offset) const;
    // From any thread: a read waiting for the file ends at once, and every later one fails.
    void cancel();
    // Closes the file (as the destructor does); nothing when it is not open.
    void close();

    // The calls on the files of `folder` that hang now.
    static std::size_t hangingUnder(const std::filesystem::path& folder);
    // The calls given up on (past their deadline or cancelled) that have not returned yet.
    static std::size_t callsGivenUp();

    struct Worker;

private:
    std::shared_ptr<Worker> worker_;
    std::string name_;
    struct stat info_ {};
};

} // namespace ondaro
