/*
 * Pins down which codecs an item leaves the station with, and when an item has to be re-encoded
 * because the stream mixes codecs. outputCodecs answers the first question from the engine choice,
 * the source codecs and the container. A plan is built from such codec pairs and answers the
 * second, for video and audio separately. Codecs are plain names here and no media is opened.
 */
#include "core/stream/StationCodecPlan.h"

#include <gtest/gtest.h>

namespace ondaro {
namespace {

using Choice = EnginePicker::Choice;
using Name = std::optional<std::string>;

TEST(StationCodecPlanTest, OutputCodecsFollowTheRoad) {
    struct Case {
        Choice choice;
        Name video, audio;
        StreamCodecs expected;
    };
    // The rows with native(true) and ffmpeg() give H.264 whatever the source video was, while
    // native(false) keeps it. Audio is decided apart from that: mp3 and mp2 stay, but pcm_s16le
    // and opus become AAC. An absent codec stays absent, and an empty audio name counts as absent
    // too.
    const std::vector<Case> cases{
        {Choice::native(false), "h264", "aac", {"h264", "aac"}},
        {Choice::native(false), "hevc", "ac3", {"hevc", "ac3"}},
        {Choice::native(true), "hevc", "mp3", {"h264", "mp3"}},
        {Choice::native(true), "mpeg4", "pcm_s16le", {"h264", "aac"}},
        {Choice::native(false), "h264", std::nullopt, {"h264", std::nullopt}},
        {Choice::native(false), std::nullopt, "aac", {std::nullopt, "aac"}},
        {Choice::ffmpeg(), "hevc", "mp2", {"h264", "mp2"}},
        {Choice::ffmpeg(), "vp9", "opus", {"h264", "aac"}},
        {Choice::ffmpeg(), "h264", "", {"h264", std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StationCodecPlan::outputCodecs(c.choice, c.video, c.audio), c.expected)
            << c.video.value_or("-") << "/" << c.audio.value_or("-");
    }
}

// An MPEG-TS file's packets pass as they are on the native road, whatever their codecs.
TEST(StationCodecPlanTest, ATransportStreamFileCarriesItsOwnCodecs) {
    const StreamCodecs own{"mpeg2video", "mp2"};
    // The upper-case name shows that the container is matched without regard to case.
    for (const Name& container : {Name("ts"), Name("M2TS"), Name("mts")}) {
        EXPECT_TRUE(StationCodecPlan::passesPacketsThrough(Choice::native(false), container));
        EXPECT_EQ(StationCodecPlan::outputCodecs(Choice::native(false), "mpeg2video", "mp2", container), own);
    }
    EXPECT_FALSE(StationCodecPlan::passesPacketsThrough(Choice::ffmpeg(), "ts"));
    // Through ffmpeg the container makes no difference: the video becomes H.264, and mp2 stays
    // because it is kept on that road anyway.
    EXPECT_EQ(StationCodecPlan::outputCodecs(Choice::ffmpeg(), "mpeg2video", "mp2", "ts"),
              (StreamCodecs{"h264", "mp2"}));
    EXPECT_FALSE(StationCodecPlan::passesPacketsThrough(Choice::native(false), "mp4"));
    EXPECT_FALSE(StationCodecPlan::passesPacketsThrough(Choice::native(false), std::nullopt));
}

TEST(StationCodecPlanTest, OnlyAMixedStreamIsReencodedAndOnlyWhereItDiffers) {
    const StreamCodecs h264aac{"h264", "aac"};
    const StreamCodecs h264mp3{"h264", "mp3"};
    const StreamCodecs hevcAAC{"hevc", "aac"};
    const StreamCodecs hevcAC3{"hevc", "ac3"};
    const StreamCodecs unknown{std::nullopt, std::nullopt};
    struct Case {
        std::string note;
        std::vector<StreamCodecs> carried;
        StreamCodecs item;
        bool video, audio;
    };
    // A kind is mixed only when two different known codecs of it are carried. With h264/aac and
    // h264/mp3 the video agrees and the audio does not, so an mp3 item has its audio re-encoded
    // and an AAC item is left alone. A missing codec neither makes a mix nor is converted.
    const std::vector<Case> cases{
        {"one codec of each passes", {hevcAC3, hevcAC3, unknown}, hevcAC3, false, false},
        {"mixed audio: mp3 becomes AAC", {h264aac, h264mp3}, h264mp3, false, true},
        {"mixed audio: AAC stays", {h264aac, h264mp3}, h264aac, false, false},
        {"mixed video: HEVC becomes H.264", {h264aac, hevcAAC}, hevcAAC, true, false},
        {"the slate mixes in H.264 and AAC", {hevcAC3, StationCodecPlan::slateCodecs()}, hevcAC3, true, true},
        {"an unknown codec forces nothing", {h264aac, h264mp3}, unknown, false, false},
        {"no audio is not a codec", {h264aac, {"h264", std::nullopt}}, h264aac, false, false},
    };
    for (const auto& c : cases) {
        const StationCodecPlan plan(c.carried);
        EXPECT_EQ(plan.transcodesVideo(c.item), c.video) << c.note;
        EXPECT_EQ(plan.transcodesAudio(c.item), c.audio) << c.note;
    }
    // A plan built from nothing has no mix, so even HEVC passes although it is not the codec a
    // mixed stream settles on.
    EXPECT_FALSE(StationCodecPlan().transcodesVideo(hevcAC3));
}

} // namespace
} // namespace ondaro
