// Reads and writes HDHomeRun discovery packets: a big-endian type and payload length, the payload
// of tag-length-value fields (a length under 128 in one byte, else in two, 7 bits each) and a
// little-endian CRC-32 of everything before it. The layout in full is in HDHRPacket.h.

#include "core/common/HDHRPacket.h"

#include "core/common/ByteReader.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace ondaro {

namespace {

constexpr std::uint8_t twoByteLengthFlag = 0x80;
constexpr std::uint8_t lengthLowBits = 0x7F;

// The low 7 bits go first, with the flag set: 300 becomes 0xAC 0x02. Two bytes hold 15 bits, so
// the length must not exceed 32767, which encoded() checks before it calls this.
void appendLength(std::vector<std::uint8_t>& out, std::size_t length) {
    if (length < twoByteLengthFlag) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(static_cast<std::uint8_t>((length & lengthLowBits) | twoByteLengthFlag));
        out.push_back(static_cast<std::uint8_t>(length >> 7));
    }
}

std::optional<std::size_t> readLength(ByteReader& reader) {
    auto first = reader.u8();
    if (!first) {
        return std::nullopt;
    }
    if ((*first & twoByteLengthFlag) == 0) {
        return *first;
    }
    auto second = reader.u8();
    if (!second) {
        return std::nullopt;
    }
    // 0xAC 0x02 gives 44 | (2 << 7) = 300. A short length written in two bytes is accepted too:
    // 0x85 0x00 reads as 5.
    return std::size_t{static_cast<std::uint8_t>(*first & lengthLowBits)} | (std::size_t{*second} << 7);
}

// Calls `visit` with each field's tag and value; false when a field runs past the payload's end.
template <typename Visit>
bool forEachField(std::span<const std::uint8_t> payload, Visit visit) {
    ByteReader fields(payload);
    while (!fields.atEnd()) {
        auto tag = fields.u8();
        if (!tag) {
            return false;
        }
        auto valueLength = readLength(fields);
        if (!valueLength) {
            return false;
        }
        auto value = fields.bytes(*valueLength);
        if (!value) {
            return false;
        }
        // Fields ahead of a broken one have been visited by the time false is returned, so a
        // visitor must not take a visit as proof that the payload is sound.
        visit(*tag, *value);
    }
    return true;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t extra = 0;
        // The range allowed for the second byte, narrowed for four leads: below 0xA0 after 0xE0 or
        // 0x90 after 0xF0 the form would be overlong, above 0x9F after 0xED it would be a
        // surrogate, and above 0x8F after 0xF4 it would pass U+10FFFF.
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        } else {
            return false;
        }
        // `i` is below the size, so the subtraction cannot wrap; a sequence cut off by the end is
        // refused before its bytes are read.
        if (extra > bytes.size() - i - 1) {
            return false;
        }
        if (bytes[i + 1] < low || bytes[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k <= extra; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

// Each entry is what eight shift steps make of one byte value, lowest bit first, so that crc32 can
// take a byte at a time. For 0x80, seven shifts leave 1 and the eighth yields 0xEDB88320.
std::array<std::uint32_t, 256> makeCRCTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < table.size(); ++n) {
        std::uint32_t crc = n;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? (0xEDB88320u ^ (crc >> 1)) : (crc >> 1);
        }
        table[n] = crc;
    }
    return table;
}

} // namespace

HDHRPacket::TLV HDHRPacket::TLV::uint32(std::uint8_t tag, std::uint32_t number) {
    return TLV{tag,
               {static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
                static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)}};
}

HDHRPacket::TLV HDHRPacket::TLV::uint8(std::uint8_t tag, std::uint8_t number) {
    return TLV{tag, {number}};
}

HDHRPacket::TLV HDHRPacket::TLV::text(std::uint8_t tag, std::string_view text) {
    return TLV{tag, std::vector<std::uint8_t>(text.begin(), text.end())};
}

std::optional<std::uint32_t> HDHRPacket::TLV::uint32Value() const {
    // Only a value of exactly four bytes is a number; a shorter or longer one is not padded or
    // cut.
    if (value.size() != 4) {
        return std::nullopt;
    }
    return ByteReader(value).u32be();
}

// text() stores its bytes unchecked, so the check is made here on reading. A zero byte is valid
// UTF-8 and stays in the string.
std::optional<std::string> HDHRPacket::TLV::textValue() const {
    if (!isValidUTF8(value)) {
        return std::nullopt;
    }
    return std::string(value.begin(), value.end());
}

std::vector<std::uint8_t> HDHRPacket::encoded() const {
    std::vector<std::uint8_t> payload;
    for (const TLV& tlv : tlvs) {
        // Checked before anything of the field is written: a longer value would lose its upper
        // length bits in the two-byte form.
        if (tlv.value.size() > maxValueSize) {
            throw std::length_error("HDHomeRun TLV value longer than 32767 bytes");
        }
        payload.push_back(tlv.tag);
        appendLength(payload, tlv.value.size());
        payload.insert(payload.end(), tlv.value.begin(), tlv.value.end());
        if (payload.size() > maxPayloadSize) {
            throw std::length_error("HDHomeRun packet payload longer than 65535 bytes");
        }
    }

    std::vector<std::uint8_t> out;
    out.reserve(headerSize + payload.size() + crcSize);
    out.push_back(static_cast<std::uint8_t>(type >> 8));
    out.push_back(static_cast<std::uint8_t>(type));
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    // Taken over header and payload together, so it must come after both are in `out` and before
    // its own bytes are added, lowest byte first.
    const std::uint32_t crc = crc32(out);
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(crc >> shift));
    }
    return out;
}

std::optional<HDHRPacket> HDHRPacket::decode(std::span<const std::uint8_t> bytes) {
    ByteReader reader(bytes);
    auto type = reader.u16be();
    auto length = reader.u16be();
    // The size must match exactly, so trailing bytes are refused as well as missing ones: a
    // payload of 6 bytes needs a datagram of 14, with 4 for the header and 4 for the CRC.
    if (!type || !length || reader.remaining() != std::size_t{*length} + crcSize) {
        return std::nullopt;
    }
    auto payload = reader.bytes(*length);
    auto crc = reader.u32le();
    if (!payload || !crc || *crc != crc32(bytes.first(headerSize + *length))) {
        return std::nullopt;
    }

    // Check the fields before keeping any, so that a malformed datagram costs no allocation.
    std::size_t fieldCount = 0;
    if (!forEachField(*payload, [&](std::uint8_t, std::span<const std::uint8_t>) { ++fieldCount; })) {
        return std::nullopt;
    }
    HDHRPacket packet;
    packet.type = *type;
    packet.tlvs.reserve(fieldCount);
    // The result needs no look: the same payload has just passed the same walk. Values are copied,
    // so the packet does not depend on the caller's buffer.
    forEachField(*payload, [&](std::uint8_t tag, std::span<const std::uint8_t> value) {
        packet.tlvs.push_back(TLV{tag, std::vector<std::uint8_t>(value.begin(), value.end())});
    });
    return packet;
}

// When a tag occurs more than once, the earliest field wins; the caller gets a copy of it.
std::optional<HDHRPacket::TLV> HDHRPacket::firstValue(std::uint8_t tag) const {
    auto it = std::find_if(tlvs.begin(), tlvs.end(), [tag](const TLV& tlv) { return tlv.tag == tag; });
    if (it == tlvs.end()) {
        return std::nullopt;
    }
    return *it;
}

std::uint32_t HDHRPacket::crc32(std::span<const std::uint8_t> bytes) {
    // Built on the first call; C++ makes that initialisation happen once even when threads arrive
    // together.
    static const std::array<std::uint32_t, 256> table = makeCRCTable();
    // Starting from all ones makes leading zero bytes count, which a start from 0 would not
    // notice. With the inversion at the end, empty input gives 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t byte : bytes) {
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

} // namespace ondaro
