#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ondaro::DiscoveryProtocolHandler {

inline constexpr std::uint32_t deviceTypeTuner = 1;
// Stands for any device type or any device id.
inline constexpr std::uint32_t wildcardDeviceID = 0xFFFFFFFF;

// What a discovery reply announces.
struct DeviceInfo {
    std::uint32_t deviceID = 0;
    std::uint8_t tunerCount = 0;
    std::string baseURL;
    std::string lineupURL;

    bool operator==(const DeviceInfo&) const = default;
};

// The reply to a datagram, or nothing when it is not a valid discover request meant for this
// tuner. Malformed datagrams never throw; a reply whose URLs do not fit a packet throws
// std::length_error (see reply).
std::optional<std::vector<std::uint8_t>> handle(std::span<const std::uint8_t> request,
                                                const DeviceInfo& info);

// A discover reply: device type, device id, tuner count, base URL, lineup URL and an empty device
// auth, in that order. Throws std::length_error when a URL is longer than a TLV can hold.
std::vector<std::uint8_t> reply(const DeviceInfo& info);

} // namespace ondaro::DiscoveryProtocolHandler
