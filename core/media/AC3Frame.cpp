#include "core/media/AC3Frame.h"

#include "core/common/ByteReader.h"

#include <array>

namespace ondaro::AC3Frame {

namespace {

constexpr std::uint8_t syncHigh = 0x0B;
constexpr std::uint8_t syncLow = 0x77;

// bsid above this is E-AC-3 (Annex E uses 16; 11 to 15 are kept for it too).
constexpr std::uint8_t maxAC3BitStreamID = 10;
constexpr unsigned bitStreamIDShift = 3;

constexpr std::uint8_t reservedSampleRateCode = 3;
constexpr std::array<double, 3> sampleRates = {48000, 44100, 32000};
constexpr std::array<std::uint32_t, 8> channelsByCodingMode = {2, 1, 2, 3, 3, 4, 4, 5};

// Nominal bit rates in kbit/s by frmsizecod / 2 (A/52 Table 5.18).
constexpr std::array<std::uint32_t, 19> bitRates = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                                    192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr std::uint8_t maxFrameSizeCode = 37;
constexpr std::uint8_t frameSizeCodeMask = 0x3F;

constexpr std::uint8_t eac3FrameSizeHighMask = 0x07;
constexpr std::uint8_t eac3CodingModeMask = 0x07;
constexpr std::uint8_t lfeOnMask = 0x01;

// AC-3 byte 6: acmod in the top three bits, then the optional mix-level fields and lfeon.
constexpr unsigned codingModeShift = 5;
constexpr unsigned lfeBasePosition = 3;
constexpr unsigned mixLevelBits = 2;
constexpr std::uint8_t codingModeMono = 1;
constexpr std::uint8_t codingModeStereo = 2;
constexpr std::uint8_t firstSurroundCodingMode = 4;

int ac3FrameWords(std::uint8_t sampleRateCode, std::uint8_t frameSizeCode) {
    const std::uint32_t rate = bitRates[frameSizeCode / 2];
    switch (sampleRateCode) {
    case 0:
        return static_cast<int>(2 * rate);
    case 1:
        // 44.1 kHz frames alternate between two sizes to keep the bit rate; the odd code is the
        // padded one.
        return static_cast<int>(rate * 96000 / 44100 + (frameSizeCode & 1));
    default:
        return static_cast<int>(3 * rate);
    }
}

} // namespace

std::optional<Header> parseHeader(std::span<const std::uint8_t> data, std::size_t offset) {
    if (offset > data.size()) {
        return std::nullopt;
    }
    ByteReader reader(data.subspan(offset));
    const auto bytes = reader.bytes(headerSize);
    if (!bytes) {
        return std::nullopt;
    }
    const auto b = *bytes;
    if (b[0] != syncHigh || b[1] != syncLow) {
        return std::nullopt;
    }
    const std::uint8_t sampleRateCode = b[4] >> 6;
    if (sampleRateCode == reservedSampleRateCode) {
        return std::nullopt;
    }
    Header header;
    header.sampleRate = sampleRates[sampleRateCode];
    std::uint8_t codingMode = 0;
    bool lfeOn = false;
    const std::uint8_t bitStreamID = b[5] >> bitStreamIDShift;
    if (bitStreamID > maxAC3BitStreamID) {
        const int words = ((b[2] & eac3FrameSizeHighMask) << 8 | b[3]) + 1;
        header.frameSize = words * 2;
        // frmsiz is read as it stands; one so small that the frame would end inside its own
        // header is no frame, and cutting at it would read the next frame's bytes as this one's.
        if (header.frameSize < static_cast<int>(headerSize)) {
            return std::nullopt;
        }
        codingMode = (b[4] >> 1) & eac3CodingModeMask;
        lfeOn = (b[4] & lfeOnMask) != 0;
    } else {
        const std::uint8_t frameSizeCode = b[4] & frameSizeCodeMask;
        if (frameSizeCode > maxFrameSizeCode) {
            return std::nullopt;
        }
        header.frameSize = 2 * ac3FrameWords(sampleRateCode, frameSizeCode);
        codingMode = b[6] >> codingModeShift;
        unsigned position = lfeBasePosition;
        if ((codingMode & 1) != 0 && codingMode != codingModeMono) {
            position += mixLevelBits;
        }
        if (codingMode >= firstSurroundCodingMode) {
            position += mixLevelBits;
        }
        if (codingMode == codingModeStereo) {
            position += mixLevelBits;
        }
        // Never beyond bit 7 of byte 6 with the fields above; a bit past the header would read 0.
        if (position < 8) {
            lfeOn = ((b[6] >> (7 - position)) & 1) != 0;
        }
    }
    header.channelCount = channelsByCodingMode[codingMode] + (lfeOn ? 1 : 0);
    return header;
}

Split split(std::span<const std::uint8_t> data) {
    Split out;
    std::size_t at = 0;
    while (data.size() - at >= headerSize) {
        const auto header = parseHeader(data, at);
        if (!header) {
            ++at;
            continue;
        }
        const auto size = static_cast<std::size_t>(header->frameSize);
        if (size > data.size() - at) {
            break;
        }
        const auto frame = data.subspan(at, size);
        out.frames.emplace_back(frame.begin(), frame.end());
        if (!out.first) {
            out.first = header;
        }
        at += size;
    }
    return out;
}

} // namespace ondaro::AC3Frame
