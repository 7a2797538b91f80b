/*
 * Reduces addresses to one spelling so that plain string comparison can tell whether a source or a
 * connection leads back to this tuner. URLs and bare "host:port" texts both pass through
 * joinHostPort, which relies on normalizedHost for the host and portNumber for the port.
 * TunerIdentity normalizes its own hostPorts the same way at each check, and isSelfConnection also
 * compares with the machine's interface addresses. The hop functions cover relays through other
 * instances: parse reads the incoming header, refusal judges the list, and headerLine writes it
 * out with this device added at the end.
 */
#include "core/sources/RemoteAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

namespace ondaro {

namespace {

std::string lowerCased(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative char
    // values, which bytes above 0x7F can be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The whole text must be digits: from_chars stops at the first other character, so "80a" fails the
// end check, and a sign or a leading space fails at once. "65536" parses but is out of range.
// Leading zeros vanish, so "05004" gives 5004.
std::optional<unsigned> portNumber(std::string_view text) {
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// The host as the resolver would read it, without a lookup; none for an empty host.
std::optional<std::string> normalizedHost(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner(host.substr(1, host.size() - 2));
        in6_addr address{};
        // Parsing to binary and printing again gives equal addresses equal text:
        // "[0:0:0:0:0:0:0:1]" becomes "[::1]". Bracketed text that is not an IPv6 address yields
        // none instead of being kept as a name.
        if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) {
            return std::nullopt;
        }
        std::array<char, INET6_ADDRSTRLEN> text{};
        inet_ntop(AF_INET6, &address, text.data(), text.size());
        return std::string("[").append(text.data()).append("]");
    }
    std::string name = lowerCased(host);
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    if (name.empty()) {
        return std::nullopt;
    }
    in_addr address{};
    if (name.find_first_not_of("0123456789abcdefx.") == std::string::npos &&
        inet_aton(name.c_str(), &address) == 1) {
        std::array<char, INET_ADDRSTRLEN> text{};
        inet_ntop(AF_INET, &address, text.data(), text.size());
        return std::string(text.data());
    }
    return name;
}

std::optional<std::string> joinHostPort(std::string_view authority, unsigned defaultPort, bool portRequired) {
    std::string_view host = authority;
    std::optional<unsigned> port;
    const auto closing = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon before the closing bracket belongs to the IPv6 address, not to a port. "[::1]" has
    // its last colon inside, so the whole text is the host; in "[::1]:5004" the last colon follows
    // the bracket and splits off 5004.
    if (colon != std::string_view::npos && (closing == std::string_view::npos || colon > closing)) {
        host = authority.substr(0, colon);
        const auto portText = authority.substr(colon + 1);
        if (!portText.empty()) {
            port = portNumber(portText);
            if (!port) {
                return std::nullopt;
            }
        }
    }
    // Reached without a port when there is no colon or nothing follows it, so "tv.local:" takes
    // the default, or fails when a port is required.
    if (!port) {
        if (portRequired) {
            return std::nullopt;
        }
        port = defaultPort;
    }
    const auto normalized = normalizedHost(host);
    if (!normalized) {
        return std::nullopt;
    }
    return *normalized + ":" + std::to_string(*port);
}

bool isLoopbackOrUnspecified(std::string_view host) {
    return host.starts_with("127.") || host == "0.0.0.0" || host == "localhost" || host == "[::1]" ||
           host == "[::]" || host == "[::ffff:127.0.0.1]";
}

// Takes joinHostPort's result, where the last colon precedes the port even if the host is IPv6.
std::string_view portOf(std::string_view hostPort) {
    return hostPort.substr(hostPort.rfind(':') + 1);
}

std::string_view hostOf(std::string_view hostPort) {
    return hostPort.substr(0, hostPort.rfind(':'));
}

} // namespace

std::optional<std::string> RemoteAddress::hostPort(std::string_view url) {
    const auto separator = url.find("://");
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string scheme = lowerCased(url.substr(0, separator));
    unsigned defaultPort = 0;
    if (scheme == "http") {
        defaultPort = 80;
    } else if (scheme == "https") {
        defaultPort = 443;
    } else {
        return std::nullopt;
    }
    std::string_view authority = url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    return joinHostPort(authority, defaultPort, false);
}

std::optional<std::string> RemoteAddress::normalizedHostPort(std::string_view text) {
    return joinHostPort(text, 0, true);
}

bool TunerIdentity::isSelf(std::string_view url) const {
    const auto target = RemoteAddress::hostPort(url);
    if (!target) {
        return false;
    }
    const bool local = isLoopbackOrUnspecified(hostOf(*target));
    for (const auto& text : hostPorts) {
        const auto own = RemoteAddress::normalizedHostPort(text);
        if (!own) {
            continue;
        }
        if (*own == *target || (local && portOf(*own) == portOf(*target))) {
            return true;
        }
    }
    return false;
}

namespace {

// Device ids compare in upper case.
std::string upperCased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

} // namespace

std::vector<std::string> RelayHops::parse(std::string_view value) {
    std::vector<std::string> hops;
    // The loop ends once maxHops + 1 hops are held, which is what refusal needs to see the limit
    // exceeded and bounds the list for a long header.
    while (!value.empty() && hops.size() <= maxHops) {
        const auto comma = value.find(',');
        std::string_view token = value.substr(0, comma);
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
            token.remove_prefix(1);
        }
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
            token.remove_suffix(1);
        }
        // Empty tokens are not hops: "a1,,b2" gives two.
        if (token.empty()) {
            continue;
        }
        const bool readable = token.size() <= 16 && std::all_of(token.begin(), token.end(), [](char c) {
                                  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                              });
        // An unreadable token still counts towards the limit, but its text is replaced, so it
        // reaches neither the refusal message nor the next header.
        hops.push_back(readable ? upperCased(token) : std::string("?"));
    }
    return hops;
}

std::string RelayHops::headerLine(const std::vector<std::string>& hops, std::string_view self) {
    std::string line(headerName);
    line += ": ";
    for (const auto& hop : hops) {
        line += hop;
        line += ", ";
    }
    // Upper case matches the form parse gives, which refusal's exact comparison depends on.
    const std::string id = upperCased(self);
    line += id;
    return line;
}

std::optional<std::string> RelayHops::refusal(const std::vector<std::string>& hops, std::string_view self) {
    const std::string id = upperCased(self);
    std::string path;
    for (const auto& hop : hops) {
        path += path.empty() ? hop : " → " + hop;
    }
    // Tested before the hop count, so a loop that is also too long is reported as a loop.
    if (!id.empty() && std::find(hops.begin(), hops.end(), id) != hops.end()) {
        return "the request came back to this tuner through " + path;
    }
    if (hops.size() > maxHops) {
        return "the request came through more than " + std::to_string(maxHops) + " tuners (" + path + ")";
    }
    return std::nullopt;
}

std::vector<std::string> RemoteAddress::machineAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return addresses;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs may list an interface without an address.
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        std::array<char, INET6_ADDRSTRLEN> text{};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size());
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            inet_ntop(AF_INET6, &address->sin6_addr, text.data(), text.size());
        } else {
            continue;
        }
        addresses.emplace_back(text.data());
    }
    ::freeifaddrs(list);
    return addresses;
}

bool TunerIdentity::isSelfConnection(std::string_view address, int port) const {
    std::string host(address);
    // normalizedHost reads IPv6 only in brackets, while a numeric address comes without them.
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    const auto normalized = normalizedHost(host);
    if (!normalized) {
        return false;
    }
    std::string bare = *normalized;
    // An IPv4 address written as IPv6 is that IPv4 address.
    if (bare.starts_with("[::ffff:") && bare.find('.') != std::string::npos) {
        bare = bare.substr(8, bare.size() - 9);
    } else if (bare.starts_with("[")) {
        bare = bare.substr(1, bare.size() - 2);
    }
    bool ourPort = false;
    bool ourHost = false;
    const std::string portText = std::to_string(port);
    for (const auto& text : hostPorts) {
        // Both ports are compared as decimal text without leading zeros. The loop runs on after a
        // match, since a later entry with the same port may hold the matching host.
        const auto own = RemoteAddress::normalizedHostPort(text);
        if (!own || portOf(*own) != portText) {
            continue;
        }
        ourPort = true;
        std::string ownHost(hostOf(*own));
        if (ownHost.starts_with("[")) {
            ownHost = ownHost.substr(1, ownHost.size() - 2);
        }
        ourHost = ourHost || ownHost == bare;
    }
    if (!ourPort) {
        return false;
    }
    if (ourHost || bare.starts_with("127.") || bare == "0.0.0.0" || bare == "::1" || bare == "::") {
        return true;
    }
    // The interfaces are read last, when the port is ours and no simpler test has matched. If they
    // cannot be read the list is empty and the answer is false.
    const auto mine = RemoteAddress::machineAddresses();
    return std::find(mine.begin(), mine.end(), bare) != mine.end();
}

} // namespace ondaro
