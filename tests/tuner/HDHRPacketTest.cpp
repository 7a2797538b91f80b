/*
 * Tests the encoder and decoder of a datagram made of a big-endian type and payload length, a
 * payload of tag, length and value fields, and a CRC-32 trailer with its low byte first. Fixed
 * byte strings pin the format, and hand-built datagrams break one rule at a time. Seeded random
 * packets then check that decoding undoes encoding. Damaged datagrams go through the decoder and
 * also through DiscoveryProtocolHandler. A refused datagram shows up as nullopt, while a packet
 * too large to encode throws std::length_error.
 */
#include "core/common/HDHRPacket.h"

#include "core/tuner/DiscoveryProtocolHandler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using Bytes = std::vector<std::uint8_t>;
using TLV = HDHRPacket::TLV;

// Splits the text at whitespace and reads each piece as a base-16 number, so "00 0C" gives the
// bytes 0 and 12. A piece that does not start as a number makes std::stoul throw.
Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

// A datagram with the given header fields and payload and a correct CRC, so that a test can break
// exactly one thing.
Bytes withCRC(std::uint16_t type, std::uint16_t lengthField, const Bytes& payload) {
    // Four bytes for the header; the trailer is appended later, because the CRC has to be taken
    // over the header and payload alone.
    Bytes out(4 + payload.size());
    out[0] = static_cast<std::uint8_t>(type >> 8);
    out[1] = static_cast<std::uint8_t>(type);
    out[2] = static_cast<std::uint8_t>(lengthField >> 8);
    out[3] = static_cast<std::uint8_t>(lengthField);
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    const std::uint32_t crc = HDHRPacket::crc32(out);
    // Low byte first, unlike the header fields: 0x357F504E goes out as 4E 50 7F 35.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(crc >> shift));
    }
    return out;
}

// Fills in the true payload size, for cases where the fault lies inside the fields and not in the
// header.
Bytes withCRC(std::uint16_t type, const Bytes& payload) {
    return withCRC(type, static_cast<std::uint16_t>(payload.size()), payload);
}

// Type 2 and length 0x0C = 12, which is two fields of 1 tag byte, 1 length byte and 4 value bytes,
// followed by the trailer.
const Bytes standardRequest = hex("00 02 00 0C 01 04 00 00 00 01 02 04 FF FF FF FF 4E 50 7F 35");

TEST(HDHRPacketTest, StandardRequestEncodesAndDecodesByteForByte) {
    const HDHRPacket request{
        HDHRPacket::PacketType::discoverRequest,
        {TLV::uint32(HDHRPacket::Tag::deviceType, 1), TLV::uint32(HDHRPacket::Tag::deviceID, 0xFFFFFFFF)}};
    EXPECT_EQ(request.encoded(), standardRequest);
    // The first 16 bytes are the 4 of the header and the 12 of the payload, so the trailer is left
    // out of its own CRC.
    EXPECT_EQ(HDHRPacket::crc32(std::span(standardRequest).first(16)), 0x357F504Eu);
    EXPECT_EQ(HDHRPacket::decode(standardRequest), request);
}

TEST(HDHRPacketTest, CRC32MatchesIEEE8023) {
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"", 0x00000000}, {"a", 0xE8B7BE43}, {"123456789", 0xCBF43926}};
    for (const auto& [text, expected] : cases) {
        const Bytes bytes(text.begin(), text.end());
        EXPECT_EQ(HDHRPacket::crc32(bytes), expected) << '"' << text << '"';
    }
}

TEST(HDHRPacketTest, ValueLengthUsesOneOrTwoBytes) {
    // Below 128 the length is a single byte. From 128 on, the first byte holds the low seven bits
    // with its top bit set, and the second holds the rest: 300 gives 0x2C | 0x80 = 0xAC, then 300
    // >> 7 = 2. With 7 + 8 bits available, 32767 is the largest length.
    const std::vector<std::pair<std::size_t, Bytes>> cases = {{0, {0x00}},         {1, {0x01}},
                                                              {127, {0x7F}},       {128, {0x80, 0x01}},
                                                              {300, {0xAC, 0x02}}, {32767, {0xFF, 0xFF}}};
    for (const auto& [size, lengthBytes] : cases) {
        const HDHRPacket packet{7, {TLV{0x42, Bytes(size, 0x5A)}}};
        const Bytes wire = packet.encoded();
        // The 8 is the header plus the trailer and the 1 is the tag, which also puts the length
        // bytes at offset 5 below.
        ASSERT_EQ(wire.size(), 8 + 1 + lengthBytes.size() + size) << size;
        EXPECT_EQ(Bytes(wire.begin() + 5, wire.begin() + 5 + static_cast<long>(lengthBytes.size())),
                  lengthBytes)
            << size;
        EXPECT_EQ(HDHRPacket::decode(wire), packet) << size;
    }
}

TEST(HDHRPacketTest, EncodingRefusesWhatTheLengthFieldsCannotHold) {
    // 32768 needs a sixteenth bit, which the two length bytes cannot hold.
    EXPECT_THROW((HDHRPacket{2, {TLV{1, Bytes(32768, 0)}}}.encoded()), std::length_error);

    // 32767 + 3 and 32762 + 3 bytes: a payload of exactly 65535 still fits; one byte more does not.
    const HDHRPacket largest{2, {TLV{1, Bytes(32767, 1)}, TLV{2, Bytes(32762, 2)}}};
    const Bytes wire = largest.encoded();
    EXPECT_EQ(wire.size(), 65535u + 8);
    EXPECT_EQ(HDHRPacket::decode(wire), largest);
    EXPECT_THROW((HDHRPacket{2, {TLV{1, Bytes(32767, 1)}, TLV{2, Bytes(32763, 2)}}}.encoded()),
                 std::length_error);
}

TEST(HDHRPacketTest, DecodeRejectsMalformedDatagrams) {
    Bytes badTrailer = standardRequest;
    badTrailer.back() ^= 0x01;
    Bytes badPayload = standardRequest;
    // Byte 6 is the first value byte of the first field, so the field structure stays valid and
    // only the CRC can give the change away.
    badPayload[6] ^= 0x80;

    // Cases built by withCRC carry a correct trailer, so the CRC check cannot be what refuses
    // them; the length or field checks must.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"7 bytes", Bytes(standardRequest.begin(), standardRequest.begin() + 7)},
        {"one byte short", Bytes(standardRequest.begin(), standardRequest.end() - 1)},
        {"one byte extra",
         [] {
             Bytes b = standardRequest;
             b.push_back(0);
             return b;
         }()},
        {"length field one too small", withCRC(2, 11, hex("01 04 00 00 00 01 02 04 FF FF FF FF"))},
        {"length field one too large", withCRC(2, 13, hex("01 04 00 00 00 01 02 04 FF FF FF FF"))},
        {"length field 65535, tiny datagram", withCRC(2, 0xFFFF, hex("01 00"))},
        {"wrong CRC in trailer", badTrailer},
        {"payload changed under CRC", badPayload},
        {"tag without length", withCRC(2, hex("01"))},
        {"value one byte past the end", withCRC(2, hex("01 05 00 00 00 01"))},
        {"second length byte missing", withCRC(2, hex("01 80"))},
        {"two-byte length past the end", withCRC(2,
                                                 [] {
                                                     Bytes b = hex("01 80 01");
                                                     // The length bytes 80 01 mean 128, but only 127
                                                     // value bytes follow, one too few.
                                                     b.resize(3 + 127, 7);
                                                     return b;
                                                 }())},
        {"largest length, no value", withCRC(2, hex("01 FF FF"))},
        {"good field then truncated field", withCRC(2, hex("01 01 05 02 04 FF FF"))},
    };
    for (const auto& [name, bytes] : cases) {
        EXPECT_EQ(HDHRPacket::decode(bytes), std::nullopt) << name;
    }
}

TEST(HDHRPacketTest, EveryPrefixOfAValidPacketIsRejected) {
    // Ends with an empty field, so even a cut near the end of the payload has to be noticed. The
    // loop stops short of the full size, which would decode.
    const Bytes wire = HDHRPacket{3, {TLV::text(0x2A, "http://127.0.0.1:5004"), TLV{0x2B, {}}}}.encoded();
    for (std::size_t size = 0; size < wire.size(); ++size) {
        EXPECT_EQ(HDHRPacket::decode(std::span(wire).first(size)), std::nullopt) << size;
    }
}

TEST(HDHRPacketTest, DecodeKeepsEveryFieldInWireOrder) {
    EXPECT_EQ(HDHRPacket::decode(withCRC(2, {})), (HDHRPacket{2, {}}));

    // Unknown and repeated tags stay; a two-byte length for a short value is still read.
    const auto packet =
        HDHRPacket::decode(withCRC(0xBEEF, hex("99 00 02 01 07 02 02 08 09 33 85 00 01 02 03 04 05")));
    // Stops the test here on nullopt, since the lines below dereference the packet. In the payload
    // above, 85 00 is the long form of length 5.
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, (HDHRPacket{0xBEEF,
                                   {TLV{0x99, {}}, TLV{0x02, {0x07}}, TLV{0x02, {0x08, 0x09}},
                                    TLV{0x33, {0x01, 0x02, 0x03, 0x04, 0x05}}}}));
    EXPECT_EQ(packet->firstValue(0x02), (TLV{0x02, {0x07}}));
    EXPECT_EQ(packet->firstValue(0x03), std::nullopt);
}

// Numbers are big-endian, and values of 3, 5 or 0 bytes give nullopt instead of being padded or
// cut.
TEST(HDHRPacketTest, NumberValuesNeedExactlyFourBytes) {
    EXPECT_EQ(TLV::uint32(1, 0x12345674).value, hex("12 34 56 74"));
    EXPECT_EQ(TLV::uint32(1, 0x12345674).uint32Value(), 0x12345674u);
    EXPECT_EQ(TLV::uint8(0x10, 200).value, Bytes{200});
    EXPECT_EQ((TLV{1, hex("12 34 56")}.uint32Value()), std::nullopt);
    EXPECT_EQ((TLV{1, hex("12 34 56 74 00")}.uint32Value()), std::nullopt);
    EXPECT_EQ((TLV{1, {}}.uint32Value()), std::nullopt);
}

TEST(HDHRPacketTest, TextValuesMustBeValidUTF8) {
    // An empty value is valid text and gives "", not nullopt. The third case joins characters of
    // two, three and four bytes.
    const std::vector<std::pair<Bytes, std::optional<std::string>>> cases = {
        {{}, ""},
        {hex("68 74 74 70"), "http"},
        {hex("C3 A9 E2 82 AC F0 9F 93 BA"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xBA"},
        {hex("C3"), std::nullopt},          // cut sequence
        {hex("FF"), std::nullopt},          // never valid
        {hex("C0 AF"), std::nullopt},       // overlong "/"
        {hex("E0 80 AF"), std::nullopt},    // overlong
        {hex("ED A0 80"), std::nullopt},    // surrogate
        {hex("F4 90 80 80"), std::nullopt}, // above U+10FFFF
        {hex("41 80"), std::nullopt},       // stray continuation byte
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ((TLV{0x2A, value}.textValue()), expected) << ::testing::PrintToString(value);
    }
    EXPECT_EQ(TLV::text(0x27, "caf\xC3\xA9").value, hex("63 61 66 C3 A9"));
}

// Draws up to 8 fields. The largest possible payload is 8 x (3 + 2040) = 16344 bytes, far below
// 65535, so encoding the result cannot throw for its size.
HDHRPacket randomPacket(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> fieldCount(0, 8);
    std::uniform_int_distribution<int> sizeClass(0, 9);
    HDHRPacket packet;
    packet.type = static_cast<std::uint16_t>(byte(rng) << 8 | byte(rng));
    for (int n = fieldCount(rng); n > 0; --n) {
        // Mostly short values, sometimes around the one-byte length limit, now and then long ones.
        const int cls = sizeClass(rng);
        // Classes 0 to 5 give 0 to 15 bytes, 6 to 8 give 120 to 135, on both sides of the step
        // from one length byte to two at 128, and 9 gives up to 2040.
        const std::size_t size = cls < 6 ? byte(rng) % 16 : cls < 9 ? 120 + byte(rng) % 16 : byte(rng) * 8;
        TLV tlv{static_cast<std::uint8_t>(byte(rng)), Bytes(size)};
        for (auto& b : tlv.value) {
            b = static_cast<std::uint8_t>(byte(rng));
        }
        packet.tlvs.push_back(std::move(tlv));
    }
    return packet;
}

TEST(HDHRPacketTest, RandomPacketsSurviveARoundTrip) {
    // Fixed seeds repeat the same packets on each run, so the seed and index in the message are
    // enough to find a failing one again.
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 1000; ++i) {
            const HDHRPacket packet = randomPacket(rng);
            ASSERT_EQ(HDHRPacket::decode(packet.encoded()), packet) << "seed " << seed << " packet " << i;
        }
    }
}

// Random bytes and damaged packets, the damage often hidden under a recomputed CRC so that it
// reaches the field reader: nothing may crash, and whatever decodes must re-encode to itself.
TEST(HDHRPacketTest, RandomAndMutatedDatagramsNeverBreakTheDecoder) {
    const DiscoveryProtocolHandler::DeviceInfo info{0x12345674, 4, "http://127.0.0.1:5004",
                                                    "http://127.0.0.1:5004/lineup.json"};
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    int decoded = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes datagram;
        // A quarter of the rounds use pure noise of 0 to 63 bytes; the others start from a valid
        // packet and damage it one to four times.
        if (i % 4 == 0) {
            datagram.resize(static_cast<std::size_t>(byte(rng)) % 64);
            for (auto& b : datagram) {
                b = static_cast<std::uint8_t>(byte(rng));
            }
        } else {
            datagram = randomPacket(rng).encoded();
            for (int m = 1 + byte(rng) % 4; m > 0; --m) {
                const std::size_t at = static_cast<std::size_t>(byte(rng) << 8 | byte(rng)) % datagram.size();
                switch (byte(rng) % 5) {
                case 0:
                    datagram[at] ^= static_cast<std::uint8_t>(1u << (byte(rng) % 8));
                    break;
                case 1:
                    datagram[at] = static_cast<std::uint8_t>(byte(rng));
                    break;
                case 2:
                    // Cuts the datagram at the chosen position but keeps at least one byte when
                    // that position is 0.
                    datagram.resize(std::max<std::size_t>(at, 1));
                    break;
                case 3:
                    datagram.insert(datagram.begin() + static_cast<long>(at),
                                    static_cast<std::uint8_t>(byte(rng)));
                    break;
                case 4:
                    datagram.erase(datagram.begin() + static_cast<long>(at));
                    break;
                }
                // Erasing can remove the last byte, and the next mutation takes a remainder by the
                // size, which must not be 0.
                if (datagram.empty()) {
                    datagram.push_back(0);
                }
            }
            // Rounds with remainder 2 or 3 get a fresh CRC and those with remainder 1 keep the
            // damaged state. Fewer than 8 bytes cannot hold both header and trailer, so those are
            // left alone.
            if (i % 4 != 1 && datagram.size() >= 8) {
                datagram.resize(datagram.size() - 4);
                const std::uint32_t crc = HDHRPacket::crc32(datagram);
                for (int shift = 0; shift < 32; shift += 8) {
                    datagram.push_back(static_cast<std::uint8_t>(crc >> shift));
                }
            }
        }
        const auto packet = HDHRPacket::decode(datagram);
        if (packet) {
            ++decoded;
            const Bytes again = packet->encoded();
            // The size may shrink, because a short value that arrived with a two-byte length is
            // written back with one. That is why packets are compared below, not bytes.
            ASSERT_LE(again.size(), datagram.size()) << i;
            ASSERT_EQ(HDHRPacket::decode(again), packet) << i;
        }
        (void)DiscoveryProtocolHandler::handle(datagram, info);
    }
    // The mutations must sometimes leave a valid packet, or the round-trip check above tests nothing.
    EXPECT_GT(decoded, 100);
}

} // namespace
} // namespace ondaro
