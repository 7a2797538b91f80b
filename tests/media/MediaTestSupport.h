#pragma once

// Test helpers for the media tests: hexadecimal byte strings, an independent reader of
// transport stream packets, and NV12 pictures laid out as ffmpeg's rawvideo writes them.

#include "core/media/FFmpegHandles.h"
#include "core/media/VideoFrame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Bytes 0, 1, 2, … (mod 251) so that a misplaced byte shows.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>((i + seed) % 251);
    }
    return out;
}

struct TSPacket {
    std::uint16_t pid = 0;
    bool unitStart = false;
    std::uint8_t continuity = 0;
    bool hasAdaptation = false;
    std::size_t adaptationLength = 0; // the adaptation_field_length byte
    std::optional<std::uint8_t> flags;
    std::optional<std::uint64_t> pcrBase;
    Bytes stuffing; // adaptation bytes after flags and PCR
    Bytes payload;

    bool discontinuity() const { return flags && (*flags & 0x80); }
};

// Splits a stream into packets, failing the test on anything malformed. Packets of adaptation field
// alone (a clock, an indicator) are malformed unless `adaptationOnly` allows them.
inline std::vector<TSPacket> parsePackets(std::span<const std::uint8_t> stream, bool adaptationOnly = false) {
    std::vector<TSPacket> packets;
    EXPECT_EQ(stream.size() % 188, 0u);
    for (std::size_t at = 0; at + 188 <= stream.size(); at += 188) {
        const auto p = stream.subspan(at, 188);
        EXPECT_EQ(p[0], 0x47) << "packet at " << at;
        TSPacket packet;
        packet.unitStart = (p[1] & 0x40) != 0;
        packet.pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
        packet.continuity = p[3] & 0x0F;
        const std::uint8_t control = (p[3] >> 4) & 0x03;
        EXPECT_TRUE(control == 1 || control == 3 || (adaptationOnly && control == 2))
            << "adaptation_field_control " << int(control);
        if (control == 2) {
            EXPECT_EQ(p[4], 183u) << "an adaptation field alone fills its packet";
        }
        std::size_t payloadAt = 4;
        if (control == 3 || control == 2) {
            packet.hasAdaptation = true;
            packet.adaptationLength = p[4];
            EXPECT_LE(packet.adaptationLength, 183u);
            payloadAt = 5 + packet.adaptationLength;
            if (packet.adaptationLength > 0) {
                packet.flags = p[5];
                std::size_t fieldAt = 6;
                if (*packet.flags & 0x10) {
                    const auto b = p.subspan(6, 6);
                    packet.pcrBase = (std::uint64_t{b[0]} << 25) | (std::uint64_t{b[1]} << 17) |
                                     (std::uint64_t{b[2]} << 9) | (std::uint64_t{b[3]} << 1) | (b[4] >> 7);
                    EXPECT_EQ(b[4] & 0x7E, 0x7E);
                    fieldAt = 12;
                }
                packet.stuffing.assign(p.begin() + fieldAt, p.begin() + payloadAt);
            }
        }
        packet.payload.assign(p.begin() + payloadAt, p.end());
        packets.push_back(std::move(packet));
    }
    return packets;
}

// The payload units of each PID, joined from their packets.
inline std::map<std::uint16_t, std::vector<Bytes>> payloadUnits(const std::vector<TSPacket>& packets) {
    std::map<std::uint16_t, std::vector<Bytes>> units;
    for (const auto& p : packets) {
        auto& list = units[p.pid];
        if (p.unitStart || list.empty()) {
            list.emplace_back();
        }
        list.back().insert(list.back().end(), p.payload.begin(), p.payload.end());
    }
    return units;
}

// A PES timestamp field's 33-bit value.
inline std::uint64_t timestampValue(std::span<const std::uint8_t> b) {
    return (std::uint64_t{(b[0] >> 1) & 0x07u} << 30) | (std::uint64_t{b[1]} << 22) |
           (std::uint64_t(b[2] >> 1) << 15) | (std::uint64_t{b[3]} << 7) | (b[4] >> 1);
}

// CRC-32/MPEG-2 bit by bit; over a section with its CRC it is 0.
inline std::uint32_t crc32MPEG2(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t byte : bytes) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = ((crc >> 31) ^ (byte >> bit)) & 1;
            crc <<= 1;
            if (top) {
                crc ^= 0x04C11DB7;
            }
        }
    }
    return crc;
}

// The pictures of a raw NV12 file: `width`×`height`, back to back, without row padding.
template <typename Raw>
std::vector<Bytes> splitPictures(const Raw& all, int width, int height) {
    const std::size_t size = static_cast<std::size_t>(width) * height * 3 / 2;
    std::vector<Bytes> pictures;
    for (std::size_t at = 0; at + size <= all.size(); at += size) {
        pictures.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                              all.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    return pictures;
}

// Our picture, packed without row padding, to compare with ffmpeg's raw output.
inline Bytes packed(const VideoFrame& frame) {
    Bytes out;
    for (int y = 0; y < frame.height; ++y) {
        out.insert(out.end(), frame.lumaRow(y), frame.lumaRow(y) + frame.width);
    }
    for (int y = 0; y < frame.chromaHeight(); ++y) {
        out.insert(out.end(), frame.chromaRow(y), frame.chromaRow(y) + 2 * frame.chromaWidth());
    }
    return out;
}

// A file opened with libavformat, and its best stream of one type; a file that cannot be opened,
// or that has no such stream, is reported as a test failure and gives no stream.
struct OpenedStream {
    InputFormatContextHandle input;
    const AVStream* stream = nullptr;
    int index = -1;
};

inline OpenedStream openBestStream(const std::filesystem::path& path, AVMediaType type) {
    OpenedStream opened;
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return opened;
    }
    opened.input.reset(context);
    EXPECT_GE(avformat_find_stream_info(context, nullptr), 0);
    opened.index = av_find_best_stream(context, type, -1, -1, nullptr, 0);
    if (opened.index < 0) {
        ADD_FAILURE() << "no " << av_get_media_type_string(type) << " stream in " << path;
        return opened;
    }
    opened.stream = context->streams[opened.index];
    return opened;
}

} // namespace ondaro::testing
