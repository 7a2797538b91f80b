#pragma once

#include "core/common/FileDescriptor.h"
#include "core/common/HDHRPacket.h"
#include "tests/support/FixtureHTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ondaro::testing {

// A network tuner on 127.0.0.1 as the tuner client sees it: "/discover.json" and "/lineup.json"
// served from what the test sets, tuner status only where a test serves it.
class FakeHDHomeRun {
public:
    explicit FakeHDHomeRun(const std::string& deviceID) {
        discover = {{"FriendlyName", "Den Tuner"},
                    {"ModelNumber", "HDHR5-4K"},
                    {"FirmwareVersion", "20240101"},
                    {"DeviceID", deviceID},
                    {"TunerCount", 4},
                    {"BaseURL", base()},
                    {"LineupURL", server.url("/lineup.json")}};
        publish();
    }

    std::string base() const { return server.url(""); }

    // Serves `discover` as it now stands.
    void publish() { server.serve("/discover.json", discover.dump(), "application/json"); }
    void serveLineup(const nlohmann::json& entries, int status = 200) {
        server.serve("/lineup.json", entries.dump(), "application/json", status);
    }

    nlohmann::json discover;
    FixtureHTTPServer server;
};

inline nlohmann::json lineupEntry(const std::string& number, const std::string& name,
                                  const std::string& url) {
    return {{"GuideNumber", number}, {"GuideName", name}, {"URL", url}};
}

// A discover reply as a tuner sends it.
inline std::vector<std::uint8_t> discoverReply(std::optional<std::uint32_t> deviceID,
                                               std::optional<std::string> baseURL) {
    HDHRPacket packet;
    packet.type = HDHRPacket::PacketType::discoverReply;
    packet.tlvs.push_back(HDHRPacket::TLV::uint32(HDHRPacket::Tag::deviceType, 1));
    if (deviceID) {
        packet.tlvs.push_back(HDHRPacket::TLV::uint32(HDHRPacket::Tag::deviceID, *deviceID));
    }
    if (baseURL) {
        packet.tlvs.push_back(HDHRPacket::TLV::text(HDHRPacket::Tag::baseURL, *baseURL));
    }
    return packet.encoded();
}

// Answers every datagram sent to it (on 127.0.0.1, a kernel-chosen port) with the given replies, in
// order, and keeps the datagrams it got.
class UDPResponder {
public:
    explicit UDPResponder(std::vector<std::vector<std::uint8_t>> replies)
        : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
        , replies_(std::move(replies)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!socket_.valid() ||
            ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("UDPResponder: cannot bind 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~UDPResponder() {
        stop_ = true;
        thread_.join();
    }
    UDPResponder(const UDPResponder&) = delete;
    UDPResponder& operator=(const UDPResponder&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<std::vector<std::uint8_t>> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    void run() {
        std::vector<std::uint8_t> buffer(4096);
        while (!stop_) {
            pollfd ready{socket_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) {
                continue;
            }
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            const ssize_t got = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                           reinterpret_cast<sockaddr*>(&sender), &length);
            if (got < 0) {
                continue;
            }
            {
                std::lock_guard guard(lock_);
                requests_.emplace_back(buffer.begin(), buffer.begin() + got);
            }
            for (const auto& reply : replies_) {
                ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                         length);
            }
        }
    }

    FileDescriptor socket_;
    std::vector<std::vector<std::uint8_t>> replies_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::vector<std::uint8_t>> requests_;
    std::thread thread_;
};

} // namespace ondaro::testing
