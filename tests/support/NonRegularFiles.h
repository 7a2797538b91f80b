#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace ondaro::testing {

// What may stand under a media file's name without being a file: a FIFO (whose opening, made as
// a file's is, waits for a writer without end), a listening socket, and a link to /dev/zero (a
// device that reads without end). Each is named "<kind><extension>" in `folder`.
class NonRegularFiles {
public:
    struct Entry {
        std::string kind;
        std::filesystem::path path;
    };

    NonRegularFiles(const std::filesystem::path& folder, const std::string& extension)
        : fifo_(folder / ("fifo" + extension)) {
        if (::mkfifo(fifo_.c_str(), 0644) == 0) {
            entries_.push_back({"FIFO", fifo_});
        }
        const auto socketPath = folder / ("socket" + extension);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket_ >= 0 && socketPath.string().size() < sizeof address.sun_path) {
            std::strcpy(address.sun_path, socketPath.c_str());
            if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(socket_, 1) == 0) {
                entries_.push_back({"socket", socketPath});
            }
        }
        const auto zero = folder / ("zero" + extension);
        std::error_code error;
        std::filesystem::create_symlink("/dev/zero", zero, error);
        if (!error) {
            entries_.push_back({"link to /dev/zero", zero});
        }
    }
    ~NonRegularFiles() {
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }
    NonRegularFiles(const NonRegularFiles&) = delete;
    NonRegularFiles& operator=(const NonRegularFiles&) = delete;

    // All three, or fewer where one could not be made (the test then says so).
    const std::vector<Entry>& entries() const { return entries_; }
    static constexpr std::size_t kinds = 3;

    // Frees whatever waits in an opening of the FIFO: a writer comes and goes, and its reads then
    // find the end.
    void releaseFIFO() const {
        const int writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) {
            ::close(writer);
        }
    }

    // Runs `call` on a thread of its own: true when it returned within `limit`. Otherwise the
    // FIFO is released until the call returns, so that a regression fails the test rather than
    // hangs it, and false.
    bool returnsWithin(std::chrono::milliseconds limit, const std::function<void()>& call) const {
        std::promise<void> returned;
        auto done = returned.get_future();
        std::thread worker([&] {
            call();
            returned.set_value();
        });
        const bool prompt = done.wait_for(limit) == std::future_status::ready;
        while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
            releaseFIFO();
        }
        worker.join();
        return prompt;
    }

private:
    std::filesystem::path fifo_;
    int socket_ = -1;
    std::vector<Entry> entries_;
};

} // namespace ondaro::testing
