#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace ondaro::testing {

struct HTTPResult {
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;                           // de-chunked
};

// A socket connected to `port` on 127.0.0.1; -1 when it cannot connect. A connection the
// server's backlog cannot take fails after a while instead of hanging.
inline int connectedSocket(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
// close"), reading until the server closes, `limit` passes or `maxBody` bytes (still chunked) have
// come after the headers; then it hangs up. Returns none when it cannot connect.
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
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (std::size_t end = std::string::npos;;) {
        if (end == std::string::npos) {
            end = raw.find("\r\n\r\n");
        }
        if (end != std::string::npos && raw.size() - end - 4 >= maxBody) {
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);

    HTTPResult result;
    const auto headerEnd = raw.find("\r\n\r\n");
    if (headerEnd == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) {
        return result;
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
    std::string body = raw.substr(headerEnd + 4);
    if (result.headers["transfer-encoding"] == "chunked") {
        std::string joined;
        std::size_t pos = 0;
        while (pos < body.size()) {
            const auto eol = body.find("\r\n", pos);
            if (eol == std::string::npos) {
                break;
            }
            const std::size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
            if (size == 0 || eol + 2 + size > body.size()) {
                joined.append(body, eol + 2, std::min(size, body.size() - eol - 2));
                break;
            }
            joined.append(body, eol + 2, size);
            pos = eol + 2 + size + 2;
        }
        body = std::move(joined);
    }
    result.body = std::move(body);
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

// A TCP port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t freeTCPPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    close(fd);
    return ntohs(addr.sin_port);
}

} // namespace ondaro::testing
