#include "core/media/TSAudioConverter.h"

#include "core/media/ADTS.h"
#include "core/media/FFmpegHandles.h"
#include "core/media/MP3Reframer.h"
#include "core/media/MPEGTS.h"
#include "core/media/TSProgramMap.h"
#include "tests/media/AudioTestSupport.h"
#include "tests/media/MediaTestSupport.h"
#include "tests/support/SharedClip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using Codec = TSAudioConverter::Codec;
using Format = TSAudioConverter::Format;

constexpr double sineFrequency = 1000;

Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A transport stream of four seconds of a 1 kHz sine (and small pictures), in `codecs`.
std::filesystem::path clip(const std::string& name, const std::string& sound, const std::string& codecs) {
    std::string error;
    const auto path = testing::sharedClip(
        name,
        "-f lavfi -i testsrc2=size=160x90:rate=25 -f lavfi -i sine=frequency=" +
            std::to_string(static_cast<int>(sineFrequency)) + ":" + sound +
            " -t 4 -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p " + codecs + " -f mpegts",
        &error);
    EXPECT_EQ(error, "");
    return path;
}

// The file's audio PID as its PMT names it, and that PID's packets in order.
struct Source {
    TSProgramMap::Stream stream;
    std::vector<Bytes> packets;
    std::vector<std::uint64_t> pesTimes; // of every PES with a PTS
};

Source sourceOf(const Bytes& file) {
    Source source;
    const auto map = TSProgramMap::find(file, 0, mpegts::TS_PACKET_SIZE);
    if (!map || !map->audio) {
        ADD_FAILURE() << "no audio stream in the file's PMT";
        return source;
    }
    source.stream = *map->audio;
    for (std::size_t at = 0; at + mpegts::TS_PACKET_SIZE <= file.size(); at += mpegts::TS_PACKET_SIZE) {
        const std::uint16_t pid = static_cast<std::uint16_t>(((file[at + 1] & 0x1F) << 8) | file[at + 2]);
        if (pid == source.stream.pid) {
            source.packets.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                                        file.begin() +
                                            static_cast<std::ptrdiff_t>(at + mpegts::TS_PACKET_SIZE));
        }
    }
    auto units = testing::payloadUnits(testing::parsePackets(file, true));
    for (const auto& pes : units[source.stream.pid]) {
        if (pes.size() >= 14 && (pes[7] & 0x80)) {
            source.pesTimes.push_back(testing::timestampValue(std::span(pes).subspan(9, 5)));
        }
    }
    return source;
}

// What came out: each PES's PTS and frame, and the frames decoded by libavcodec.
struct Converted {
    std::vector<std::uint64_t> times;
    std::vector<Bytes> frames;
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> left;
    int decodeErrors = 0;
};

Converted readConverted(const Bytes& out, AVCodecID codec) {
    Converted result;
    const auto packets = testing::parsePackets(out);
    for (const auto& packet : packets) {
        EXPECT_EQ(packet.pid, mpegts::PID_AUDIO);
    }
    auto units = testing::payloadUnits(packets);
    for (const auto& pes : units[mpegts::PID_AUDIO]) {
        EXPECT_GE(pes.size(), 14u);
        EXPECT_EQ(pes[3], mpegts::STREAM_ID_AUDIO);
        EXPECT_EQ(pes[7] & 0xC0, 0x80) << "a PTS alone";
        result.times.push_back(testing::timestampValue(std::span(pes).subspan(9, 5)));
        result.frames.emplace_back(pes.begin() + 9 + pes[8], pes.end());
    }
    const AVCodec* decoder = avcodec_find_decoder(codec);
    CodecContextHandle context(avcodec_alloc_context3(decoder));
    EXPECT_EQ(avcodec_open2(context.get(), decoder, nullptr), 0);
    PacketHandle packet = makePacket();
    FrameHandle frame = makeFrame();
    for (const auto& data : result.frames) {
        EXPECT_EQ(av_new_packet(packet.get(), static_cast<int>(data.size())), 0);
        std::copy(data.begin(), data.end(), packet->data);
        result.decodeErrors += avcodec_send_packet(context.get(), packet.get()) < 0;
        av_packet_unref(packet.get());
        while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
            result.sampleRate = frame->sample_rate;
            result.channels = frame->ch_layout.nb_channels;
            const auto* samples = reinterpret_cast<const float*>(frame->extended_data[0]);
            if (frame->format == AV_SAMPLE_FMT_FLTP) {
                result.left.insert(result.left.end(), samples, samples + frame->nb_samples);
            }
            av_frame_unref(frame.get());
        }
    }
    return result;
}

std::uint64_t ticks(std::uint64_t samples, int rate) {
    return samples * 90000 / static_cast<std::uint64_t>(rate);
}

// ---- Which sound, in which format

TEST(TSAudioConverterTest, TheCodecAndFormatAreReadFromTheStreamTypeAndTheFirstFrame) {
    struct Case {
        std::string name;
        std::string sound;
        std::string codecs;
        std::optional<Format> format;
    };
    const std::vector<Case> cases = {
        {"aac-44k.ts", "sample_rate=44100", "-ac 2 -c:a aac", Format{Codec::aac, 44100, 2}},
        {"mp2-48k-mono.ts", "sample_rate=48000", "-ac 1 -c:a mp2", Format{Codec::mpegAudio, 48000, 1}},
        {"mp3-32k.ts", "sample_rate=32000", "-ac 2 -c:a libmp3lame", Format{Codec::mpegAudio, 32000, 2}},
        {"mp3-22k.ts", "sample_rate=22050", "-ac 1 -c:a libmp3lame", Format{Codec::mpegAudio, 22050, 1}},
        {"ac3-51.ts", "sample_rate=48000", "-ac 6 -c:a ac3", Format{Codec::ac3, 48000, 6}},
        // A private PES stream with a descriptor, as DVB carries AC-3.
        {"ac3-dvb.ts", "sample_rate=44100", "-ac 2 -c:a ac3 -mpegts_flags system_b",
         Format{Codec::ac3, 44100, 2}},
        {"eac3-44k.ts", "sample_rate=44100", "-ac 2 -c:a eac3", Format{Codec::eac3, 44100, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = fileBytes(clip(c.name, c.sound, c.codecs));
        const Source source = sourceOf(file);
        const auto data = TSAudioConverter::elementaryStreamOf(file, 188, 0, source.stream.pid);
        ASSERT_FALSE(data.empty());
        const auto codec = TSAudioConverter::codecOf(source.stream.streamType, data);
        ASSERT_EQ(codec, c.format ? std::optional(c.format->codec) : std::nullopt);
        EXPECT_EQ(TSAudioConverter::formatOf(*codec, data), c.format);
    }
    EXPECT_EQ(TSAudioConverter::codecOf(mpegts::STREAM_TYPE_AAC_LATM, {}), std::nullopt);
    EXPECT_EQ(TSAudioConverter::codecOf(mpegts::STREAM_TYPE_DTS, {}), std::nullopt);
    EXPECT_EQ(TSAudioConverter::codecOf(mpegts::STREAM_TYPE_PRIVATE_PES, testing::pattern(5000)),
              std::nullopt)
        << "a private stream that holds no frame";
    EXPECT_EQ(TSAudioConverter::formatOf(Codec::aac, testing::pattern(5000)), std::nullopt);
    EXPECT_EQ(TSAudioConverter::formatOf(Codec::aac, {}), std::nullopt);
}

// ---- The converted sound

TEST(TSAudioConverterTest, SoundIsConvertedToTheTunesRateAndChannelsOnTheSourcesClock) {
    struct Case {
        std::string name;
        std::string sound;
        std::string codecs;
        int rate;
        int channels;
        AVCodecID decoder; // of the output
    };
    const std::vector<Case> cases = {
        {"aac-44k.ts", "sample_rate=44100", "-ac 2 -c:a aac", 48000, 2, AV_CODEC_ID_AAC},
        {"aac-48k-mono.ts", "sample_rate=48000", "-ac 1 -c:a aac", 48000, 2, AV_CODEC_ID_AAC},
        {"mp2-48k-mono.ts", "sample_rate=48000", "-ac 1 -c:a mp2", 44100, 2, AV_CODEC_ID_MP3},
        {"mp3-32k.ts", "sample_rate=32000", "-ac 2 -c:a libmp3lame", 48000, 2, AV_CODEC_ID_MP3},
        // MP3 cannot carry 8 kHz: AAC does.
        {"mp3-32k.ts", "sample_rate=32000", "-ac 2 -c:a libmp3lame", 8000, 1, AV_CODEC_ID_AAC},
        {"ac3-51.ts", "sample_rate=48000", "-ac 6 -c:a ac3", 48000, 2, AV_CODEC_ID_AAC},
        {"eac3-44k.ts", "sample_rate=44100", "-ac 2 -c:a eac3", 48000, 2, AV_CODEC_ID_AAC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " to " + std::to_string(c.rate));
        const Bytes file = fileBytes(clip(c.name, c.sound, c.codecs));
        const Source source = sourceOf(file);
        ASSERT_FALSE(source.pesTimes.empty());
        const auto data = TSAudioConverter::elementaryStreamOf(file, 188, 0, source.stream.pid);
        const auto format =
            TSAudioConverter::formatOf(*TSAudioConverter::codecOf(source.stream.streamType, data), data);
        ASSERT_TRUE(format);
        auto converter = TSAudioConverter::make(*format, c.rate, c.channels);
        ASSERT_TRUE(converter);
        EXPECT_EQ(converter->outputStreamType(), c.decoder == AV_CODEC_ID_MP3
                                                     ? mpegts::STREAM_TYPE_MPEG1_AUDIO
                                                     : mpegts::STREAM_TYPE_AAC_ADTS);
        Bytes out;
        for (const auto& packet : source.packets) {
            converter->push(packet, 0, out);
        }
        converter->finish(0, out);
        EXPECT_FALSE(converter->gaveUp());

        const Converted converted = readConverted(out, c.decoder);
        ASSERT_GT(converted.frames.size(), 20u);
        EXPECT_EQ(converted.decodeErrors, 0);
        EXPECT_EQ(converted.sampleRate, c.rate);
        EXPECT_EQ(converted.channels, c.channels);
        const int samplesPerFrame = c.decoder == AV_CODEC_ID_AAC ? 1024 : c.rate < 32000 ? 576 : 1152;
        for (const auto& frame : converted.frames) {
            if (c.decoder == AV_CODEC_ID_AAC) {
                const auto header = ADTSHeader::parse(frame);
                ASSERT_TRUE(header);
                EXPECT_EQ(header->sampleRate, static_cast<std::uint32_t>(c.rate));
                EXPECT_EQ(header->frameLength, frame.size()) << "one ADTS frame a PES";
            } else {
                const auto header = MP3Reframer::FrameHeader::decode(frame);
                ASSERT_TRUE(header);
                EXPECT_EQ(header->sampleRate, c.rate);
            }
        }
        // One clock: the source's first PTS less the encoder's delay (AAC's 1024 samples, LAME's
        // 1105), then each frame after the one before.
        const std::uint64_t priming = c.decoder == AV_CODEC_ID_AAC ? 1024 : 1105;
        EXPECT_EQ(converted.times.front(), source.pesTimes.front() - ticks(priming, c.rate));
        for (std::size_t i = 1; i < converted.times.size(); ++i) {
            EXPECT_EQ(converted.times[i], converted.times.front() + ticks(i * samplesPerFrame, c.rate)) << i;
        }
        // All of the sound (its last PES lasts a fifth of a second at most), and no more than the
        // frames that push the encoder's last out.
        const double seconds = static_cast<double>(converted.times.size() * samplesPerFrame) / c.rate;
        const double sourceSeconds =
            static_cast<double>(source.pesTimes.back() - source.pesTimes.front()) / 90000;
        EXPECT_GT(seconds, sourceSeconds);
        EXPECT_LT(seconds, sourceSeconds + 0.2 + 3.0 * samplesPerFrame / c.rate);
        // The sine's pitch, away from the encoder's start and the silence that ends it.
        auto samples = converted.left;
        samples.resize(samples.size() > 4096 ? samples.size() - 4096 : 0);
        if (c.decoder == AV_CODEC_ID_AAC && samples.size() > 8192) {
            EXPECT_NEAR(testing::measure(samples, c.rate).frequency, sineFrequency, 2);
        }
    }
}

// Two files joined (the second's clock starts again) and a stream entered mid-PES: each frame
// keeps the source's time, and a time that leaves the running clock starts it again.
TEST(TSAudioConverterTest, AJumpOfTheSourcesClockIsFollowedAndAMidStreamStartWaitsForATime) {
    const Bytes one = fileBytes(clip("aac-44k.ts", "sample_rate=44100", "-ac 2 -c:a aac"));
    const Source source = sourceOf(one);
    ASSERT_GT(source.packets.size(), 40u);
    std::vector<Bytes> packets(source.packets.begin() + 7, source.packets.end()); // mid-PES
    packets.insert(packets.end(), source.packets.begin(), source.packets.end());
    auto converter = TSAudioConverter::make(Format{Codec::aac, 44100, 2}, 48000, 2);
    ASSERT_TRUE(converter);
    Bytes out;
    for (const auto& packet : packets) {
        converter->push(packet, 0, out);
    }
    converter->finish(0, out);
    const Converted converted = readConverted(out, AV_CODEC_ID_AAC);
    ASSERT_GT(converted.times.size(), 100u);
    // Each clock starts the encoder's delay before the sound it carries.
    const std::uint64_t priming = ticks(1024, 48000);
    EXPECT_GT(converted.times.front() + priming, source.pesTimes.front())
        << "the first PES was entered mid-way";
    EXPECT_TRUE(std::find(source.pesTimes.begin(), source.pesTimes.end(),
                          converted.times.front() + priming) != source.pesTimes.end())
        << "it starts at a PES's time";
    std::size_t jumps = 0;
    for (std::size_t i = 1; i < converted.times.size(); ++i) {
        if (converted.times[i] < converted.times[i - 1]) {
            ++jumps;
            EXPECT_EQ(converted.times[i] + priming, source.pesTimes.front()) << "the second file's clock";
        }
    }
    EXPECT_EQ(jumps, 1u);
    EXPECT_EQ(converted.decodeErrors, 0);
}

// The source's packets with every PES's PTS moved so that the first is `first` (on the 33-bit clock).
std::vector<Bytes> retimed(const Source& source, std::uint64_t first) {
    std::vector<Bytes> packets = source.packets;
    const std::uint64_t shift = (first - source.pesTimes.front()) & mpegts::TIMESTAMP_MASK;
    for (Bytes& packet : packets) {
        std::size_t at = mpegts::TS_HEADER_SIZE;
        if (packet[3] & 0x20) {
            at += 1 + std::size_t{packet[mpegts::TS_HEADER_SIZE]};
        }
        if (!(packet[1] & mpegts::TS_PAYLOAD_UNIT_START) || at + 14 > packet.size() ||
            !(packet[at + 7] & 0x80)) {
            continue;
        }
        std::uint8_t* field = &packet[at + 9];
        const std::uint64_t pts = (mpegts::readTimestamp(field) + shift) & mpegts::TIMESTAMP_MASK;
        field[0] = static_cast<std::uint8_t>((field[0] & 0xF1) | ((pts >> 29) & 0x0E));
        field[1] = static_cast<std::uint8_t>(pts >> 22);
        field[2] = static_cast<std::uint8_t>((field[2] & 0x01) | ((pts >> 14) & 0xFE));
        field[3] = static_cast<std::uint8_t>(pts >> 7);
        field[4] = static_cast<std::uint8_t>((field[4] & 0x01) | ((pts << 1) & 0xFE));
    }
    return packets;
}

// The end of a source is found on its clock: where its first time lies within the encoder's delay
// of 0, the output's first lies past the 33-bit wrap, and the last frames the encoder held were
// never sent. Wherever the source's clock stands, all of its sound goes out, each frame after the
// one before.
TEST(TSAudioConverterTest, TheLastFramesGoOutWhereverTheSourcesClockStands) {
    const Bytes file = fileBytes(clip("aac-44k.ts", "sample_rate=44100", "-ac 2 -c:a aac"));
    const Source source = sourceOf(file);
    ASSERT_GT(source.packets.size(), 40u);
    const auto convert = [&](std::uint64_t first) {
        auto converter = TSAudioConverter::make(Format{Codec::aac, 44100, 2}, 48000, 2);
        EXPECT_TRUE(converter);
        Bytes out;
        for (const auto& packet : retimed(source, first)) {
            converter->push(packet, 0, out);
        }
        converter->finish(0, out);
        return readConverted(out, AV_CODEC_ID_AAC);
    };
    const Converted reference = convert(source.pesTimes.front());
    ASSERT_GT(reference.times.size(), 150u);
    const std::uint64_t priming = ticks(1024, 48000);
    for (const std::uint64_t first : {std::uint64_t{0}, priming - 1, mpegts::TIMESTAMP_MASK - 90000}) {
        SCOPED_TRACE(first);
        const Converted converted = convert(first);
        ASSERT_EQ(converted.times.size(), reference.times.size()) << "every frame of the sound";
        EXPECT_TRUE(converted.frames == reference.frames) << "the same sound";
        EXPECT_EQ(converted.times.front(), (first - priming) & mpegts::TIMESTAMP_MASK);
        for (std::size_t i = 1; i < converted.times.size(); ++i) {
            EXPECT_EQ(mpegts::timestampStep(converted.times[i], converted.times[i - 1]),
                      static_cast<std::int64_t>(reference.times[i] - reference.times[i - 1]))
                << i;
        }
    }
}

// Damage on the way (lost packets in the middle of frames, a PES with no time, noise) costs the
// frames it hit and nothing more: the sound goes on, on the source's clock.
TEST(TSAudioConverterTest, DamagedPacketsCostTheirFramesAndNotTheClock) {
    const Bytes file = fileBytes(clip("aac-44k.ts", "sample_rate=44100", "-ac 2 -c:a aac"));
    const Source source = sourceOf(file);
    ASSERT_GT(source.packets.size(), 100u);
    auto converter = TSAudioConverter::make(Format{Codec::aac, 44100, 2}, 48000, 2);
    ASSERT_TRUE(converter);
    Bytes out;
    for (std::size_t i = 0; i < source.packets.size(); ++i) {
        Bytes packet = source.packets[i];
        if (i % 25 == 13) {
            std::fill(packet.begin() + 4, packet.end(), 0x5A); // noise where the payload was
        }
        converter->push(packet, 0, out);
    }
    // Packets of noise, a payload-unit start that is no PES, and one too short to read.
    for (std::uint8_t i = 0; i < 50; ++i) {
        Bytes packet = testing::pattern(188, i);
        packet[0] = 0x47;
        packet[1] = static_cast<std::uint8_t>(i % 2 ? 0x41 : 0x01);
        packet[3] = static_cast<std::uint8_t>(0x10 | (i & 0x0F));
        converter->push(packet, 0, out);
    }
    converter->push(Bytes(100, 0x47), 0, out);
    converter->finish(0, out);
    EXPECT_FALSE(converter->gaveUp());

    const Converted converted = readConverted(out, AV_CODEC_ID_AAC);
    ASSERT_GT(converted.times.size(), 100u);
    EXPECT_EQ(converted.decodeErrors, 0);
    for (std::size_t i = 1; i < converted.times.size(); ++i) {
        EXPECT_GT(converted.times[i], converted.times[i - 1]) << i;
    }
    // The last frames' time: where the source's sound ended, give or take the frames lost.
    const double end = static_cast<double>(converted.times.back() - converted.times.front()) / 90000;
    const double sourceEnd = static_cast<double>(source.pesTimes.back() - source.pesTimes.front()) / 90000;
    EXPECT_NEAR(end, sourceEnd, 0.3);
}

} // namespace
} // namespace ondaro
