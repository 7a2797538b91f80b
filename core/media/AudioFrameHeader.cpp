/*
 * Recognises a compressed audio frame by trying the ADTS, MPEG audio and AC-3 parsers in turn, and
 * puts the first match into one common form that ticks() converts to a duration.
 */
#include "core/media/AudioFrameHeader.h"

#include "core/media/AC3Frame.h"
#include "core/media/ADTS.h"
#include "core/media/MP3Reframer.h"
#include "core/media/MPEGTS.h"

namespace ondaro {

std::int64_t AudioFrameHeader::ticks() const {
    // Multiplies first so that only the final result is rounded: 1024 samples at 44100 Hz give
    // 92160000 / 44100 = 2089 ticks.
    return samples * static_cast<std::int64_t>(mpegts::CLOCK_HZ) / sampleRate;
}

std::optional<AudioFrameHeader> AudioFrameHeader::at(std::span<const std::uint8_t> bytes) {
    AudioFrameHeader header;
    if (const auto adts = ADTSHeader::parse(bytes)) {
        // An AAC raw data block holds 1024 samples, so two blocks give 2048.
        header = {adts->frameLength, std::int64_t{1024} * adts->rawDataBlocks,
                  static_cast<int>(adts->sampleRate)};
    } else if (const auto mp3 = MP3Reframer::FrameHeader::decode(bytes)) {
        header = {mp3->frameLength, mp3->samplesPerFrame, mp3->sampleRate};
    } else if (const auto ac3 = AC3Frame::parseHeader(bytes, 0)) {
        header = {static_cast<std::size_t>(ac3->frameSize), ac3->framesPerPacket,
                  static_cast<int>(ac3->sampleRate)};
    } else {
        return std::nullopt;
    }
    // Keeps a zero rate from the division in ticks(), and a zero length from stalling a walk over
    // frames.
    if (header.length == 0 || header.samples <= 0 || header.sampleRate <= 0) {
        return std::nullopt;
    }
    return header;
}

} // namespace ondaro
