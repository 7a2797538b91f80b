/*
 * Chooses an engine from the container first and the codecs second. Transport streams, AVI and
 * Matroska are each settled in a branch of their own that always returns; what is left goes
 * through the rules for the native containers. What the native engine does not take ends in one
 * shared fallback: ffmpeg when it is available, otherwise no result. Nothing is kept between calls
 * but constant name sets, so the answer depends on the arguments alone.
 */
#include "core/stream/EnginePicker.h"

#include <algorithm>
#include <string_view>

namespace ondaro {

namespace {

std::string lowercasedName(std::string_view name) {
    std::string result(name);
    // Changes ASCII letters only, whatever the locale: "MKV" becomes "mkv", and the bytes of other
    // characters stay as they are.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return result;
}

} // namespace

const EnginePicker::NameSet& EnginePicker::nativeContainers() {
    static const NameSet names{"mp4", "m4v", "mov"};
    return names;
}

const EnginePicker::NameSet& EnginePicker::matroskaContainers() {
    static const NameSet names{"mkv", "webm"};
    return names;
}

const EnginePicker::NameSet& EnginePicker::transportStreamContainers() {
    static const NameSet names{"ts", "m2ts", "mts"};
    return names;
}

// The Matroska branch of choose() names its video codecs itself, so a name added here affects the
// native containers only.
const EnginePicker::NameSet& EnginePicker::nativeVideoCodecs() {
    static const NameSet names{"h264", "hevc", "mpeg4", "jpeg"};
    return names;
}

const EnginePicker::NameSet& EnginePicker::nativeAudioCodecs() {
    static const NameSet names{"aac", "ac3", "eac3", "mp3"};
    return names;
}

const EnginePicker::NameSet& EnginePicker::matroskaTranscodableAudio() {
    static const NameSet names{"flac", "opus", "pcm", "dts"};
    return names;
}

std::optional<EnginePicker::Choice> EnginePicker::choose(const std::optional<std::string>& container,
                                                         const std::optional<std::string>& videoCodec,
                                                         const std::optional<std::string>& audioCodec,
                                                         bool forceTranscode, bool ffmpegAvailable,
                                                         bool hardwareAV1Decode) {
    const std::string ext = lowercasedName(container.value_or(""));
    const bool audioMissing = !audioCodec || audioCodec->empty();
    const std::optional<Choice> fallback =
        ffmpegAvailable ? std::optional<Choice>(Choice::ffmpeg()) : std::nullopt;
    const auto isAV1Decodable = [&](const std::string& codec) {
        return codec == "av01" && hardwareAV1Decode;
    };

    if (transportStreamContainers().contains(ext)) {
        // The file streamer passes the packets through whatever their codecs.
        return Choice::native(false);
    }

    if (ext == "avi") {
        // An absent video codec compares unequal; audioCodec is dereferenced only once
        // audioMissing has ruled out an absent one.
        if (videoCodec == "mpeg4" && (audioMissing || *audioCodec == "mp3")) {
            return Choice::native(false);
        }
        return fallback;
    }

    if (matroskaContainers().contains(ext)) {
        const bool videoAcceptable =
            videoCodec && (*videoCodec == "h264" || *videoCodec == "hevc" || isAV1Decodable(*videoCodec));
        if (!videoAcceptable) {
            return fallback;
        }
        if (audioMissing || nativeAudioCodecs().contains(*audioCodec) ||
            matroskaTranscodableAudio().contains(*audioCodec)) {
            return Choice::native(false);
        }
        return fallback;
    }

    // Without ffmpeg, an item that has no sound can still go native below.
    if (audioMissing && ffmpegAvailable) {
        return Choice::ffmpeg();
    }
    if (nativeContainers().contains(ext) && videoCodec &&
        (nativeVideoCodecs().contains(*videoCodec) || isAV1Decodable(*videoCodec))) {
        // forceTranscode counts for H.264 and HEVC only. The other codecs are re-encoded in any
        // case: mp4 with mpeg4 gives native(true) even when forceTranscode is false.
        if (*videoCodec == "h264" || *videoCodec == "hevc") {
            return Choice::native(forceTranscode);
        }
        return Choice::native(true);
    }
    return fallback;
}

} // namespace ondaro
