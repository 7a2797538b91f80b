#pragma once

// What a slate's stream decodes to, as ffprobe and ffmpeg read it: whole pictures of the colour
// bars at the tune's size and frame rate, every one alike, and silence alongside.

#include "core/stream/StreamChunkSource.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro::testing {

// Standard 75 % colour bars in BT.709 video range, written out independently of the drawing code.
struct BarValue {
    const char* name;
    int y;
    int cb;
    int cr;
};
inline constexpr std::array<BarValue, 7> expectedBars{{
    {"grey", 180, 128, 128},
    {"yellow", 168, 44, 136},
    {"cyan", 145, 147, 44},
    {"green", 133, 63, 52},
    {"magenta", 63, 193, 204},
    {"red", 51, 109, 212},
    {"blue", 28, 212, 120},
}};

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// `stream` holds about `seconds` of slate: pictures of `size` at `frameRate`, each decoding whole
// and alike and showing the bars, with silence of `sampleRate` and `channels`.
inline void expectBarsAndSilence(const Chunk& stream, StreamFormat::Size size, double frameRate,
                                 double seconds, int sampleRate, int channels) {
    TempDir dir;
    const auto file = dir / "slate.ts";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    const std::string quoted = "'" + file.string() + "'";

    const std::string streams = run("ffprobe -v error -show_entries "
                                    "stream=codec_name,width,height,sample_rate,channels -of compact=p=0 " +
                                    quoted);
    EXPECT_THAT(streams, ::testing::HasSubstr("codec_name=h264|width=" + std::to_string(size.width) +
                                              "|height=" + std::to_string(size.height)));
    EXPECT_THAT(streams, ::testing::HasSubstr("sample_rate=" + std::to_string(sampleRate) +
                                              "|channels=" + std::to_string(channels)));

    // One picture per packet, a frame's length apart: the rate holds, also where ffmpeg loops.
    const auto times =
        lines(run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + quoted));
    EXPECT_NEAR(static_cast<double>(times.size()), seconds * frameRate, 1.0);
    const double frameTicks = 90000 / frameRate;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double step = std::stod(times[i]) - std::stod(times[i - 1]);
        EXPECT_NEAR(step, frameTicks, 1.0) << "picture " << i;
    }

    // One decode of everything, without a word from the decoders: a hash of every fifteenth
    // picture, two rows across the middle of the first, and the sound.
    const auto hashFile = dir / "pictures.md5";
    const auto rowsFile = dir / "rows.yuv";
    const auto soundFile = dir / "sound.raw";
    const std::string messages =
        run("ffmpeg -v warning -nostdin -err_detect explode -xerror -i " + quoted +
            " -map 0:v -vf \"select='not(mod(n,15))'\" -fps_mode passthrough -f framemd5 '" +
            hashFile.string() + "' -map 0:v -frames:v 1 -vf crop=" + std::to_string(size.width) +
            ":2:0:" + std::to_string(size.height / 2) + " -f rawvideo -pix_fmt yuv420p '" +
            rowsFile.string() + "' -map 0:a -f s16le -acodec pcm_s16le '" + soundFile.string() + "' 2>&1");
    EXPECT_EQ(messages, "");

    std::set<std::string> hashes;
    std::size_t pictures = 0;
    for (const std::string& line : lines(readAll(hashFile))) {
        if (line.front() == '#') {
            continue;
        }
        hashes.insert(line.substr(line.rfind(',') + 1));
        ++pictures;
    }
    EXPECT_GE(pictures, static_cast<std::size_t>(seconds * frameRate / 15));
    EXPECT_EQ(hashes.size(), 1u) << "pictures differ";

    // Luma first, in video range.
    const std::string rows = readAll(rowsFile);
    ASSERT_EQ(rows.size(), 3 * static_cast<std::size_t>(size.width));
    for (std::size_t i = 0; i < expectedBars.size(); ++i) {
        const auto x = static_cast<std::size_t>((2 * i + 1) * static_cast<std::size_t>(size.width) / 14);
        EXPECT_NEAR(static_cast<unsigned char>(rows[x]), expectedBars[i].y, 10) << expectedBars[i].name;
    }

    const std::string sound = readAll(soundFile);
    EXPECT_GE(static_cast<double>(sound.size()), (seconds - 0.2) * sampleRate * channels * 2);
    EXPECT_EQ(sound.find_first_not_of('\0'), std::string::npos) << "sound that is not silence";
}

} // namespace ondaro::testing
