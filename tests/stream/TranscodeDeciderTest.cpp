/*
 * Checks the ffmpeg-style options chosen for a source's video and audio codecs. Each table row
 * names the codecs, a force flag and a gain, and the expected lists are put together from the four
 * constants below. Video and audio are decided apart: h264 with eac3 copies the one and encodes
 * the other. A second test checks the encoder options on their own.
 */
#include "core/stream/TranscodeDecider.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using Strings = std::vector<std::string>;

const Strings copyVideo{"-c:v", "copy", "-bsf:v", "h264_mp4toannexb"};
const Strings encodeVideo{"-c:v", "libx264", "-preset", "veryfast", "-tune",    "zerolatency",
                          "-bf",  "0",       "-b:v",    "6000k",    "-pix_fmt", "yuv420p"};
const Strings copyAudio{"-c:a", "copy"};
const Strings encodeAudio{"-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-ac", "2"};

// Takes the list by value, so the shared constants stay unchanged for the other rows.
Strings with(Strings list, const Strings& more) {
    list.insert(list.end(), more.begin(), more.end());
    return list;
}

struct DecideCase {
    std::optional<std::string> video;
    std::optional<std::string> audio;
    bool forceTranscode;
    std::int64_t boost;
    TranscodeDecider::Args expected;
};

// A missing codec is encoded like an unsupported one, and forcing encodes even h264 and aac. The
// volume filter comes last, and only with encoded audio and a gain above 0: 40 becomes 12dB, while
// -5 becomes 0 and adds no filter.
TEST(TranscodeDeciderTest, BuildsVideoAndAudioOptions) {
    const std::vector<DecideCase> cases{
        {"h264", "aac", false, 0, {copyVideo, copyAudio}},
        {"h264", "aac", false, 6, {copyVideo, copyAudio}}, // copied audio is never boosted
        {"h264", "mp2", false, 0, {copyVideo, copyAudio}},
        {"h264", "ac3", false, 0, {copyVideo, copyAudio}},
        {"h264", "eac3", false, 0, {copyVideo, encodeAudio}},
        {"hevc", "eac3", false, 0, {encodeVideo, encodeAudio}},
        {"hevc", "eac3", false, 3, {encodeVideo, with(encodeAudio, {"-af", "volume=3dB"})}},
        {"h264", "aac", true, 6, {encodeVideo, with(encodeAudio, {"-af", "volume=6dB"})}},
        {std::nullopt, std::nullopt, false, 1, {encodeVideo, with(encodeAudio, {"-af", "volume=1dB"})}},
        {"mpeg4", "flac", false, 12, {encodeVideo, with(encodeAudio, {"-af", "volume=12dB"})}},
        // Gains outside the settings' range are held to it.
        {"mpeg4", "flac", false, 40, {encodeVideo, with(encodeAudio, {"-af", "volume=12dB"})}},
        {"mpeg4", "flac", false, -5, {encodeVideo, encodeAudio}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranscodeDecider::args(c.video, c.audio, c.forceTranscode, c.boost), c.expected)
            << c.video.value_or("none") << "/" << c.audio.value_or("none") << " force=" << c.forceTranscode
            << " boost=" << c.boost;
    }
}

TEST(TranscodeDeciderTest, EncoderOptionsKeepTheGivenBitRate) {
    const auto args = TranscodeDecider::h264EncoderArgs("2000k");
    const auto rate = std::find(args.begin(), args.end(), "-b:v");
    // Stops here when the option is missing, since the next line reads the element after it.
    ASSERT_NE(rate, args.end());
    EXPECT_EQ(*(rate + 1), "2000k");
}

} // namespace
} // namespace ondaro
