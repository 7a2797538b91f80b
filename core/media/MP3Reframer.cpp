/*
 * Accumulates stream bytes and gives them back one Layer III frame at a time. Bytes go in through
 * append(); nextFrame() then looks for a sync pattern, decodes the header there to learn the
 * frame's length, and copies the frame out once that many bytes are buffered. Both share buffer_
 * and start_, the offset of the first unconsumed byte. An empty result leaves a possible partial
 * frame buffered, so the caller appends more and asks again.
 */
#include "core/media/MP3Reframer.h"

#include "core/common/ByteReader.h"

namespace ondaro {

namespace {

constexpr std::size_t MP3_HEADER_SIZE = 4;
constexpr std::size_t MP3_MIN_FRAME_LENGTH = 24;
constexpr std::uint8_t MP3_SYNC_HIGH = 0xFF;
constexpr std::uint8_t MP3_SYNC_LOW = 0xE0;

constexpr int VERSION_MPEG1 = 3;
constexpr int VERSION_RESERVED = 1;
constexpr int LAYER_III = 1;
constexpr int RATE_INDEX_RESERVED = 3;
constexpr int BITRATE_FREE = 0;
constexpr int BITRATE_BAD = 15;

constexpr int MPEG1_SAMPLE_RATES[] = {44100, 48000, 32000};
// Layer III bit rates in kbit/s for indices 1 … 14.
constexpr int MPEG1_L3_KBPS[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr int MPEG2_L3_KBPS[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};

std::optional<std::size_t> findSync(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        // At or above 0xE0 means the top three bits are set, which with 0xFF makes the 11 sync
        // bits. This is a cheap filter, and decode() still has to accept the header.
        if (bytes[i] == MP3_SYNC_HIGH && bytes[i + 1] >= MP3_SYNC_LOW) {
            return i;
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<MP3Reframer::FrameHeader>
MP3Reframer::FrameHeader::decode(std::span<const std::uint8_t> bytes) {
    ByteReader reader(bytes);
    auto header = reader.bytes(MP3_HEADER_SIZE);
    if (!header) {
        return std::nullopt;
    }
    const std::uint8_t b0 = (*header)[0], b1 = (*header)[1], b2 = (*header)[2];
    const int version = (b1 >> 3) & 3;
    const int layer = (b1 >> 1) & 3;
    const int rateIndex = (b2 >> 2) & 3;
    const int bitRateIndex = b2 >> 4;
    if (b0 != MP3_SYNC_HIGH || b1 < MP3_SYNC_LOW || version == VERSION_RESERVED || layer != LAYER_III ||
        rateIndex == RATE_INDEX_RESERVED || bitRateIndex == BITRATE_FREE || bitRateIndex == BITRATE_BAD) {
        return std::nullopt;
    }
    const bool mpeg1 = version == VERSION_MPEG1;
    FrameHeader result;
    // MPEG-2 halves the MPEG-1 rates, MPEG-2.5 (version 0) quarters them.
    result.sampleRate = MPEG1_SAMPLE_RATES[rateIndex] / (mpeg1 ? 1 : version == 2 ? 2 : 4);
    // The tables start at index 1, and the check above has ruled out 0 and 15, so the subscript
    // stays within 0 to 13.
    result.bitRate = (mpeg1 ? MPEG1_L3_KBPS : MPEG2_L3_KBPS)[bitRateIndex - 1] * 1000;
    result.samplesPerFrame = mpeg1 ? 1152 : 576;
    const int padding = (b2 >> 1) & 1;
    // Integer division drops the fraction before padding is added: MPEG-1 at 128 kbit/s and 44100
    // Hz gives 144 * 128000 / 44100 = 417, or 418 with padding.
    result.frameLength =
        static_cast<std::size_t>((result.samplesPerFrame / 8) * result.bitRate / result.sampleRate + padding);
    if (result.frameLength < MP3_MIN_FRAME_LENGTH) {
        return std::nullopt;
    }
    return result;
}

void MP3Reframer::append(std::span<const std::uint8_t> bytes) {
    // Moving the remaining bytes invalidates spans obtained earlier from buffered().
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<MP3Reframer::Bytes> MP3Reframer::nextFrame() {
    while (true) {
        const auto pending = buffered();
        const auto sync = findSync(pending);
        if (!sync) {
            // The last byte may be the first half of a sync split across appends.
            if (pending.size() >= 2) {
                discard(pending.size() - 1);
            }
            return std::nullopt;
        }
        discard(*sync);
        const auto candidate = buffered();
        if (candidate.size() < MP3_HEADER_SIZE) {
            return std::nullopt;
        }
        const auto header = FrameHeader::decode(candidate);
        if (!header) {
            // Skip one byte, not the whole header, since a real sync may begin inside it: in FF FF
            // FB the first pair fails to decode and the second is tried next.
            discard(1);
            continue;
        }
        // The header stays in the buffer and is decoded again on the next call; the reported
        // sample count and rate still describe the previous frame.
        if (candidate.size() < header->frameLength) {
            return std::nullopt;
        }
        samplesPerFrame_ = header->samplesPerFrame;
        sampleRate_ = header->sampleRate;
        Bytes frame(candidate.begin(), candidate.begin() + static_cast<std::ptrdiff_t>(header->frameLength));
        discard(header->frameLength);
        return frame;
    }
}

} // namespace ondaro
