#pragma once

#include "core/common/ItemFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ondaro::testing {

// A file system where the files whose paths contain a marker stop answering, as a share does when
// its server goes away: their reads (or, when asked, their openings and looks) block until the
// test releases them, and then answer as the real files do. Installed as the item files' calls
// while the object lives, with a short deadline; the system's own calls and limits come back
// when it goes, once every blocked call has been released. It counts the openings and reads of
// every file, marked or not.
class HangingFiles final : public ItemFile::System {
public:
    enum class Where { reads, openings };

    explicit HangingFiles(std::string marker, Where where = Where::reads,
                          ItemFile::Limits limits = {std::chrono::milliseconds(1500), 8})
        : marker_(std::move(marker))
        , where_(where)
        , before_(ItemFile::limits()) {
        ItemFile::setLimits(limits);
    }
    ~HangingFiles() override { release(); }

    // Installs `files` (shared with the I/O threads); undone by the returned guard.
    struct Installed {
        std::shared_ptr<HangingFiles> files;
        ~Installed() {
            files->release();
            // The calls given up on come back before the next test looks at what hangs.
            for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 ItemFile::callsGivenUp() > 0 && std::chrono::steady_clock::now() < until;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ItemFile::useSystem(nullptr);
            ItemFile::setLimits(files->before_);
        }
        HangingFiles* operator->() const { return files.get(); }
    };
    static Installed install(std::string marker, Where where = Where::reads,
                             ItemFile::Limits limits = {std::chrono::milliseconds(1500), 8}) {
        auto files = std::make_shared<HangingFiles>(std::move(marker), where, limits);
        ItemFile::useSystem(files);
        return Installed{files};
    }

    int open(const char* path, int flags) override {
        const bool marked = std::string(path).find(marker_) != std::string::npos;
        if (marked && where_ == Where::openings) {
            block(path);
        }
        const int fd = ::open(path, flags);
        if (fd >= 0) {
            std::lock_guard guard(lock_);
            paths_[fd] = path;
            ++calls_[path].opens;
        }
        return fd;
    }
    int stat(const char* path, struct stat* info) override {
        if (where_ == Where::openings && std::string(path).find(marker_) != std::string::npos) {
            block(path);
        }
        return ::stat(path, info);
    }
    ssize_t pread(int fd, void* into, std::size_t count, off_t offset) override {
        std::string path;
        {
            std::lock_guard guard(lock_);
            if (const auto found = paths_.find(fd); found != paths_.end()) {
                path = found->second;
            }
        }
        if (where_ == Where::reads && path.find(marker_) != std::string::npos) {
            block(path);
        }
        const ssize_t got = ::pread(fd, into, count, offset);
        std::lock_guard guard(lock_);
        ++calls_[path].reads;
        calls_[path].bytes += got > 0 ? static_cast<std::uint64_t>(got) : 0;
        return got;
    }
    int close(int fd) override {
        {
            std::lock_guard guard(lock_);
            paths_.erase(fd);
        }
        return ::close(fd);
    }

    // Until told otherwise, the marked files answer; from then on they hang as asked.
    void answerForNow() {
        std::lock_guard guard(lock_);
        hangs_ = false;
    }
    void hangFromNow() {
        std::lock_guard guard(lock_);
        hangs_ = true;
    }

    // The openings and reads of the files whose paths contain `part`, and the bytes they read.
    struct Calls {
        std::size_t opens = 0;
        std::size_t reads = 0;
        std::uint64_t bytes = 0;
        bool operator==(const Calls&) const = default;
    };
    Calls callsOn(const std::string& part) const {
        Calls sum;
        std::lock_guard guard(lock_);
        for (const auto& [path, calls] : calls_) {
            if (path.find(part) != std::string::npos) {
                sum.opens += calls.opens;
                sum.reads += calls.reads;
                sum.bytes += calls.bytes;
            }
        }
        return sum;
    }

    // Every blocked call answers, and so do later ones.
    void release() {
        {
            std::lock_guard guard(lock_);
            released_ = true;
        }
        wake_.notify_all();
    }
    // How many calls block now.
    std::size_t blocked() const {
        std::lock_guard guard(lock_);
        return blocked_;
    }
    // How many calls have blocked so far.
    std::size_t blockedEver() const {
        std::lock_guard guard(lock_);
        return blockedPaths_.size();
    }
    // The path of every call that blocked so far, in order.
    std::vector<std::string> blockedPaths() const {
        std::lock_guard guard(lock_);
        return blockedPaths_;
    }

private:
    void block(const std::string& path) {
        std::unique_lock guard(lock_);
        if (released_ || !hangs_) {
            return;
        }
        ++blocked_;
        blockedPaths_.push_back(path);
        wake_.wait(guard, [this] { return released_; });
        --blocked_;
    }

    const std::string marker_;
    const Where where_;
    const ItemFile::Limits before_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::map<int, std::string> paths_; // of every file open
    std::map<std::string, Calls> calls_;
    bool hangs_ = true;
    std::size_t blocked_ = 0;
    std::vector<std::string> blockedPaths_;
    bool released_ = false;
};

} // namespace ondaro::testing
