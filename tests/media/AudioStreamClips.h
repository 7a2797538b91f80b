#pragma once

// Raw compressed audio streams made by ffmpeg from a sine, and ffprobe's own account of them: the
// packets it cuts (offset and size) and the stream's rate and channel count, to hold the readers
// and decoders of those streams against.

#include "core/media/MediaFormat.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SharedClip.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro::testing {

// The sine that goes into every clip: ffmpeg's sine source gives an amplitude of 1/8.
constexpr double clipSineFrequency = 1000;
constexpr double clipSineRMS = 0.125 / 1.4142135623730951;
constexpr double clipSeconds = 2;

// A raw stream of `format` (ffmpeg's muxer name), e.g. ("ac3", "ac3", 48000, "stereo", "192k").
inline std::filesystem::path audioStreamClip(const std::string& format, const std::string& encoder, int rate,
                                             const std::string& layout, const std::string& bitRate) {
    std::string error;
    const auto path = sharedClip(
        "sine-" + encoder + "-" + std::to_string(rate) + "-" + layout + "." + format,
        std::vector<std::string>{
            "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=" + std::to_string(rate) + ":duration=2",
            "-af", "aformat=channel_layouts=" + layout, "-c:a", encoder, "-b:a", bitRate, "-f", format},
        &error);
    EXPECT_TRUE(std::filesystem::exists(path)) << error;
    return path;
}

inline Bytes readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct ProbedPacket {
    std::size_t position = 0;
    std::size_t size = 0;
};

inline std::vector<ProbedPacket> probePackets(const std::filesystem::path& path) {
    std::vector<ProbedPacket> out;
    std::istringstream lines(
        run("ffprobe -v error -select_streams a:0 -show_entries packet=pos,size -of csv=p=0 '" +
            path.string() + "'"));
    std::string line;
    while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) {
            continue;
        }
        // The order of the columns is ffprobe's (size, then pos), whatever the order asked for.
        out.push_back(ProbedPacket{std::stoul(line.substr(comma + 1)), std::stoul(line.substr(0, comma))});
    }
    EXPECT_FALSE(out.empty()) << "ffprobe found no packets in " << path;
    return out;
}

struct ProbedStream {
    int sampleRate = 0;
    int channels = 0;
};

inline ProbedStream probeStream(const std::filesystem::path& path) {
    std::istringstream fields(
        run("ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,channels "
            "-of default=nw=1 '" +
            path.string() + "'"));
    ProbedStream out;
    std::string line;
    while (std::getline(fields, line)) {
        if (line.rfind("sample_rate=", 0) == 0) {
            out.sampleRate = std::stoi(line.substr(12));
        } else if (line.rfind("channels=", 0) == 0) {
            out.channels = std::stoi(line.substr(9));
        }
    }
    return out;
}

// The packets of a raw stream, cut where ffprobe cuts them.
inline std::vector<Bytes> probedPacketBytes(const std::filesystem::path& path) {
    const Bytes file = readBytes(path);
    std::vector<Bytes> out;
    for (const auto& p : probePackets(path)) {
        if (p.position > file.size() || p.size > file.size() - p.position) {
            ADD_FAILURE() << "ffprobe's packet at " << p.position << " runs past the file";
            break;
        }
        out.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(p.position),
                         file.begin() + static_cast<std::ptrdiff_t>(p.position + p.size));
    }
    return out;
}

} // namespace ondaro::testing
