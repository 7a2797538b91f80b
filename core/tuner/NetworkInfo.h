#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro::NetworkInfo {

// One address of one network interface, as the system lists them.
struct InterfaceAddress {
    std::string name;
    std::optional<std::string> ipv4; // dotted text; none for an entry of another family
    bool isUp = false;
    bool isLoopback = false;

    bool operator==(const InterfaceAddress&) const = default;
};

// The machine's primary IPv4 address: that of the interface carrying the default route, else the
// first other interface that is up with an IPv4 address; loopback and virtual interfaces (docker*,
// virbr*, veth*, br-*) never count. None when no interface qualifies (callers fall back to
// 127.0.0.1).
std::optional<std::string> primaryIPv4();

// The choice itself, over injected inputs: `interfaces` in enumeration order and `routeTable` in the
// text form of /proc/net/route.
std::optional<std::string> primaryIPv4(std::span<const InterfaceAddress> interfaces,
                                       std::string_view routeTable);

// The system's interface addresses (IPv4 entries only), or none when they cannot be listed.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses();

} // namespace ondaro::NetworkInfo
