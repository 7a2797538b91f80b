#pragma once

// Test helpers for the audio encoders: an independent decode of raw AAC packets by libavcodec,
// and the frequency and level of a decoded sine.

#include "core/media/AACEncoder.h"
#include "core/media/ADTS.h"
#include "core/media/FFmpegHandles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ondaro::testing {

// The channels' samples of a decode, planar.
struct DecodedAudio {
    int sampleRate = 0;
    int channels = 0;
    std::vector<std::vector<float>> planes;
};

// Frames each raw packet in ADTS, as the streamers do, and decodes it with libavcodec.
inline DecodedAudio decodeADTS(const std::vector<Bytes>& packets, int sampleRate, int channels) {
    DecodedAudio out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    CodecContextHandle context(avcodec_alloc_context3(codec));
    EXPECT_EQ(avcodec_open2(context.get(), codec, nullptr), 0);
    PacketHandle packet = makePacket();
    FrameHandle frame = makeFrame();
    for (const auto& raw : packets) {
        const auto framed = adtsFramed(raw, sampleRate, channels);
        EXPECT_TRUE(framed.has_value());
        const auto header = ADTSHeader::parse(*framed);
        EXPECT_TRUE(header && header->frameLength == framed->size());
        EXPECT_EQ(av_new_packet(packet.get(), static_cast<int>(framed->size())), 0);
        std::copy(framed->begin(), framed->end(), packet->data);
        EXPECT_EQ(avcodec_send_packet(context.get(), packet.get()), 0);
        av_packet_unref(packet.get());
        while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
            EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
            EXPECT_EQ(frame->nb_samples, AACEncoder::samplesPerPacket);
            out.sampleRate = frame->sample_rate;
            out.channels = frame->ch_layout.nb_channels;
            out.planes.resize(static_cast<std::size_t>(out.channels));
            for (int c = 0; c < out.channels; ++c) {
                const auto* data = reinterpret_cast<const float*>(frame->data[c]);
                out.planes[static_cast<std::size_t>(c)].insert(out.planes[static_cast<std::size_t>(c)].end(),
                                                               data, data + frame->nb_samples);
            }
            av_frame_unref(frame.get());
        }
    }
    return out;
}

// Frequency from rising zero crossings and RMS level, away from the encoder's start-up.
struct Measure {
    double frequency = 0;
    double rms = 0;
};

inline Measure measure(const std::vector<float>& samples, int rate) {
    Measure m;
    const std::size_t from = 4096;
    if (samples.size() < from + rate / 2) {
        ADD_FAILURE() << "too few samples: " << samples.size();
        return m;
    }
    std::size_t first = 0;
    std::size_t last = 0;
    int crossings = 0;
    double sum = 0;
    for (std::size_t i = from; i < samples.size(); ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) {
                first = i;
            }
            last = i;
            ++crossings;
        }
    }
    m.frequency =
        crossings > 1 ? (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first) : 0;
    m.rms = std::sqrt(sum / static_cast<double>(samples.size() - from));
    return m;
}

} // namespace ondaro::testing
