#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

namespace RemoteAddress {
// The "host:port" that an http or https URL connects to: the host lower-cased without a trailing
// dot, IPv4 in any form libc reads ("127.1", "2130706433") as a dotted quad, IPv6 in brackets in
// its canonical form, the port the scheme's default when none is written. None when the URL is not
// http or https or has no host. No name is ever looked up.
std::optional<std::string> hostPort(std::string_view url);
// The same for a bare "host:port" text; none without a valid port.
std::optional<std::string> normalizedHostPort(std::string_view text);
} // namespace RemoteAddress

// This tuner as its own clients reach it. A source that points back at it would publish the
// tuner's own channels again under new numbers on every refresh.
struct TunerIdentity {
    std::string deviceID;               // 8 hex digits
    std::vector<std::string> hostPorts; // "127.0.0.1:5004", "192.168.1.20:5004", "localhost:5004"

    // True when `url` reaches one of `hostPorts`, or a loopback or unspecified address on one of
    // their ports (the server listens on every interface).
    bool isSelf(std::string_view url) const;
    // True when a connection to `address` (numeric, as the resolver gave it) on `port` reaches
    // this tuner: the port is one of ours and the address is loopback, unspecified, one of ours
    // or an address of one of this machine's interfaces.
    bool isSelfConnection(std::string_view address, int port) const;
};

// Every request one instance makes of another on behalf of a tune or a refresh names the devices it
// went through in one header, so that a chain of instances relaying one another ends at once
// instead of holding a tuner at every hop.
namespace RelayHops {
inline constexpr std::string_view headerName = "X-Ondaro-Hops";
// More hops than this and the tune is refused.
inline constexpr std::size_t maxHops = 3;
// The device ids of a header value, upper-cased, in order; at most `maxHops` + 1 are kept (enough
// to refuse), and a token that is no device id counts as a hop of its own.
std::vector<std::string> parse(std::string_view value);
// "X-Ondaro-Hops: <hops…>, <self>".
std::string headerLine(const std::vector<std::string>& hops, std::string_view self);
// Why a tune that arrived through `hops` must be refused by the device `self`, or none.
std::optional<std::string> refusal(const std::vector<std::string>& hops, std::string_view self);
} // namespace RelayHops

namespace RemoteAddress {
// The numeric addresses of this machine's interfaces, IPv4 dotted and IPv6 canonical without
// brackets; read afresh at each call.
std::vector<std::string> machineAddresses();
} // namespace RemoteAddress

} // namespace ondaro
