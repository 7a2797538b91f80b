#pragma once

#include "core/stream/EnginePicker.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ondaro {

// The codecs one item leaves the engine with: the prober's lower-case names ("h264", "aac", …);
// none when unknown, or for audio when the item has none.
struct StreamCodecs {
    std::optional<std::string> video;
    std::optional<std::string> audio;
    bool operator==(const StreamCodecs&) const = default;
};

// Keeps one tune on one video codec and one audio codec. Players built on ffmpeg keep the decoder
// they opened for a PID: after AAC, MP3 on the same PID is not decoded, and HEVC after H.264 is
// decoded as broken H.264, new PMT version or not. A station whose items (and slate, when it
// plays any) all leave the engine with the same codecs passes them as they are; in a station that
// mixes them, the odd video is re-encoded to H.264 and the odd audio to AAC, which is what the
// slate and every transcode carry.
class StationCodecPlan {
public:
    static constexpr const char* commonVideo = "h264";
    static constexpr const char* commonAudio = "aac";

    // What an item carries when played by `choice` with nothing more forced. `container` (the
    // item's extension) tells an MPEG-TS file, whose streamer passes every codec through.
    static StreamCodecs outputCodecs(const EnginePicker::Choice& choice,
                                     const std::optional<std::string>& videoCodec,
                                     const std::optional<std::string>& audioCodec,
                                     const std::optional<std::string>& container = std::nullopt);
    // Whether the native road plays the item's packets as they are, so it cannot re-encode them.
    static bool passesPacketsThrough(const EnginePicker::Choice& choice,
                                     const std::optional<std::string>& container);
    // The slate's colour bars and silence.
    static StreamCodecs slateCodecs() { return {commonVideo, commonAudio}; }

    // A plan that forces nothing.
    StationCodecPlan() = default;
    // From what every playable item (and the slate, where the station plays it) carries; unknown
    // codecs take no part.
    explicit StationCodecPlan(const std::vector<StreamCodecs>& carried);

    bool mixesVideo() const { return videos_.size() > 1; }
    bool mixesAudio() const { return audios_.size() > 1; }
    // Whether the item's video (audio) is re-encoded so that the tune stays on one codec.
    bool transcodesVideo(const StreamCodecs& item) const;
    bool transcodesAudio(const StreamCodecs& item) const;

private:
    std::set<std::string, std::less<>> videos_;
    std::set<std::string, std::less<>> audios_;
};

} // namespace ondaro
