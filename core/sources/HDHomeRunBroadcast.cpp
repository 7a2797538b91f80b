// The UDP half of tuner discovery. The request is one discover packet (type 2) asking for any tuner
// (tag 0x01, device type 00000001) with any id (tag 0x02, FFFFFFFF), sent to every target twice;
// an answer is a discover reply (type 3) with the device id (tag 0x02, 4 bytes big-endian) and
// usually the device's base URL (tag 0x2A, UTF-8). The packet layout is in core/common/HDHRPacket.h.

#include "core/common/FileDescriptor.h"
#include "core/common/Log.h"
#include "core/sources/HDHomeRunSource.h"
#include "core/sources/HDHomeRunSourceInternal.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>

namespace ondaro::HDHomeRunSource {

namespace {

constexpr std::uint32_t deviceTypeTuner = 0x00000001;
constexpr std::uint32_t anyDeviceID = 0xFFFFFFFF;
// A longer datagram is cut to this size by recvfrom.
constexpr std::size_t receiveBufferSize = 2048;
constexpr std::string_view limitedBroadcast = "255.255.255.255";

// Frees the whole linked list, so it must be given the head that getifaddrs returned.
struct InterfaceListDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The targets as given; the limited broadcast brings in every interface's own broadcast address,
// since some networks drop 255.255.255.255.
std::set<std::string> discoveryTargets(const Options& options) {
    // A set, so that an address both configured and found on an interface gets one packet per
    // round.
    std::set<std::string> targets(options.discoveryTargets.begin(), options.discoveryTargets.end());
    // Without the limited broadcast among them, the configured targets are used alone and the
    // interfaces are not looked at.
    if (!targets.contains(std::string(limitedBroadcast))) {
        return targets;
    }
    ifaddrs* raw = nullptr;
    // When the interfaces cannot be listed, the configured targets still serve, the limited
    // broadcast among them.
    if (getifaddrs(&raw) != 0) {
        return targets;
    }
    const std::unique_ptr<ifaddrs, InterfaceListDeleter> list(raw);
    for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        // An interface without an address has a null ifa_addr, so that is tested before the
        // family. The broadcast field shares its storage with the peer address of point-to-point
        // links and means a broadcast address only when IFF_BROADCAST is set.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || (flags & IFF_UP) == 0 ||
            (flags & IFF_BROADCAST) == 0 || (flags & IFF_LOOPBACK) != 0 || entry->ifa_broadaddr == nullptr) {
            continue;
        }
        const auto& broadcast = *reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr);
        std::array<char, INET_ADDRSTRLEN> text{};
        if (broadcast.sin_addr.s_addr != 0 &&
            inet_ntop(AF_INET, &broadcast.sin_addr, text.data(), text.size()) != nullptr) {
            targets.insert(text.data());
        }
    }
    return targets;
}

// Send errors are ignored: one unreachable target must not keep the request from the others.
void sendToAll(int fd, std::span<const std::uint8_t> request, const std::vector<sockaddr_in>& targets) {
    for (const auto& target : targets) {
        ::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                 sizeof target);
    }
}

} // namespace

std::vector<std::uint8_t> discoverRequest() {
    HDHRPacket packet;
    packet.type = HDHRPacket::PacketType::discoverRequest;
    packet.tlvs = {HDHRPacket::TLV::uint32(HDHRPacket::Tag::deviceType, deviceTypeTuner),
                   HDHRPacket::TLV::uint32(HDHRPacket::Tag::deviceID, anyDeviceID)};
    return packet.encoded();
}

std::optional<DiscoveredAddress> addressFromReply(std::span<const std::uint8_t> datagram,
                                                  std::string_view sender) {
    const auto packet = HDHRPacket::decode(datagram);
    // Other packet types, such as another client's discover request, are dropped.
    if (!packet || packet->type != HDHRPacket::PacketType::discoverReply) {
        return std::nullopt;
    }
    const auto idField = packet->firstValue(HDHRPacket::Tag::deviceID);
    // The id is what tells two answers from the same tuner apart, so a reply whose id is missing
    // or unreadable is of no use.
    const auto id = idField ? idField->uint32Value() : std::nullopt;
    if (!id) {
        return std::nullopt;
    }
    // A reply can only aim the probe at the host it came from.
    const std::string senderBase = "http://" + std::string(sender);
    // Stays in force when the reply names no base URL or one that is not http or https.
    std::string base = senderBase;
    if (const auto field = packet->firstValue(HDHRPacket::Tag::baseURL)) {
        if (const auto text = field->textValue(); text && URLText::isHTTP(*text)) {
            // A base URL on the sender's own host is kept as written. One on another host keeps
            // its scheme, port and path but gets the sender's host, so other:5004 from sender S
            // becomes S:5004; if it cannot be rewritten, the plain sender address is used.
            base =
                sameHost(*text, senderBase) ? *text : movedOnto(*text, senderBase, true).value_or(senderBase);
        }
    }
    return DiscoveredAddress{std::move(base), *id};
}

// Sends the request at once and again after resendAfter, and gathers replies until discoveryWindow
// is over. The full window is used even when tuners have answered, since the number to expect is
// unknown; cancelling ends it early with what was found so far. Without a socket the result is
// empty, not an error.
std::vector<DiscoveredAddress> broadcastDiscover(const Options& options,
                                                 const std::shared_ptr<URLCancellation>& cancellation) {
    std::vector<DiscoveredAddress> results;
    const FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
        logger(logCategory::sources)->info("HDHomeRun discovery: no UDP socket ({})", errno);
        return results;
    }
    // Sending to a broadcast address is refused by the system unless this option is set on the
    // socket.
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

    std::vector<sockaddr_in> targets;
    for (const auto& text : discoveryTargets(options)) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(options.discoveryPort);
        // Addresses only: a target is never looked up by name.
        if (inet_pton(AF_INET, text.c_str(), &target.sin_addr) == 1) {
            // A target that is not a dotted IPv4 address is left out without a message.
            targets.push_back(target);
        }
    }
    const auto request = discoverRequest();
    sendToAll(socket.get(), request, targets);

    using Clock = std::chrono::steady_clock;
    // The steady clock keeps the window's length independent of changes to the system time.
    const auto start = Clock::now();
    const auto deadline = start + options.discoveryWindow;
    const auto resendAt = start + options.resendAfter;
    bool resent = false;
    // The ids seen so far, including those of tuners beyond maxProbes.
    std::set<std::uint32_t> taken;
    std::array<std::uint8_t, receiveBufferSize> buffer{};
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        if (cancellation && cancellation->isCancelled()) {
            break;
        }
        // UDP loses packets silently, so a second round reaches tuners that missed the first.
        // Those that answer both are filtered by taken.
        if (!resent && now >= resendAt) {
            sendToAll(socket.get(), request, targets);
            resent = true;
        }
        // The wait is the shortest of three: receiveTimeout, which bounds how late a cancellation
        // is noticed, the rest of the window, and the time to the resend. With a receiveTimeout of
        // 250 ms and 100 ms to the resend it is 100 ms.
        auto wait = std::min<Clock::duration>(options.receiveTimeout, deadline - now);
        if (!resent) {
            wait = std::min<Clock::duration>(wait, resendAt - now);
        }
        pollfd ready{socket.get(), POLLIN, 0};
        // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop
        // spin until the time had passed.
        const auto waitMillis = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        // A timeout and an interrupted or failed poll are treated alike: the next round checks the
        // window and the cancellation again.
        if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, waitMillis))) <= 0 ||
            (ready.revents & POLLIN) == 0) {
            continue;
        }
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        // MSG_DONTWAIT is needed although poll reported data: the system may still discard the
        // datagram, for instance for a bad checksum, and a blocking read would then outlast the
        // window.
        const ssize_t got = ::recvfrom(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&sender), &senderLength);
        std::array<char, INET_ADDRSTRLEN> senderText{};
        if (got < 0 || sender.sin_family != AF_INET ||
            inet_ntop(AF_INET, &sender.sin_addr, senderText.data(), senderText.size()) == nullptr) {
            continue;
        }
        auto reply =
            addressFromReply(std::span(buffer.data(), static_cast<std::size_t>(got)), senderText.data());
        // The id is recorded only for a usable reply, so a broken one does not shut out a later
        // good one. The first usable reply of a device wins.
        if (!reply || !taken.insert(reply->deviceID).second) {
            continue;
        }
        if (results.size() >= options.maxProbes) {
            // Logs the overflow once. With maxProbes 3, the fourth device brings taken to 4 and is
            // logged; a fifth brings it to 5 and is dropped silently.
            if (results.size() == options.maxProbes && taken.size() == options.maxProbes + 1) {
                logger(logCategory::sources)
                    ->info("HDHomeRun discovery: more than {} tuners answered; the "
                           "rest are left out",
                           options.maxProbes);
            }
            continue;
        }
        results.push_back(std::move(*reply));
    }
    return results;
}

} // namespace ondaro::HDHomeRunSource
