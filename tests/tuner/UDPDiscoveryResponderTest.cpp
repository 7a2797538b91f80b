/*
 * Runs the discovery responder against real UDP sockets on 127.0.0.1. A client socket sends a
 * request, the responder's reader thread asks the provider for the device information and answers,
 * and a log gathers the statuses reported from both threads. Tests wait for a datagram or a number
 * of statuses under a deadline instead of sleeping. The responder's callback points into the
 * fixture's log, so each responder lives inside a test body and is gone before the log is
 * destroyed.
 */
#include "core/tuner/UDPDiscoveryResponder.h"

#include "core/common/HDHRPacket.h"
#include "tests/support/ChildProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = UDPDiscoveryResponder::Status;
using DeviceInfo = DiscoveryProtocolHandler::DeviceInfo;
using namespace std::chrono_literals;

// Only an upper limit: waiting ends as soon as the datagram or status arrives, so the full time is
// spent only when something is missing.
constexpr auto replyDeadline = 5s;

// The id must stay in step with the text expected from hdhomerun_config below, and the default of
// 4 tuners with the tests that compare a reply's count with 4.
DeviceInfo deviceInfo(std::uint8_t tunerCount = 4) {
    return {0x12345674, tunerCount, "http://127.0.0.1:5004", "http://127.0.0.1:5004/lineup.json"};
}

const Bytes standardRequest = HDHRPacket{HDHRPacket::PacketType::discoverRequest,
                                         {HDHRPacket::TLV::uint32(HDHRPacket::Tag::deviceType, 1),
                                          HDHRPacket::TLV::uint32(HDHRPacket::Tag::deviceID, 0xFFFFFFFF)}}
                                  .encoded();

// A plain UDP socket on 127.0.0.1; `reuse` false makes its port exclusive.
class LoopbackSocket {
public:
    // Port 0 lets the system pick a free port. A failed bind is kept in bound_ instead of thrown,
    // because some tests bind just to learn whether a port is free. SOCK_CLOEXEC keeps the
    // fixture's own client socket out of the program started by the inheritance test.
    explicit LoopbackSocket(std::uint16_t port = 0)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) {
            throw std::runtime_error("socket failed");
        }
        sockaddr_in address = loopback(port);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~LoopbackSocket() { ::close(fd_); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    bool bound() const { return bound_; }

    // Asks the socket itself, since with port 0 the number is known only after the bind; it comes
    // back in host byte order.
    std::uint16_t port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }

    void send(const Bytes& datagram, std::uint16_t port) const {
        sockaddr_in to = loopback(port);
        // A failed assertion here leaves only send(), not the test that called it. An empty
        // datagram is valid: sendto returns 0, which equals its size.
        ASSERT_EQ(
            ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagram.size()));
    }

    // The next datagram, or nothing once `deadline` has passed.
    std::optional<Bytes> receive(std::chrono::milliseconds deadline) const {
        pollfd entry{fd_, POLLIN, 0};
        // Covers both a timeout, where poll returns 0, and an error, where it returns -1.
        if (::poll(&entry, 1, static_cast<int>(deadline.count())) != 1) {
            return std::nullopt;
        }
        // Larger than any UDP payload over IPv4, so a reply is never cut off. The resize below
        // brings it to the length received; an empty datagram gives empty bytes, not an empty
        // optional.
        Bytes buffer(65536);
        const ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (size < 0) {
            return std::nullopt;
        }
        buffer.resize(static_cast<std::size_t>(size));
        return buffer;
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    int fd_;
    bool bound_ = false;
};

// Statuses arrive from the caller's thread and the reader thread.
class StatusLog {
public:
    // The function points to this log, so the log has to outlive the responder that was given it.
    UDPDiscoveryResponder::StatusHandler handler() {
        return [this](const Status& status) {
            std::lock_guard lock(mutex_);
            statuses_.push_back(status);
            changed_.notify_all();
        };
    }

    // Returns whatever is there once the deadline has passed, even if that is fewer than count;
    // the caller's comparison then fails and prints the list. More than count may come back as
    // well.
    std::vector<Status> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, replyDeadline, [&] { return statuses_.size() >= count; });
        return statuses_;
    }

    // Does not wait, so it suits the statuses that start(), stop() and the destructor report
    // before they return.
    std::vector<Status> all() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Status> statuses_;
};

// Empty for a missing reply, bytes that do not decode, another packet type, or a count that is not
// exactly one byte long. Comparing the result with a number therefore checks all of these at once.
std::optional<std::uint8_t> tunerCountOf(const std::optional<Bytes>& reply) {
    if (!reply) {
        return std::nullopt;
    }
    auto packet = HDHRPacket::decode(*reply);
    if (!packet || packet->type != HDHRPacket::PacketType::discoverReply) {
        return std::nullopt;
    }
    auto count = packet->firstValue(HDHRPacket::Tag::tunerCount);
    if (!count || count->value.size() != 1) {
        return std::nullopt;
    }
    return count->value[0];
}

class UDPDiscoveryResponderTest : public ::testing::Test {
protected:
    std::unique_ptr<UDPDiscoveryResponder> makeResponder(UDPDiscoveryResponder::DeviceInfoProvider provider,
                                                         std::uint16_t port = 0) {
        return std::make_unique<UDPDiscoveryResponder>(port, std::move(provider), log.handler(), "127.0.0.1");
    }

    StatusLog log;
    LoopbackSocket client;
};

TEST_F(UDPDiscoveryResponderTest, RepliesWithTheDeviceInformationOfThatMoment) {
    // Atomic because the provider reads it on the reader thread while the test changes it.
    std::atomic<int> tuners = 2;
    auto responder = makeResponder([&] { return deviceInfo(static_cast<std::uint8_t>(tuners.load())); });
    ASSERT_TRUE(responder->start());
    const std::uint16_t port = responder->localPort().value();

    client.send(standardRequest, port);
    const auto first = client.receive(replyDeadline);
    ASSERT_TRUE(first);
    // Compares the whole datagram with the protocol handler's own encoding; the second reply only
    // needs its changed count checked.
    EXPECT_EQ(*first, DiscoveryProtocolHandler::reply(deviceInfo(2)));

    tuners = 6;
    client.send(standardRequest, port);
    EXPECT_EQ(tunerCountOf(client.receive(replyDeadline)), 6);

    // Each start() reports stopped before listening, which gives two entries ahead of the two
    // replies. The replies are logged on the reader thread, so the test has to wait for them.
    EXPECT_EQ(log.waitFor(4),
              (std::vector<Status>{Status::stopped(), Status::listening(), Status::replied("127.0.0.1"),
                                   Status::replied("127.0.0.1")}));
}

// Each datagram below asks the provider once (the empty one not at all), and the provider's answer
// carries the call number as tuner count: the one reply that arrives shows which datagram it
// answers, so no silence has to be waited out.
TEST_F(UDPDiscoveryResponderTest, StaysSilentForWhatIsNotARequestForIt) {
    std::atomic<int> calls = 0;
    auto responder = makeResponder([&]() -> std::optional<DeviceInfo> {
        const int call = ++calls;
        if (call == 1) {
            return std::nullopt;
        }
        return deviceInfo(static_cast<std::uint8_t>(call));
    });
    ASSERT_TRUE(responder->start());
    const std::uint16_t port = responder->localPort().value();

    // Valid, and answered if it were not cut to 2048 bytes by the receive.
    const Bytes oversized = HDHRPacket{2, {HDHRPacket::TLV{0x99, Bytes(3000, 0x42)}}}.encoded();
    // Well formed, but it asks for an id other than the 0x12345674 that deviceInfo() reports.
    const Bytes otherDevice =
        HDHRPacket{2, {HDHRPacket::TLV::uint32(HDHRPacket::Tag::deviceID, 0x1012345A)}}.encoded();

    client.send({}, port);
    client.send(standardRequest, port); // provider has nothing
    client.send({0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00, 0x00}, port);
    client.send(oversized, port);
    client.send(otherDevice, port);
    client.send(standardRequest, port);

    // The calls are 1 for the request left without an answer, 2 for the stray bytes, 3 for the
    // oversized packet, 4 for the other device and 5 for the last request. A reply to any of the
    // middle three would arrive first and show 2, 3 or 4.
    EXPECT_EQ(tunerCountOf(client.receive(replyDeadline)), 5);
    EXPECT_EQ(log.waitFor(3),
              (std::vector<Status>{Status::stopped(), Status::listening(), Status::replied("127.0.0.1")}));
}

TEST_F(UDPDiscoveryResponderTest, AReplyThatCannotBeEncodedIsReportedAndListeningGoesOn) {
    std::atomic<bool> huge = true;
    auto responder = makeResponder([&] {
        DeviceInfo info = deviceInfo();
        if (huge) {
            info.baseURL = "http://" + std::string(40000, 'a');
        }
        return info;
    });
    ASSERT_TRUE(responder->start());
    const std::uint16_t port = responder->localPort().value();

    client.send(standardRequest, port);
    // Waiting here also fixes the order: the first request has certainly been handled with the
    // long URL before huge is cleared.
    EXPECT_EQ(log.waitFor(3).back(), Status::replyFailed(EMSGSIZE));
    huge = false;
    client.send(standardRequest, port);
    EXPECT_EQ(tunerCountOf(client.receive(replyDeadline)), 4);
}

TEST_F(UDPDiscoveryResponderTest, StartingAgainWhileListeningReopensAndKeepsAnswering) {
    auto responder = makeResponder([] { return deviceInfo(); });
    ASSERT_TRUE(responder->start());
    ASSERT_TRUE(responder->start());
    // The second start() closes the first socket before opening its own, hence the second stopped.
    // The port may differ afterwards, so it is read again for the request.
    EXPECT_EQ(log.all(), (std::vector<Status>{Status::stopped(), Status::listening(), Status::stopped(),
                                              Status::listening()}));
    client.send(standardRequest, responder->localPort().value());
    EXPECT_EQ(tunerCountOf(client.receive(replyDeadline)), 4);
}

TEST_F(UDPDiscoveryResponderTest, StopReleasesThePortAndStartBindsItAgain) {
    std::uint16_t port = 0;
    {
        // Finds a free port number; leaving the block destroys the probe and frees the port for
        // the responder below.
        auto probe = makeResponder([] { return deviceInfo(); });
        ASSERT_TRUE(probe->start());
        port = probe->localPort().value();
    }
    auto responder = makeResponder([] { return deviceInfo(); }, port);
    // Repeated so that binding after a stop is tested as well as the first bind.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(responder->start()) << round;
        EXPECT_EQ(responder->localPort(), port);
        client.send(standardRequest, port);
        EXPECT_EQ(tunerCountOf(client.receive(replyDeadline)), 4) << round;

        responder->stop();
        EXPECT_EQ(responder->localPort(), std::nullopt);
        // The socket is really closed: an exclusive bind of the same port succeeds.
        EXPECT_TRUE(LoopbackSocket(port).bound()) << round;
    }
}

// A program this process starts, however it is started, does not hold the discovery socket: it
// would keep the port taken after discovery stopped.
TEST_F(UDPDiscoveryResponderTest, ItsSocketIsClosedInAProgramRunMeanwhile) {
    auto responder = makeResponder([] { return deviceInfo(); });
    ASSERT_TRUE(responder->start());
    EXPECT_EQ(testing::socketsInheritedByAProgram(), "");
}

TEST_F(UDPDiscoveryResponderTest, StopWithNothingRunningAndReleaseBothReportStopped) {
    auto responder = makeResponder([] { return deviceInfo(); });
    responder->stop();
    // One entry, not two: building a responder reports nothing, and stop() reports stopped even
    // though nothing ran. start() then adds stopped and listening, and the destructor the last
    // stopped.
    EXPECT_EQ(log.all(), std::vector<Status>{Status::stopped()});
    ASSERT_TRUE(responder->start());
    responder.reset();
    EXPECT_EQ(log.all(), (std::vector<Status>{Status::stopped(), Status::stopped(), Status::listening(),
                                              Status::stopped()}));
}

TEST_F(UDPDiscoveryResponderTest, APortHeldExclusivelyElsewhereFailsToBind) {
    // Sets no option for sharing its port, so a second bind to the same address and port fails
    // with EADDRINUSE.
    LoopbackSocket holder;
    ASSERT_TRUE(holder.bound());
    auto responder = makeResponder([] { return deviceInfo(); }, holder.port());
    EXPECT_FALSE(responder->start());
    EXPECT_EQ(responder->localPort(), std::nullopt);
    EXPECT_EQ(log.all(), (std::vector<Status>{Status::stopped(), Status::bindFailed(EADDRINUSE)}));
}

TEST_F(UDPDiscoveryResponderTest, AnAddressThatDoesNotReadFailsToBind) {
    // Built directly because makeResponder() fixes the address. The constructor accepts the bad
    // text; it is start() that reports it, as EINVAL.
    UDPDiscoveryResponder responder(
        0, [] { return deviceInfo(); }, log.handler(), "localhost:80");
    EXPECT_FALSE(responder.start());
    EXPECT_EQ(log.all(), (std::vector<Status>{Status::stopped(), Status::bindFailed(EINVAL)}));
}

// The real client: Debian's hdhomerun_config, aimed only at 127.0.0.1 and only at port 65001, which
// it always uses.
TEST_F(UDPDiscoveryResponderTest, HDHomeRunConfigFindsTheTuner) {
    const std::filesystem::path tool = "/usr/bin/hdhomerun_config";
    if (!std::filesystem::exists(tool)) {
        GTEST_SKIP() << "hdhomerun_config is not installed (Debian package hdhomerun-config)";
    }
    {
        // Tries the port in its own block, so that it is free again before the responder binds it.
        LoopbackSocket probe(HDHRPacket::discoveryUDPPort);
        if (!probe.bound()) {
            GTEST_SKIP() << "UDP port 65001 on 127.0.0.1 is in use by another program; hdhomerun_config only "
                            "talks to that port";
        }
    }
    auto responder = makeResponder([] { return deviceInfo(); }, HDHRPacket::discoveryUDPPort);
    ASSERT_TRUE(responder->start());

    // The timeout ends a tool that hangs, which would otherwise block the read loop below for
    // good. Its error output is merged in so that a failure message shows it.
    const std::string command = "timeout 20 " + tool.string() + " discover 127.0.0.1 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    std::array<char, 512> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) {
        output += chunk.data();
    }
    EXPECT_NE(output.find("hdhomerun device 12345674 found at 127.0.0.1"), std::string::npos) << output;
    const auto statuses = log.all();
    // Looks for one reply among the statuses instead of comparing the list, since the number of
    // requests is up to the tool.
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), Status::replied("127.0.0.1")), statuses.end());
}

} // namespace
} // namespace ondaro
