#pragma once

// Finds out how long a media file plays and what it holds. Four readers, tried in an order chosen
// by the file's extension:
//   .mkv, .webm        the Matroska demuxer, then ffprobe, then the media reader;
//   .avi               the AVI demuxer, then ffprobe, then the media reader;
//   mp4 m4v mov mp3 m4a   the media reader (libavformat), then ffprobe;
//   anything else      ffprobe, then the media reader.
// A reader that fails only hands over to the next; a probe gives a result or nothing. A file that
// does not answer within ItemFile's deadline is no file another reader could read: the probe ends
// there.
//
// Threading: the prober holds no mutable state; any number of probes may run at once, each
// blocking its caller (ffprobe runs as a child process with a time limit).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

struct ProbeResult {
    double duration = 0; // seconds, always greater than 0
    // Lower-case short names: "h264", "hevc", "mpeg4", "av01", "aac", "ac3", "mp3", …
    std::optional<std::string> videoCodec;
    std::optional<std::string> audioCodec;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;

    bool operator==(const ProbeResult&) const = default;
};

class MediaProber {
public:
    // ffprobe's longest run; a probe that takes longer is given up as failed.
    static constexpr std::chrono::milliseconds defaultFFprobeTimeLimit{30000};
    // ffprobe's JSON for a file with many streams stays far below this.
    static constexpr std::size_t maxFFprobeOutputBytes = 4u << 20;

    explicit MediaProber(std::optional<std::filesystem::path> ffprobeURL = std::nullopt,
                         std::chrono::milliseconds ffprobeTimeLimit = defaultFFprobeTimeLimit)
        : ffprobeURL(std::move(ffprobeURL))
        , ffprobeTimeLimit(ffprobeTimeLimit) {}

    // Absent: the ffprobe reader is skipped.
    std::optional<std::filesystem::path> ffprobeURL;
    std::chrono::milliseconds ffprobeTimeLimit;
    // A stop ends a running ffprobe at once (a shutdown).
    std::stop_token stop;

    // Throws ItemFileError (only) when the file does not answer, or a read was cancelled: no
    // other reader is tried then.
    std::optional<ProbeResult> probe(const std::filesystem::path& file) const;

    // The readers, each on its own; nothing when it fails, ItemFileError as probe() throws it.
    static std::optional<ProbeResult> probeMatroska(const std::filesystem::path& file);
    static std::optional<ProbeResult> probeAVI(const std::filesystem::path& file);
    static std::optional<ProbeResult> probeWithMediaReader(const std::filesystem::path& file);
    std::optional<ProbeResult> probeWithFFprobe(const std::filesystem::path& file) const;
    // The ffprobe reader's decoding of "-print_format json -show_format -show_streams" output.
    static std::optional<ProbeResult> parseFFprobeOutput(std::string_view json);

    // Names. Unknown codes are given lower-cased as they stand.
    static std::string matroskaVideoCodecName(std::string_view codecID);
    static std::string matroskaAudioCodecName(std::string_view codecID);
    static std::string aviVideoCodecName(std::string_view fourCC);
    static std::string aviAudioCodecName(std::uint16_t formatTag);
    // From the four-character code a media reader gives a track (first character in the high byte).
    static std::string videoCodecName(std::uint32_t fourCC);
    static std::string audioCodecName(std::uint32_t fourCC);
    // The code as text with surrounding whitespace trimmed ('aac ' gives "aac"); empty when a byte
    // is not printable ASCII.
    static std::string fourCCString(std::uint32_t fourCC);
    // The first of `names` that the native engine plays ("aac", "ac3", "eac3", "mp3"), else the
    // first name; nothing for no names.
    static std::optional<std::string> preferredAudioCodec(const std::vector<std::string>& names);
};

} // namespace ondaro
