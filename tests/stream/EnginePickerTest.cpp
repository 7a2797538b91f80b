/*
 * Runs a table of items through EnginePicker::choose and compares the engine picked with the one
 * expected. A row gives the container, the two codec names and three switches, and the answer is a
 * native choice, an ffmpeg choice or none at all. Equality of choices is what the table rests on,
 * so a second test pins down what that equality looks at. A last one fixes what the platform
 * reports about AV1, which the table passes in as a plain argument.
 */
#include "core/stream/EnginePicker.h"

#include "core/stream/NativeCapabilities.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using Choice = EnginePicker::Choice;
using Text = std::optional<std::string>;

// Inputs stand in the order choose takes them. An absent text and an empty one are different
// inputs here, and an absent expected value means that no engine can play the item.
struct PickCase {
    Text container;
    Text video;
    Text audio;
    bool forceTranscode;
    bool ffmpegAvailable;
    bool av1;
    std::optional<Choice> expected;
};

// Names the failing row in the test output. Quotes keep an empty codec apart from an absent one:
// avi, mpeg4 and "" give "avi"/"mpeg4"/"" where a missing audio codec would read none; the
// switches print as 0 or 1.
std::string describe(const PickCase& c) {
    const auto text = [](const Text& t) { return t ? "\"" + *t + "\"" : std::string("none"); };
    return text(c.container) + "/" + text(c.video) + "/" + text(c.audio) +
           " force=" + std::to_string(c.forceTranscode) + " ffmpeg=" + std::to_string(c.ffmpegAvailable) +
           " av1=" + std::to_string(c.av1);
}

// Both of the first two are native choices and differ just in the flag, so a row that expects
// transcode still expects the native engine.
const auto native = Choice::native(false);
const auto transcode = Choice::native(true);
const auto ffmpeg = Choice::ffmpeg();
const std::optional<Choice> nothing;

// Several rows differ from a neighbour in one input to show what that input decides. H.264 in mp4
// without audio goes to ffmpeg when that is available and to the native engine when it is not,
// while prores in mov without ffmpeg gets nothing.
TEST(EnginePickerTest, ChoosesByContainerAndCodecs) {
    const std::vector<PickCase> cases{
        // Transport streams pass through whatever they carry; the container is lower-cased.
        {"TS", "vp9", "opus", true, false, false, native},
        {"m2ts", std::nullopt, std::nullopt, false, true, false, native},
        {"mts", "mpeg2video", "mp2", false, false, false, native},
        // AVI: MPEG-4 Part 2 with MP3 or nothing, else fallback.
        {"avi", "mpeg4", std::nullopt, false, true, false, native},
        {"AVI", "mpeg4", "", false, false, false, native},
        {"avi", "mpeg4", "mp3", true, false, false, native},
        {"avi", "h264", "mp3", false, true, false, ffmpeg},
        {"avi", "h264", "mp3", false, false, false, nothing},
        {"avi", "mpeg4", "ac3", false, true, false, ffmpeg},
        // Matroska: acceptable video with native or transcodable audio; forcing plays no part.
        {"mkv", "hevc", "opus", false, false, false, native},
        {"mkv", "h264", "aac", true, false, false, native},
        {"webm", "h264", std::nullopt, false, false, false, native},
        {"mkv", "h264", "dts", false, true, false, native},
        {"mkv", "h264", "truehd", false, true, false, ffmpeg},
        {"mkv", "h264", "truehd", false, false, false, nothing},
        {"mkv", "vp9", "aac", false, true, false, ffmpeg},
        {"mkv", "vp9", "aac", false, false, false, nothing},
        {"mkv", std::nullopt, "aac", false, true, false, ffmpeg},
        {"mkv", "av01", "aac", false, true, false, ffmpeg},
        {"mkv", "av01", "aac", false, false, true, native},
        // Everything else.
        {"mp4", "h264", "aac", false, true, false, native},
        {"mp4", "h264", "aac", true, true, false, transcode},
        {"mov", "hevc", "eac3", false, false, false, native},
        {"mp4", "mpeg4", "aac", false, true, false, transcode},
        {"m4v", "jpeg", "mp3", false, false, false, transcode},
        {"mp4", "h264", std::nullopt, false, true, false, ffmpeg},
        {"mp4", "h264", "", false, true, false, ffmpeg},
        {"mp4", "h264", std::nullopt, false, false, false, native},
        {"mp4", "av01", "aac", false, false, true, transcode},
        {"mp4", "av01", "aac", false, true, false, ffmpeg},
        {"mov", "prores", "aac", false, true, false, ffmpeg},
        {"mov", "prores", "aac", false, false, false, nothing},
        {"mp4", std::nullopt, "aac", false, false, false, nothing},
        {"mp4", "H264", "aac", false, false, false, nothing}, // codec names are compared exactly
        {"mpg", "mpeg2video", "mp2", false, true, false, ffmpeg},
        {std::nullopt, "h264", "aac", false, true, false, ffmpeg},
        {std::nullopt, "h264", "aac", false, false, false, nothing},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run lists all failing rows.
    for (const auto& c : cases) {
        EXPECT_EQ(
            EnginePicker::choose(c.container, c.video, c.audio, c.forceTranscode, c.ffmpegAvailable, c.av1),
            c.expected)
            << describe(c);
    }
}

// The flag counts between native choices alone: an ffmpeg choice built with the flag set still
// equals Choice::ffmpeg().
TEST(EnginePickerTest, ChoicesCompareByKindAndNativeFlagOnly) {
    EXPECT_EQ(Choice::native(true), Choice::native(true));
    EXPECT_NE(Choice::native(true), Choice::native(false));
    EXPECT_NE(Choice::native(false), Choice::ffmpeg());
    EXPECT_EQ(Choice::ffmpeg(), (Choice{Choice::Kind::ffmpeg, true}));
}

TEST(EnginePickerTest, NoHardwareAV1DecodeOnThisPlatform) {
    EXPECT_FALSE(NativeCapabilities::hardwareAV1Decode());
}

} // namespace
} // namespace ondaro
