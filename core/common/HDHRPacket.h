#pragma once

// HDHomeRun discovery packets, as clients broadcast them on UDP port 65001.
//
//   offset  size  content
//   0       2     packet type, big-endian (2 = discover request, 3 = discover reply)
//   2       2     payload length N, big-endian
//   4       N     TLV fields, back to back
//   4 + N   4     CRC-32 (IEEE 802.3) of bytes 0 … 3 + N, little-endian
//
// A packet is exactly N + 8 bytes. One TLV is a 1-byte tag, a length L and L value bytes. L < 128
// takes one byte; otherwise two: (L & 0x7F) | 0x80, then L >> 7, so a value holds at most 32767
// bytes. Unknown tags are kept and a tag may repeat.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

struct HDHRPacket {
    static constexpr std::uint16_t discoveryUDPPort = 65001;
    static constexpr std::size_t headerSize = 4;
    static constexpr std::size_t crcSize = 4;
    static constexpr std::size_t maxPayloadSize = 0xFFFF;
    static constexpr std::size_t maxValueSize = 0x7FFF;

    struct PacketType {
        static constexpr std::uint16_t discoverRequest = 2;
        static constexpr std::uint16_t discoverReply = 3;
    };

    struct Tag {
        static constexpr std::uint8_t deviceType = 0x01; // 4 bytes big-endian
        static constexpr std::uint8_t deviceID = 0x02;   // 4 bytes big-endian
        static constexpr std::uint8_t tunerCount = 0x10; // 1 byte
        static constexpr std::uint8_t lineupURL = 0x27;  // UTF-8 text
        static constexpr std::uint8_t baseURL = 0x2A;    // UTF-8 text
        static constexpr std::uint8_t deviceAuth = 0x2B; // UTF-8 text
        static constexpr std::uint8_t multiType = 0x2D;  // device types, 4 bytes big-endian each
    };

    struct TLV {
        std::uint8_t tag = 0;
        std::vector<std::uint8_t> value;

        static TLV uint32(std::uint8_t tag, std::uint32_t number);
        static TLV uint8(std::uint8_t tag, std::uint8_t number);
        static TLV text(std::uint8_t tag, std::string_view text);

        // The value as a big-endian number when it is exactly 4 bytes.
        std::optional<std::uint32_t> uint32Value() const;
        // The value as text when it is valid UTF-8.
        std::optional<std::string> textValue() const;

        bool operator==(const TLV&) const = default;
    };

    std::uint16_t type = 0;
    std::vector<TLV> tlvs;

    // Throws std::length_error when a value exceeds maxValueSize or the payload maxPayloadSize:
    // their length fields could not hold them.
    std::vector<std::uint8_t> encoded() const;

    // The packet, or nothing when the bytes are not exactly one valid packet. Never throws;
    // malformed input is rejected before anything is allocated.
    static std::optional<HDHRPacket> decode(std::span<const std::uint8_t> bytes);

    std::optional<TLV> firstValue(std::uint8_t tag) const;

    static std::uint32_t crc32(std::span<const std::uint8_t> bytes);

    bool operator==(const HDHRPacket&) const = default;
};

} // namespace ondaro
