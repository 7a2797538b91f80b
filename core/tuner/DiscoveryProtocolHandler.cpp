/*
 * Answers tuner discovery datagrams: a request is decoded, matched against this tuner and, if it
 * fits, answered with a packet built from the device info. The device type is matched first, with
 * the multi-type list as a second chance, and a request whose own type fits is then matched by
 * device id. No state is kept between requests.
 */
#include "core/tuner/DiscoveryProtocolHandler.h"

#include "core/common/ByteReader.h"
#include "core/common/HDHRPacket.h"

namespace ondaro::DiscoveryProtocolHandler {

namespace {

// A request naming another device type still wants a tuner when its multi-type list names one.
bool multiTypeListsTuner(const HDHRPacket& request) {
    auto multiType = request.firstValue(HDHRPacket::Tag::multiType);
    // The list is packed 32-bit values, so a length such as 6 is rejected whole rather than read
    // up to the broken entry.
    if (!multiType || multiType->value.empty() || multiType->value.size() % 4 != 0) {
        return false;
    }
    ByteReader reader(multiType->value);
    // With the entries 5 and 1, the first is passed over and the second matches.
    while (auto type = reader.u32be()) {
        if (*type == deviceTypeTuner) {
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<std::vector<std::uint8_t>> handle(std::span<const std::uint8_t> request,
                                                const DeviceInfo& info) {
    auto packet = HDHRPacket::decode(request);
    // Discover replies are dropped here too, so tuners do not answer each other.
    if (!packet || packet->type != HDHRPacket::PacketType::discoverRequest) {
        return std::nullopt;
    }

    std::optional<std::uint32_t> deviceType;
    if (auto tlv = packet->firstValue(HDHRPacket::Tag::deviceType)) {
        deviceType = tlv->uint32Value();
    }
    // A request without a device type skips this block and counts as asking for any type.
    if (deviceType && *deviceType != deviceTypeTuner && *deviceType != wildcardDeviceID) {
        if (!multiTypeListsTuner(*packet)) {
            return std::nullopt;
        }
        return reply(info);
    }

    std::optional<std::uint32_t> deviceID;
    if (auto tlv = packet->firstValue(HDHRPacket::Tag::deviceID)) {
        deviceID = tlv->uint32Value();
    }
    // A missing id matches like the wildcard; only a different, specific id keeps this tuner
    // silent.
    if (deviceID && *deviceID != wildcardDeviceID && *deviceID != info.deviceID) {
        return std::nullopt;
    }
    return reply(info);
}

std::vector<std::uint8_t> reply(const DeviceInfo& info) {
    HDHRPacket packet;
    packet.type = HDHRPacket::PacketType::discoverReply;
    packet.tlvs = {
        HDHRPacket::TLV::uint32(HDHRPacket::Tag::deviceType, deviceTypeTuner),
        HDHRPacket::TLV::uint32(HDHRPacket::Tag::deviceID, info.deviceID),
        HDHRPacket::TLV::uint8(HDHRPacket::Tag::tunerCount, info.tunerCount),
        HDHRPacket::TLV::text(HDHRPacket::Tag::baseURL, info.baseURL),
        HDHRPacket::TLV::text(HDHRPacket::Tag::lineupURL, info.lineupURL),
        HDHRPacket::TLV::text(HDHRPacket::Tag::deviceAuth, ""),
    };
    return packet.encoded();
}

} // namespace ondaro::DiscoveryProtocolHandler
