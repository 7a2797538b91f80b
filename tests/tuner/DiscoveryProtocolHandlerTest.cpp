/*
 * Checks how a discovery datagram becomes either a reply or silence. Requests are built as
 * HDHRPacket values, encoded, and passed with a DeviceInfo to handle(), whose answer is compared
 * with what reply() builds for the same device. Because those tests take reply() as their measure,
 * a separate test pins its output byte by byte. The rest covers damaged datagrams and a URL that
 * does not fit.
 */
#include "core/tuner/DiscoveryProtocolHandler.h"

#include "core/common/HDHRPacket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using Bytes = std::vector<std::uint8_t>;
using TLV = HDHRPacket::TLV;
using Tag = HDHRPacket::Tag;

constexpr std::uint32_t ownID = 0x12345674;
constexpr std::uint32_t otherID = 0x1012345A;

const DiscoveryProtocolHandler::DeviceInfo info{ownID, 4, "http://192.168.1.20:5004",
                                                "http://192.168.1.20:5004/lineup.json"};

// Packs several device types into one field. Each number is encoded as a field of its own and only
// its four value bytes are kept, so {5, 1} gives eight bytes, 00 00 00 05 00 00 00 01.
TLV multiType(std::initializer_list<std::uint32_t> types) {
    TLV tlv{Tag::multiType, {}};
    for (std::uint32_t type : types) {
        const TLV number = TLV::uint32(Tag::multiType, type);
        tlv.value.insert(tlv.value.end(), number.value.begin(), number.value.end());
    }
    return tlv;
}

struct RequestCase {
    std::string name;
    std::uint16_t type;
    std::vector<TLV> tlvs;
    bool replies;
};

// The rows fix how the fields rank. A type or id field of the wrong length is treated as if it
// were not there, and of two equal tags the first counts. The multi-type list matters only when
// the device type is neither tuner nor wildcard; a tuner in that list brings a reply even with
// another tuner's id, while a device type of 1 with that same id brings none.
TEST(DiscoveryProtocolHandlerTest, AnswersOnlyRequestsMeantForThisTuner) {
    const std::vector<RequestCase> cases = {
        {"any tuner", 2, {TLV::uint32(Tag::deviceType, 1), TLV::uint32(Tag::deviceID, 0xFFFFFFFF)}, true},
        {"no fields", 2, {}, true},
        {"a reply from another tuner", 3, {TLV::uint32(Tag::deviceType, 1)}, false},
        {"other type", 4, {}, false},
        {"this tuner's id", 2, {TLV::uint32(Tag::deviceType, 1), TLV::uint32(Tag::deviceID, ownID)}, true},
        {"another tuner's id",
         2,
         {TLV::uint32(Tag::deviceType, 1), TLV::uint32(Tag::deviceID, otherID)},
         false},
        {"3-byte id counts as absent", 2, {TLV{Tag::deviceID, {0x12, 0x34, 0x56}}}, true},
        {"id only, this tuner's", 2, {TLV::uint32(Tag::deviceID, ownID)}, true},
        {"wildcard type, another id",
         2,
         {TLV::uint32(Tag::deviceType, 0xFFFFFFFF), TLV::uint32(Tag::deviceID, otherID)},
         false},
        {"wildcard type and id",
         2,
         {TLV::uint32(Tag::deviceType, 0xFFFFFFFF), TLV::uint32(Tag::deviceID, 0xFFFFFFFF)},
         true},
        {"storage device, no multi-type", 2, {TLV::uint32(Tag::deviceType, 5)}, false},
        {"storage device, multi-type lists a tuner, another id",
         2,
         {TLV::uint32(Tag::deviceType, 5), multiType({5, 1}), TLV::uint32(Tag::deviceID, otherID)},
         true},
        {"storage device, multi-type without a tuner",
         2,
         {TLV::uint32(Tag::deviceType, 5), multiType({5, 2})},
         false},
        {"storage device, empty multi-type",
         2,
         {TLV::uint32(Tag::deviceType, 5), TLV{Tag::multiType, {}}},
         false},
        {"storage device, multi-type of 6 bytes",
         2,
         {TLV::uint32(Tag::deviceType, 5), TLV{Tag::multiType, {0, 0, 0, 1, 0, 0}}},
         false},
        {"2-byte device type counts as absent", 2, {TLV{Tag::deviceType, {0, 5}}}, true},
        {"2-byte device type, another id",
         2,
         {TLV{Tag::deviceType, {0, 5}}, TLV::uint32(Tag::deviceID, otherID)},
         false},
        {"tuner type ignores multi-type", 2, {TLV::uint32(Tag::deviceType, 1), multiType({5})}, true},
        {"first device type rules",
         2,
         {TLV::uint32(Tag::deviceType, 5), TLV::uint32(Tag::deviceType, 1)},
         false},
        {"first device id rules",
         2,
         {TLV::uint32(Tag::deviceID, otherID), TLV::uint32(Tag::deviceID, ownID)},
         false},
    };
    for (const auto& c : cases) {
        // encoded() makes a well-formed datagram, so a missing reply here comes from the packet
        // type or the fields, not from damage.
        const auto reply = DiscoveryProtocolHandler::handle(HDHRPacket{c.type, c.tlvs}.encoded(), info);
        EXPECT_EQ(reply.has_value(), c.replies) << c.name;
        if (reply) {
            // The reply depends on the device alone: whichever request was accepted, the bytes are
            // the same.
            EXPECT_EQ(*reply, DiscoveryProtocolHandler::reply(info)) << c.name;
        }
    }
}

TEST(DiscoveryProtocolHandlerTest, StandardRequestIsAnsweredWhateverTheId) {
    // Written out as bytes so that the test does not lean on encoded(): type 2, length 0x0C for
    // two six-byte fields, then four CRC bytes, 20 in all. The id field holds the wildcard.
    const Bytes standardRequest = {0x00, 0x02, 0x00, 0x0C, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01,
                                   0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x4E, 0x50, 0x7F, 0x35};
    for (std::uint32_t id : {ownID, otherID, 0u}) {
        auto device = info;
        device.deviceID = id;
        EXPECT_EQ(DiscoveryProtocolHandler::handle(standardRequest, device),
                  DiscoveryProtocolHandler::reply(device));
    }
}

// The starting datagram is valid and 14 bytes long: four of header, one six-byte field and four of
// CRC. Each case spoils it in one way.
TEST(DiscoveryProtocolHandlerTest, MalformedDatagramsGetNoReply) {
    Bytes wire = HDHRPacket{2, {TLV::uint32(Tag::deviceType, 1)}}.encoded();
    Bytes badCRC = wire;
    // Index 12 lies within the CRC (10 to 13), so the header and field stay intact.
    badCRC[wire.size() - 2] ^= 0x10;
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"7 bytes", Bytes(wire.begin(), wire.begin() + 7)},
        {"one byte short", Bytes(wire.begin(), wire.end() - 1)},
        {"length field disagrees",
         [&] {
             Bytes b = wire;
             // The low byte of the length goes from 6 to 7 while six payload bytes are still
             // there.
             b[3] += 1;
             return b;
         }()},
        {"wrong CRC", badCRC},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_EQ(DiscoveryProtocolHandler::handle(bytes, info), std::nullopt) << name;
    }
}

TEST(DiscoveryProtocolHandlerTest, ReplyAnnouncesTheDeviceInOrder) {
    // One-letter URLs keep the expected bytes short: the fields take 6 + 6 + 3 + 3 + 3 + 2 = 23
    // bytes, the 0x17 in the header.
    const DiscoveryProtocolHandler::DeviceInfo small{0x12345674, 4, "a", "b"};
    const Bytes body = {0x00, 0x03, 0x00, 0x17,             // reply, 23 payload bytes
                        0x01, 0x04, 0x00, 0x00, 0x00, 0x01, // device type: tuner
                        0x02, 0x04, 0x12, 0x34, 0x56, 0x74, // device id
                        0x10, 0x01, 0x04,                   // tuner count
                        0x2A, 0x01, 'a',                    // base URL
                        0x27, 0x01, 'b',                    // lineup URL
                        0x2B, 0x00};                        // empty device auth
    const Bytes reply = DiscoveryProtocolHandler::reply(small);
    // Must stop the test on failure, since the next check steps back four bytes from the end to
    // leave out the CRC.
    ASSERT_EQ(reply.size(), body.size() + 4);
    EXPECT_EQ(Bytes(reply.begin(), reply.end() - 4), body);
    EXPECT_TRUE(HDHRPacket::decode(reply));

    const auto decoded = HDHRPacket::decode(DiscoveryProtocolHandler::reply(info));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->type, HDHRPacket::PacketType::discoverReply);
    // Vectors compare element by element, so a change in field order fails here too, as does
    // leaving out the empty device auth.
    EXPECT_EQ(decoded->tlvs,
              (std::vector<TLV>{TLV::uint32(Tag::deviceType, 1), TLV::uint32(Tag::deviceID, ownID),
                                TLV::uint8(Tag::tunerCount, 4), TLV::text(Tag::baseURL, info.baseURL),
                                TLV::text(Tag::lineupURL, info.lineupURL), TLV{Tag::deviceAuth, {}}}));
}

TEST(DiscoveryProtocolHandlerTest, AURLTooLongForAFieldIsRefusedNotTruncated) {
    auto huge = info;
    // 40007 characters would still fit the packet's two-byte length, so it is the field's own
    // limit that is passed.
    huge.baseURL = "http://" + std::string(40000, 'a');
    EXPECT_THROW(DiscoveryProtocolHandler::reply(huge), std::length_error);
}

} // namespace
} // namespace ondaro
