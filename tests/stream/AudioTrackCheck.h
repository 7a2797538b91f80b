#pragma once

// Reads the sound of a produced transport stream frame by frame, as a player's parser does: every
// PES of an MPEG audio stream id is split into its ADTS or MPEG audio frames, and every PES of
// private stream 1 that opens with an AC-3 sync frame into its AC-3 frames, each timed from its
// PES's PTS and the samples before it. Tests check the frames for holes, overlaps and a change of
// sample rate.

#include "tests/media/MediaTestSupport.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro::testing {

struct AudioFrame {
    std::int64_t start = 0;    // 90 kHz
    std::int64_t duration = 0; // 90 kHz
    int sampleRate = 0;
    int channels = 0;
};

// The frame header at `at`: its length, rate, channels and samples; none where there is none.
struct AudioFrameHeader {
    std::size_t length = 0;
    int sampleRate = 0;
    int channels = 0;
    int samples = 0;
};

inline std::optional<AudioFrameHeader> ac3FrameHeader(std::span<const std::uint8_t> b) {
    // syncword 0x0B77, crc1, then fscod (2 bits) and frmsizecod (6 bits); bsid after them.
    if (b.size() < 7 || b[0] != 0x0B || b[1] != 0x77 || (b[5] >> 3) > 10) {
        return std::nullopt;
    }
    const int rateCode = b[4] >> 6;
    const int sizeCode = b[4] & 0x3F;
    if (rateCode == 3 || sizeCode > 37) {
        return std::nullopt;
    }
    static constexpr int kbps[] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                   192, 224, 256, 320, 384, 448, 512, 576, 640};
    static constexpr int rates[] = {48000, 44100, 32000};
    const int bitRate = kbps[sizeCode / 2];
    // Words of 16 bits in 1536 samples: 2 per kbit/s at 48 kHz, 3 at 32 kHz, and at 44.1 kHz the
    // whole part of 96000/44100 per kbit/s, with a word more for odd codes.
    std::size_t words = 0;
    if (rateCode == 0) {
        words = static_cast<std::size_t>(2 * bitRate);
    } else if (rateCode == 2) {
        words = static_cast<std::size_t>(3 * bitRate);
    } else {
        words = static_cast<std::size_t>(bitRate * 96000 / 44100 + (sizeCode & 1));
    }
    const int acmod = b[6] >> 5;
    static constexpr int channels[] = {2, 1, 2, 3, 3, 4, 4, 5};
    return AudioFrameHeader{2 * words, rates[rateCode], channels[acmod], 1536};
}

inline std::optional<AudioFrameHeader> audioFrameHeader(std::span<const std::uint8_t> b) {
    if (const auto ac3 = ac3FrameHeader(b)) {
        return ac3;
    }
    if (b.size() < 7 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) {
        return std::nullopt;
    }
    if ((b[1] & 0xF6) == 0xF0) { // ADTS: layer 00
        static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
        const int index = (b[2] >> 2) & 0x0F;
        if (index > 12) {
            return std::nullopt;
        }
        const std::size_t length = ((b[3] & 0x03u) << 11) | (std::size_t{b[4]} << 3) | (b[5] >> 5);
        return AudioFrameHeader{length, rates[index], ((b[2] & 0x01) << 2) | (b[3] >> 6),
                                1024 * ((b[6] & 0x03) + 1)};
    }
    // MPEG audio layer III (or II).
    const int version = (b[1] >> 3) & 0x03; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int layer = (b[1] >> 1) & 0x03;   // 1: III, 2: II
    const int bitrateIndex = b[2] >> 4;
    const int rateIndex = (b[2] >> 2) & 0x03;
    if (version == 1 || (layer != 1 && layer != 2) || bitrateIndex == 0 || bitrateIndex == 15 ||
        rateIndex == 3) {
        return std::nullopt;
    }
    static constexpr int mpeg1Rates[] = {44100, 48000, 32000};
    const int rate = mpeg1Rates[rateIndex] / (version == 3 ? 1 : version == 2 ? 2 : 4);
    static constexpr int l3v1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr int l3v2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr int l2v1[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    const int kbps = layer == 2 ? (version == 3 ? l2v1[bitrateIndex] : l3v2[bitrateIndex])
                                : (version == 3 ? l3v1[bitrateIndex] : l3v2[bitrateIndex]);
    const int samples = layer == 2 || version == 3 ? 1152 : 576;
    const int padding = (b[2] >> 1) & 0x01;
    const std::size_t length = static_cast<std::size_t>(samples / 8 * kbps * 1000 / rate + padding);
    return AudioFrameHeader{length, rate, (b[3] >> 6) == 3 ? 1 : 2, samples};
}

// Every frame of sound, in stream order, from the PES of MPEG audio stream ids and the AC-3 PES of
// private stream 1.
inline std::vector<AudioFrame> audioFrames(std::span<const std::uint8_t> stream) {
    std::vector<AudioFrame> frames;
    for (const auto& [pid, units] : payloadUnits(parsePackets(stream, true))) {
        for (const auto& pes : units) {
            if (pes.size() < 14 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[7] & 0x80) == 0) {
                continue;
            }
            std::size_t at = 9 + std::size_t{pes[8]};
            const bool ac3 =
                pes[3] == 0xBD && ac3FrameHeader(std::span(pes).subspan(std::min(at, pes.size())));
            if ((pes[3] & 0xE0) != 0xC0 && !ac3) {
                continue;
            }
            auto time = static_cast<std::int64_t>(timestampValue(std::span(pes).subspan(9, 5)));
            while (at < pes.size()) {
                const auto header = audioFrameHeader(std::span(pes).subspan(at));
                if (!header || header->length == 0) {
                    ADD_FAILURE() << "no frame header at " << at << " of a PES at " << time;
                    break;
                }
                const std::int64_t duration = std::int64_t{header->samples} * 90000 / header->sampleRate;
                frames.push_back({time, duration, header->sampleRate, header->channels});
                time += duration;
                at += header->length;
            }
        }
    }
    return frames;
}

// What is wrong with the frames' timing and format, one line each: a hole or an overlap of more
// than `tolerance` ticks between one frame's end and the next one's start, and every change of
// sample rate or channels. Empty when the sound is one continuous run in one format.
inline std::string audioFaults(const std::vector<AudioFrame>& frames, std::int64_t tolerance) {
    std::ostringstream faults;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const AudioFrame& before = frames[i - 1];
        const AudioFrame& frame = frames[i];
        const std::int64_t gap = frame.start - (before.start + before.duration);
        if (gap > tolerance || gap < -tolerance) {
            faults << "frame " << i << " at " << frame.start << ": " << (gap > 0 ? "hole" : "overlap")
                   << " of " << gap << " ticks\n";
        }
        if (frame.sampleRate != before.sampleRate || frame.channels != before.channels) {
            faults << "frame " << i << " at " << frame.start << ": " << before.sampleRate << " Hz "
                   << before.channels << " ch becomes " << frame.sampleRate << " Hz " << frame.channels
                   << " ch\n";
        }
    }
    return faults.str();
}

// The first and the last presentation time of the pictures (PES of video stream ids).
struct PictureSpan {
    std::int64_t first = 0;
    std::int64_t last = 0;
};
inline std::optional<PictureSpan> pictureSpan(std::span<const std::uint8_t> stream) {
    std::optional<PictureSpan> span;
    for (const auto& [pid, units] : payloadUnits(parsePackets(stream, true))) {
        for (const auto& pes : units) {
            if (pes.size() < 14 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[3] & 0xF0) != 0xE0 ||
                (pes[7] & 0x80) == 0) {
                continue;
            }
            const auto pts = static_cast<std::int64_t>(timestampValue(std::span(pes).subspan(9, 5)));
            if (!span) {
                span = PictureSpan{pts, pts};
            }
            span->first = std::min(span->first, pts);
            span->last = std::max(span->last, pts);
        }
    }
    return span;
}

inline std::set<int> sampleRates(const std::vector<AudioFrame>& frames) {
    std::set<int> rates;
    for (const auto& frame : frames) {
        rates.insert(frame.sampleRate);
    }
    return rates;
}

} // namespace ondaro::testing
