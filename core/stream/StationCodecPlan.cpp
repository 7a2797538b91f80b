/*
 * Predicts the video and audio codec an item leaves the engine with, and decides from the codecs a
 * whole station carries which items must be re-encoded. The static functions work out one item's
 * output. The constructor gathers such results into two sets of names, and the transcode tests
 * hold an item against them: a set with more than one name means a mixed station, where only H.264
 * and AAC stay as they are.
 */
#include "core/stream/StationCodecPlan.h"

#include "core/stream/TranscodeDecider.h"

#include <algorithm>
#include <cctype>

namespace ondaro {

StreamCodecs StationCodecPlan::outputCodecs(const EnginePicker::Choice& choice,
                                            const std::optional<std::string>& videoCodec,
                                            const std::optional<std::string>& audioCodec,
                                            const std::optional<std::string>& container) {
    StreamCodecs result;
    const bool hasAudio = audioCodec && !audioCodec->empty();
    // Decided before the native rules below, which would name H.264 for a video other than h264 or
    // hevc although its packets leave unchanged.
    if (passesPacketsThrough(choice, container)) {
        result.video = videoCodec;
        if (hasAudio) {
            result.audio = audioCodec;
        }
        return result;
    }
    if (choice.kind == EnginePicker::Choice::Kind::ffmpeg) {
        // ffmpeg copies H.264 only and encodes every other video to it.
        result.video = commonVideo;
        if (hasAudio) {
            result.audio =
                TranscodeDecider::ffmpegCopyableAudio().contains(*audioCodec) ? *audioCodec : commonAudio;
        }
        return result;
    }
    const bool passesVideo = !choice.forceTranscode && (videoCodec == "h264" || videoCodec == "hevc");
    if (passesVideo) {
        result.video = videoCodec;
    } else if (videoCodec || choice.forceTranscode) {
        // An unknown video codec stays unknown, unless a transcode is forced: that gives H.264
        // whatever came in.
        result.video = commonVideo;
    }
    if (hasAudio) {
        result.audio = EnginePicker::nativeAudioCodecs().contains(*audioCodec) ? *audioCodec : commonAudio;
    }
    return result;
}

bool StationCodecPlan::passesPacketsThrough(const EnginePicker::Choice& choice,
                                            const std::optional<std::string>& container) {
    if (choice.kind != EnginePicker::Choice::Kind::native || !container) {
        return false;
    }
    std::string extension = *container;
    // Taking unsigned char keeps tolower defined for bytes above 127.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return EnginePicker::transportStreamContainers().contains(extension);
}

StationCodecPlan::StationCodecPlan(const std::vector<StreamCodecs>& carried) {
    for (const auto& codecs : carried) {
        if (codecs.video) {
            videos_.insert(*codecs.video);
        }
        if (codecs.audio) {
            audios_.insert(*codecs.audio);
        }
    }
}

bool StationCodecPlan::transcodesVideo(const StreamCodecs& item) const {
    // With h264 and hevc in the set, an hevc item is re-encoded; with hevc alone nothing is mixed
    // and it passes. An unknown codec is never re-encoded.
    return mixesVideo() && item.video && *item.video != commonVideo;
}

bool StationCodecPlan::transcodesAudio(const StreamCodecs& item) const {
    return mixesAudio() && item.audio && *item.audio != commonAudio;
}

} // namespace ondaro
