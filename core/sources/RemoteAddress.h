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
};

} // namespace ondaro
