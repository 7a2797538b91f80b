#pragma once

#include "core/media/MPEGTS.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondaro::testing {

// The PCR of one transport stream packet, in seconds; none when it carries none.
inline std::optional<double> packetPCR(const std::uint8_t* p) {
    if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & mpegts::AF_PCR) == 0) {
        return std::nullopt;
    }
    const std::uint64_t base = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) |
                               (std::uint64_t{p[8]} << 9) | (std::uint64_t{p[9]} << 1) | (p[10] >> 7);
    return static_cast<double>(base) / 90000.0;
}

// What a client reads of a tune: the answer's status, the body's bytes, and when each part arrived.
struct TimedCapture {
    int status = 0;   // 0: no answer came
    std::string head; // the answer's status line and headers
    std::vector<std::uint8_t> body;
    std::vector<std::pair<double, std::size_t>> arrivals; // seconds since the request, body bytes by then
    // Seconds of the stream's own clock that the body covers: the sum of the steps from one PCR
    // to the next, where a step back (a source that starts over) or one of more than a second
    // (a jump) counts nothing; the caller's own reading judges those.
    double pcrSpan = 0;
    std::optional<double> lastPCR;
    // Seconds from the request to the first body bytes; none when none came.
    std::optional<double> firstBytes() const {
        return arrivals.empty() ? std::nullopt : std::optional(arrivals.front().first);
    }
};

// One tune held open over a plain socket, its body read (the chunks taken apart) on the stream's
// own clock: a busy machine makes a read take longer, never hold less.
class TuneReader {
public:
    // Connects, and sends the request for `path` when one is given.
    explicit TuneReader(std::uint16_t port, const std::string& path = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!path.empty()) {
            request(path);
        }
    }
    ~TuneReader() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    TuneReader(const TuneReader&) = delete;
    TuneReader& operator=(const TuneReader&) = delete;

    // Sends the request for `path` on the connection made; arrivals count from now.
    void request(const std::string& path) {
        start_ = std::chrono::steady_clock::now();
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (fd_ >= 0 && ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size())) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Reads until the body's PCRs span `seconds`, the server ends the answer, or `limit` (from now)
    // passes; true when the span was reached.
    bool readUntil(double seconds, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::array<char, 65536> buffer{};
        while (fd_ >= 0 && capture_.pcrSpan < seconds) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (got <= 0) {
                ::close(fd_);
                fd_ = -1;
                break;
            }
            absorb(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
        return capture_.pcrSpan >= seconds;
    }

    const TimedCapture& capture() const { return capture_; }
    TimedCapture take() { return std::move(capture_); }

private:
    void absorb(std::string_view bytes) {
        pending_.append(bytes);
        if (!inBody_) {
            const auto end = pending_.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            if (pending_.compare(0, 9, "HTTP/1.1 ") == 0 &&
                std::isdigit(static_cast<unsigned char>(pending_[9]))) {
                capture_.status = std::stoi(pending_.substr(9, 3));
            }
            capture_.head = pending_.substr(0, end);
            std::string head = capture_.head;
            for (auto& c : head) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            chunked_ = head.find("transfer-encoding: chunked") != std::string::npos;
            pending_.erase(0, end + 4);
            inBody_ = true;
        }
        auto& body = capture_.body;
        if (!chunked_) {
            body.insert(body.end(), pending_.begin(), pending_.end());
            pending_.clear();
        }
        while (chunked_) {
            if (chunkLeft_ > 0) {
                const std::size_t part = std::min(chunkLeft_, pending_.size());
                body.insert(body.end(), pending_.begin(), pending_.begin() + static_cast<long>(part));
                pending_.erase(0, part);
                chunkLeft_ -= part;
                if (chunkLeft_ > 0) {
                    break;
                }
                continue;
            }
            const auto line = pending_.find("\r\n");
            if (line == std::string::npos) {
                break;
            }
            if (line == 0) {
                pending_.erase(0, 2); // the line break after a chunk
                continue;
            }
            chunkLeft_ = std::stoul(pending_.substr(0, line), nullptr, 16);
            pending_.erase(0, line + 2);
            if (chunkLeft_ == 0) {
                break;
            }
        }
        if (body.size() > (capture_.arrivals.empty() ? 0 : capture_.arrivals.back().second)) {
            capture_.arrivals.emplace_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(),
                body.size());
        }
        for (; scanned_ + mpegts::TS_PACKET_SIZE <= body.size(); scanned_ += mpegts::TS_PACKET_SIZE) {
            if (body[scanned_] != mpegts::TS_SYNC_BYTE) {
                // The caller's own reading reports it; nothing after it is read.
                ::close(fd_);
                fd_ = -1;
                return;
            }
            if (const auto pcr = packetPCR(&body[scanned_])) {
                const double step = capture_.lastPCR ? *pcr - *capture_.lastPCR : 0;
                capture_.pcrSpan += step > 0 && step <= 1 ? step : 0;
                capture_.lastPCR = pcr;
            }
        }
    }

    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    int fd_ = -1;
    TimedCapture capture_;
    std::string pending_; // raw bytes not yet taken apart
    bool inBody_ = false;
    bool chunked_ = false;
    std::size_t chunkLeft_ = 0;
    std::size_t scanned_ = 0; // body bytes whose packets were looked at for PCRs
};

// The wall-clock bound of a read of `seconds` of a stream: a stream that keeps going reaches its
// span long before, even at a fraction of real time on a loaded machine.
inline std::chrono::milliseconds captureLimit(double seconds) {
    return std::chrono::milliseconds(60'000 + static_cast<long>(4'000 * seconds));
}

// Tunes `path` and reads its body until its PCRs span `seconds` of the stream's own clock, the
// server ends it, or `limit` of wall-clock time passes.
inline TimedCapture captureTune(std::uint16_t port, const std::string& path, double seconds,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    TuneReader reader(port, path);
    reader.readUntil(seconds, limit.value_or(captureLimit(seconds)));
    return reader.take();
}

} // namespace ondaro::testing
