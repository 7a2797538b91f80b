/*
 * Works out which IPv4 address the machine is reached at and keeps it until the kernel reports a
 * change. The call without arguments goes to one process-wide cache, whose probe drains a netlink
 * socket. When news came or nothing is kept, the cache's lookup lists the interfaces, reads the
 * route table's text and hands both to the overload that makes the choice from its arguments
 * alone. The socket is opened before the first lookup, so a change made while a lookup runs waits
 * there for a later probe.
 */
#include "core/tuner/NetworkInfo.h"

#include "core/common/FileDescriptor.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <memory>
#include <sstream>

namespace ondaro::NetworkInfo {

namespace {

constexpr std::string_view routeTablePath = "/proc/net/route";
constexpr std::uint32_t routeFlagUp = 0x0001; // RTF_UP
// The hyphen in "br-" matters: br-1a2b is left out, while a bridge named br0 still counts.
constexpr std::array<std::string_view, 4> virtualInterfacePrefixes = {"docker", "virbr", "veth", "br-"};

bool isVirtual(std::string_view name) {
    return std::any_of(virtualInterfacePrefixes.begin(), virtualInterfacePrefixes.end(),
                       [name](std::string_view prefix) { return name.starts_with(prefix); });
}

bool isUsable(const InterfaceAddress& entry) {
    return entry.ipv4 && entry.isUp && !entry.isLoopback && !isVirtual(entry.name);
}

// The whole text must be a number that fits T: in base 16 "0003" gives 3, while "3x", an empty
// text or nine significant digits for 32 bits give none.
template <typename T>
std::optional<T> parseNumber(std::string_view text, int base) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

struct DefaultRoute {
    std::string interface;
    std::uint32_t metric = 0;
};

// /proc/net/route: a header line, then one route a line, fields separated by white space:
// Iface Destination Gateway Flags RefCnt Use Metric Mask …, addresses and flags in hexadecimal.
// Lines that do not read are skipped.
std::vector<DefaultRoute> defaultRoutes(std::string_view routeTable) {
    std::vector<DefaultRoute> routes;
    std::istringstream lines{std::string(routeTable)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
        // Field 7, the mask, is the last one read below, so a line needs eight. The header line
        // gets past this check but falls out later, since "Destination" does not read as
        // hexadecimal to its end.
        if (field.size() < 8) {
            continue;
        }
        auto destination = parseNumber<std::uint32_t>(field[1], 16);
        auto flags = parseNumber<std::uint32_t>(field[3], 16);
        auto metric = parseNumber<std::uint32_t>(field[6], 10);
        auto mask = parseNumber<std::uint32_t>(field[7], 16);
        // Destination 0 with mask 0 matches every address, which makes the route a default one. An
        // optional without a value does not equal 0u, so an unreadable field fails here too; the
        // metric need only be present, as 0 is a valid one.
        if (destination == 0u && mask == 0u && flags && (*flags & routeFlagUp) && metric) {
            routes.push_back({field[0], *metric});
        }
    }
    // The lowest metric comes first, and routes of equal metric keep the table's order.
    std::stable_sort(routes.begin(), routes.end(),
                     [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
    return routes;
}

// None when the table cannot be read.
std::optional<std::string> readRouteTable() {
    return readWholeFile(std::string(routeTablePath).c_str());
}

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// Hears from the kernel (rtnetlink's multicast groups) of every change of links, IPv4 addresses
// and IPv4 routes. The news is queued on the socket before the call that made the change returns,
// so whoever asks after a change finds it.
class RouteChangeWatch {
public:
    RouteChangeWatch()
        : socket_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
        // Without the subscription the socket would stay silent and look like "no change", so it
        // is dropped, and takeChanges() then answers true each time.
        if (socket_.valid() &&
            ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            socket_.reset();
        }
    }

    // True when anything changed since the last call, or when that cannot be told.
    bool takeChanges() {
        if (!socket_.valid()) {
            return true;
        }
        // Only that news came matters, not what it says: each message is read cut short. A burst
        // larger than this many is taken for a change without reading on.
        constexpr int maxMessages = 256;
        std::array<char, 64> message{};
        bool changed = false;
        for (int i = 0; i < maxMessages; ++i) {
            // Each call takes one whole message off the queue, however little of it fits the
            // buffer.
            if (::recv(socket_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_TRUNC) >= 0) {
                changed = true;
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            // ENOBUFS: news was dropped.
            return errno == EAGAIN || errno == EWOULDBLOCK ? changed : true;
        }
        return true;
    }

private:
    FileDescriptor socket_;
};

} // namespace

PrimaryAddressCache::PrimaryAddressCache(ChangeProbe takeChanges, Lookup lookup)
    : takeChanges_(std::move(takeChanges))
    , lookup_(std::move(lookup)) {}

std::optional<std::string> PrimaryAddressCache::get() {
    std::uint64_t changes = 0;
    {
        std::lock_guard guard(lock_);
        // Asking uses the news up, so it happens under the lock together with the reset: otherwise
        // another thread could find no news and still be given the old address.
        if (takeChanges_()) {
            ++changes_;
            known_ = false;
        }
        if (known_) {
            return address_;
        }
        changes = changes_;
    }
    Answer answer = lookup_();
    std::lock_guard guard(lock_);
    // If the count was 3 when this lookup began and another thread's call has since made it 4, the
    // answer may predate that change: it is returned to this caller but not stored.
    if (answer.settled && changes == changes_) {
        address_ = answer.address;
        // Kept apart from the address, so that a settled "no address" is remembered too.
        known_ = true;
    }
    return answer.address;
}

std::optional<std::string> primaryIPv4(std::span<const InterfaceAddress> interfaces,
                                       std::string_view routeTable) {
    // With eth0 at metric 100 and wlan0 at 600, eth0 is tried first; if it is down or has no IPv4
    // address, wlan0 gets its turn.
    for (const DefaultRoute& route : defaultRoutes(routeTable)) {
        auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const InterfaceAddress& entry) {
            return entry.name == route.interface && isUsable(entry);
        });
        if (it != interfaces.end()) {
            return it->ipv4;
        }
    }
    auto it = std::find_if(interfaces.begin(), interfaces.end(), isUsable);
    if (it != interfaces.end()) {
        return it->ipv4;
    }
    return std::nullopt;
}

std::optional<std::vector<InterfaceAddress>> interfaceAddresses() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return std::nullopt;
    }
    std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);

    std::vector<InterfaceAddress> result;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // An interface may be listed without an address, so the pointer is tested before its
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            entry->ifa_name == nullptr) {
            continue;
        }
        std::array<char, NI_MAXHOST> host{};
        if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host.data(), host.size(), nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            continue;
        }
        result.push_back(InterfaceAddress{entry->ifa_name, std::string(host.data()),
                                          (entry->ifa_flags & IFF_UP) != 0,
                                          (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
    return result;
}

std::optional<std::string> primaryIPv4() {
    // The probe holds its watch by shared pointer because std::function needs a callable it can
    // copy; copies then share one socket and one queue of news.
    static PrimaryAddressCache cache(
        [watch = std::make_shared<RouteChangeWatch>()] { return watch->takeChanges(); },
        []() -> PrimaryAddressCache::Answer {
            auto interfaces = interfaceAddresses();
            auto routes = readRouteTable();
            if (!interfaces) {
                return {std::nullopt, false};
            }
            // Without the route table the first usable interface still serves as the answer, but
            // it is marked unsettled, so the next call tries the table again.
            return {primaryIPv4(*interfaces, routes ? *routes : ""), routes.has_value()};
        });
    return cache.get();
}

} // namespace ondaro::NetworkInfo
