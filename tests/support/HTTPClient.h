#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace ondaro::testing {

struct HTTPResult {
    // 0 when no whole answer came: none within the limit, or one cut before its end.
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;                           // de-chunked
};

namespace detail {

// A chunked body taken apart: the joined chunks, and whether its last (empty) chunk came.
inline std::pair<std::string, bool> dechunk(const std::string& body) {
    std::string joined;
    std::size_t pos = 0;
    while (pos < body.size()) {
        const auto eol = body.find("\r\n", pos);
        if (eol == std::string::npos) {
            break;
        }
        std::size_t size = 0;
        std::size_t digits = pos;
        for (; digits < eol && std::isxdigit(static_cast<unsigned char>(body[digits])); ++digits) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(body[digits])));
            size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (digits == pos) {
            break; // no chunk size
        }
        if (size == 0) {
            return {std::move(joined), body.compare(eol, 4, "\r\n\r\n") == 0};
        }
        joined.append(body, eol + 2, std::min(size, body.size() - eol - 2));
        pos = eol + 2 + size + 2;
    }
    return {std::move(joined), false};
}

} // namespace detail

// A socket connected to `port` on 127.0.0.1; -1 when it cannot connect. A connection the
// server's backlog cannot take fails after a while instead of hanging. `receiveBuffer` and
// `segmentSize`, when given, are set before connecting: a client that takes in little at a time,
// or the segments of a real network (on the loopback the server's socket would otherwise hold
// megabytes for a client that reads nothing).
inline int connectedSocket(std::uint16_t port, int receiveBuffer = 0, int segmentSize = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (segmentSize > 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segmentSize, sizeof segmentSize);
    }
    const timeval limit{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A deliberately plain HTTP/1.1 client for 127.0.0.1: one request per connection ("Connection:
// close"), reading until the answer is whole (its Content-Length, its last chunk, or the server's
// close where it has neither), `limit` passes, or `maxBody` bytes (still chunked) have come after the
// headers; then it hangs up. An answer that is not whole by the limit, or that the server cuts off,
// has status 0; one that stops at `maxBody` keeps its status (the start of a stream). Returns none
// when it cannot connect.
inline std::optional<HTTPResult> httpRequest(std::uint16_t port, const std::string& method,
                                             const std::string& target,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10),
                                             std::size_t maxBody = 64 * 1024 * 1024) {
    const int fd = connectedSocket(port);
    if (fd < 0) {
        return std::nullopt;
    }
    const std::string request =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        close(fd);
        return std::nullopt;
    }

    HTTPResult result;
    std::string raw;
    std::size_t headerEnd = std::string::npos;
    std::optional<std::size_t> contentLength;
    bool chunked = false;
    bool whole = false;
    bool prefix = false; // stopped at maxBody
    const auto parseHead = [&] {
        if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || raw.size() < 12 ||
            !std::isdigit(static_cast<unsigned char>(raw[9]))) {
            return;
        }
        result.status = std::stoi(raw.substr(9, 3));
        std::size_t line = raw.find("\r\n") + 2;
        while (line < headerEnd) {
            const auto next = raw.find("\r\n", line);
            const auto colon = raw.find(':', line);
            if (colon != std::string::npos && colon < next) {
                std::string name = raw.substr(line, colon - line);
                for (auto& c : name) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                std::string value = raw.substr(colon + 1, next - colon - 1);
                value.erase(0, value.find_first_not_of(' '));
                result.headers[name] = value;
            }
            line = next + 2;
        }
        chunked = result.headers["transfer-encoding"] == "chunked";
        const auto length = result.headers.find("content-length");
        if (!chunked && length != result.headers.end() && !length->second.empty() &&
            length->second.find_first_not_of("0123456789") == std::string::npos) {
            contentLength = std::stoull(length->second);
        }
        // Answers that carry no body whatever their headers say.
        if (method == "HEAD" || result.status == 204 || result.status == 304 || result.status / 100 == 1) {
            contentLength = 0;
        }
    };
    const auto bodyIsWhole = [&] {
        const std::size_t bodySize = raw.size() - headerEnd - 4;
        if (contentLength) {
            return bodySize >= *contentLength;
        }
        return chunked && raw.size() >= headerEnd + 9 && raw.ends_with("0\r\n\r\n") &&
               detail::dechunk(raw.substr(headerEnd + 4)).second;
    };

    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
        if (headerEnd == std::string::npos && (headerEnd = raw.find("\r\n\r\n")) != std::string::npos) {
            parseHead();
        }
        if (headerEnd != std::string::npos) {
            if (bodyIsWhole()) {
                whole = true;
                break;
            }
            if (raw.size() - headerEnd - 4 >= maxBody) {
                prefix = true;
                break;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break; // the limit passed
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            // The server closed: whole only where nothing else tells the body's end.
            whole = headerEnd != std::string::npos && !contentLength && !chunked;
            break;
        }
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);

    if (headerEnd == std::string::npos) {
        return HTTPResult{};
    }
    std::string body = raw.substr(headerEnd + 4);
    if (chunked) {
        body = detail::dechunk(body).first;
    } else if (contentLength && body.size() > *contentLength) {
        body.resize(*contentLength);
    }
    result.body = std::move(body);
    if (!whole && !prefix) {
        result.status = 0;
    }
    return result;
}

// One request and the start of its answer: when the request had gone out, and how long the
// answer's first line then took. The client's own part (connecting) has a generous deadline of
// its own; the wait for the answer is the server's part.
struct Exchange {
    int status = 0;
    std::string head;
    std::chrono::system_clock::time_point sentAt;
    std::chrono::milliseconds answerTime{-1};
};

inline Exchange exchange(std::uint16_t port, const std::string& target,
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
    Exchange result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        fd = connectedSocket(port);
    }
    if (fd < 0) {
        return result;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    result.sentAt = std::chrono::system_clock::now();
    const auto sent = std::chrono::steady_clock::now();
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        std::string raw;
        char buffer[4096];
        while (raw.find("\r\n\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            if (raw.empty()) {
                result.answerTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - sent);
            }
            raw.append(buffer, static_cast<std::size_t>(n));
        }
        if (raw.size() >= 12 && raw.compare(0, 9, "HTTP/1.1 ") == 0) {
            result.status = std::stoi(raw.substr(9, 3));
            result.head = raw.substr(0, raw.find("\r\n\r\n"));
        }
    }
    close(fd);
    return result;
}

// A TCP port that no other test holds, for a server a test starts itself. It lies below the
// kernel's range for port 0 and outgoing connections, so that a listener on port 0 or a client of
// another test cannot take it before the server binds it, and a lock on a file keeps it this
// process's until it ends, so that tests running side by side never share one.
inline std::uint16_t freeTCPPort() {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    int ephemeralLow = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
        range >> ephemeralLow;
    }
    const int high = std::clamp(ephemeralLow, 2048, 65536);
    const int low = std::max(1024, high - 16384);
    const auto locks = std::filesystem::temp_directory_path() / "ondaro-test-ports";
    std::error_code ignored;
    if (std::filesystem::create_directory(locks, ignored)) {
        std::filesystem::permissions(locks, std::filesystem::perms::all | std::filesystem::perms::sticky_bit,
                                     ignored);
    }
    std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    const int start = std::uniform_int_distribution<int>(low, high - 1)(random);
    for (int i = 0; i < high - low; ++i) {
        const auto port = static_cast<std::uint16_t>(low + (start - low + i) % (high - low));
        // Read-only, so that a lock file another user made still locks.
        const int held = open((locks / std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (held >= 0 && flock(held, LOCK_EX | LOCK_NB) != 0) {
            close(held); // another test's
            continue;
        }
        // Not bound by anything else on the machine either (nor lingering after a closed one).
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        const bool unbound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
        if (unbound) {
            return port; // the lock's descriptor stays open until the process ends
        }
        if (held >= 0) {
            close(held);
        }
    }
    throw std::runtime_error("no TCP port is free below the ephemeral range");
}

} // namespace ondaro::testing
