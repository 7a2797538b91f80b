#pragma once

#include "tests/support/TempDir.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ondaro::testing {

// A file system of its own and of a small size (a tmpfs), so that a test can fill it up and free
// it again: the honest full disk. Mounting needs root (CAP_SYS_ADMIN); `make` answers null
// without it, and the test skips saying so. The mount goes with the object.
class SmallDisk {
public:
    static constexpr const char* cannotMount =
        "needs root (CAP_SYS_ADMIN) to mount a small tmpfs as a full disk";

    static std::unique_ptr<SmallDisk> make(std::uint64_t bytes) {
        std::unique_ptr<SmallDisk> disk(new SmallDisk);
        disk->path_ = disk->dir_ / "disk";
        std::filesystem::create_directories(disk->path_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::geteuid() != 0 ||
            ::mount("tmpfs", disk->path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            return nullptr;
        }
        disk->mounted_ = true;
        return disk;
    }

    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    std::uint64_t freeBytes() const {
        struct statvfs disk {};
        ::statvfs(path_.c_str(), &disk);
        return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    }

    // Takes free room with a file of its own until `leave` bytes (or fewer) are left, or every
    // byte when `leave` is 0.
    void fill(std::uint64_t leave = 0) {
        const auto filler = path_ / (".filler-" + std::to_string(fillers_++));
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::vector<char> block(64 * 1024, 'x');
        while (fd >= 0 && freeBytes() > leave) {
            const std::uint64_t want = std::min<std::uint64_t>(block.size(), freeBytes() - leave);
            if (::write(fd, block.data(), want) <= 0) {
                break;
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Mounts the file system again read-only, or writable.
    bool setReadOnly(bool readOnly) {
        const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
        return ::mount(nullptr, path_.c_str(), nullptr, flags, nullptr) == 0;
    }

    // Gives back what fill() took.
    void unfill() {
        for (int i = 0; i < fillers_; ++i) {
            std::error_code ignored;
            std::filesystem::remove(path_ / (".filler-" + std::to_string(i)), ignored);
        }
        fillers_ = 0;
    }

private:
    SmallDisk() = default;

    TempDir dir_;
    std::filesystem::path path_;
    bool mounted_ = false;
    int fillers_ = 0;
};

} // namespace ondaro::testing
