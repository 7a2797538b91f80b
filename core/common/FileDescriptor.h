#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace ondaro {

// An owned POSIX file descriptor, closed when the object goes (a failure to close is ignored:
// nothing useful can be done about it by then).
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd)
        : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Hands the descriptor over, unclosed.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
};

// Marks a descriptor opened by a library that cannot be asked for O_CLOEXEC (an accepted socket)
// to be closed in every program this process runs; false when that failed.
inline bool setCloseOnExec(int fd) noexcept {
    // The only descriptor flag there is.
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// The whole content of the file at `path`, read through a descriptor opened close-on-exec (a
// stream of the standard library cannot be asked for that); none when it cannot be opened or read.
template <typename Bytes = std::string>
std::optional<Bytes> readWholeFile(const char* path) {
    const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return std::nullopt;
    }
    Bytes content;
    std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            return content;
        }
        content.insert(content.end(), buffer.begin(), buffer.begin() + got);
    }
}

} // namespace ondaro
