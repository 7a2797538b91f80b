#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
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
// 127.0.0.1). Worked out again only when the kernel told of a change of links, IPv4 addresses or
// IPv4 routes since the last call (every request of the tuner's documents asks, and working it out
// reads every interface and the route table); where that news cannot be had, at every call.
std::optional<std::string> primaryIPv4();

// An address kept between changes. `takeChanges` says whether anything it depends on changed since
// it was last asked (or that it cannot tell) and forgets the news; `lookup` works the address out.
// Any thread; the lookup runs outside the lock, and one that a newer change overtook is not kept.
class PrimaryAddressCache {
public:
    struct Answer {
        std::optional<std::string> address;
        // False when the system could not be asked (out of descriptors, say): not kept.
        bool settled = true;
    };
    using ChangeProbe = std::function<bool()>;
    using Lookup = std::function<Answer()>;

    PrimaryAddressCache(ChangeProbe takeChanges, Lookup lookup);
    std::optional<std::string> get();

private:
    ChangeProbe takeChanges_;
    Lookup lookup_;
    std::mutex lock_;
    std::optional<std::string> address_;
    bool known_ = false;
    std::uint64_t changes_ = 0;
};

// The choice itself, over injected inputs: `interfaces` in enumeration order and `routeTable` in the
// text form of /proc/net/route.
std::optional<std::string> primaryIPv4(std::span<const InterfaceAddress> interfaces,
                                       std::string_view routeTable);

// The system's interface addresses (IPv4 entries only), or none when they cannot be listed.
std::optional<std::vector<InterfaceAddress>> interfaceAddresses();

} // namespace ondaro::NetworkInfo
