#pragma once

#include <optional>
#include <set>
#include <string>

namespace ondaro {

// Decides from an item's container and codecs which engine can play it: the native pipeline
// (with or without re-encoding the video), an ffmpeg process, or nothing.
class EnginePicker {
public:
    using NameSet = std::set<std::string, std::less<>>;

    struct Choice {
        enum class Kind { native, ffmpeg };

        Kind kind = Kind::ffmpeg;
        // Native only: re-encode the video to H.264. Ignored for ffmpeg.
        bool forceTranscode = false;

        static Choice native(bool forceTranscode) { return Choice{Kind::native, forceTranscode}; }
        static Choice ffmpeg() { return Choice{Kind::ffmpeg, false}; }

        friend bool operator==(const Choice& a, const Choice& b) {
            return a.kind == b.kind && (a.kind == Kind::ffmpeg || a.forceTranscode == b.forceTranscode);
        }
    };

    // `container` is the item's path extension (compared lower-cased); codec names are the
    // prober's lower-case names, compared exactly. No result: nothing can play the item.
    static std::optional<Choice> choose(const std::optional<std::string>& container,
                                        const std::optional<std::string>& videoCodec,
                                        const std::optional<std::string>& audioCodec, bool forceTranscode,
                                        bool ffmpegAvailable, bool hardwareAV1Decode);

    static const NameSet& nativeContainers();
    static const NameSet& matroskaContainers();
    // Also how the stream engine picks the MPEG-TS file streamer.
    static const NameSet& transportStreamContainers();
    static const NameSet& nativeVideoCodecs();
    static const NameSet& nativeAudioCodecs();
    static const NameSet& matroskaTranscodableAudio();
};

} // namespace ondaro
