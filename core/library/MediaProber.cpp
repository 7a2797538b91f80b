#include "core/library/MediaProber.h"

#include "core/common/ItemFile.h"
#include "core/common/Log.h"
#include "core/common/Subprocess.h"
#include "core/media/AVIDemuxer.h"
#include "core/media/LibavLog.h"
#include "core/media/MKVDemuxer.h"
#include "core/media/MediaReader.h"
#include "core/media/TSFileClock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <set>

namespace ondaro {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// Files a platform media framework plays itself; the media reader goes first for them.
const std::set<std::string, std::less<>>& platformExtensions() {
    static const std::set<std::string, std::less<>> extensions{"mp4", "m4v", "mov", "mp3", "m4a"};
    return extensions;
}

const std::set<std::string, std::less<>>& transportStreamExtensions() {
    static const std::set<std::string, std::less<>> extensions{"ts", "m2ts", "mts"};
    return extensions;
}

const std::array<std::string_view, 4> preferredAudioCodecs{"aac", "ac3", "eac3", "mp3"};

// A reader that could not read the file hands over to the next; one whose file did not answer (or
// whose probe was stopped) ends the probe, as the next would only wait too.
std::nullopt_t handOverUnlessUnanswered(const ItemFileError& error) {
    if (error.noAnswer()) {
        throw error;
    }
    return std::nullopt;
}

// AVI and the fallback when a Matroska video stream gives no rate.
constexpr double aviDefaultFrameRate = 25.0;

// The media reader's duration stands unless its longest audio or video track is longer than
// this and differs from it by more than `trackDurationTolerance`: some files state a container
// length that is plainly short of what they hold.
constexpr double minTrackDurationOverride = 1.0;
constexpr double trackDurationTolerance = 2.0;

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return out;
}

std::string lookUp(const Table& table, std::string_view key) {
    const auto found = table.find(key);
    return found != table.end() ? found->second : lowercased(key);
}

bool isUsableDuration(double seconds) {
    return std::isfinite(seconds) && seconds > 0;
}

// The decimal text ffprobe writes for a duration, and nothing else: no leading whitespace, no
// trailing text, no "N/A".
std::optional<double> parseDuration(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || !isUsableDuration(value)) {
        return std::nullopt;
    }
    return value;
}

// A member that must be absent, null or of one JSON type; false when it is there with another.
template <typename Check>
bool optionalMember(const nlohmann::json& object, const char* key, Check isType, const nlohmann::json*& out) {
    out = nullptr;
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return true;
    }
    if (!isType(*found)) {
        return false;
    }
    out = &*found;
    return true;
}

bool isString(const nlohmann::json& value) {
    return value.is_string();
}
bool isInteger(const nlohmann::json& value) {
    return value.is_number_integer();
}
bool isArray(const nlohmann::json& value) {
    return value.is_array();
}
bool isObject(const nlohmann::json& value) {
    return value.is_object();
}

std::optional<std::int64_t> integerOf(const nlohmann::json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    return value->get<std::int64_t>();
}

std::optional<std::string> stringOf(const nlohmann::json* value) {
    return value != nullptr ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

std::optional<std::string> nonEmpty(std::string name) {
    return name.empty() ? std::nullopt : std::optional<std::string>(std::move(name));
}

// The media reader gives 0 for a size it does not know.
std::optional<std::int64_t> dimension(double pixels) {
    return pixels >= 1 ? std::optional<std::int64_t>(static_cast<std::int64_t>(pixels)) : std::nullopt;
}

// Gathers what libav says while a file is probed on this thread ("moov atom not found", "EBML
// header parsing failed"), which belongs in the log with the file's name, not on the terminal, and
// logs it once, at debug level.
class ProbeLibavLog {
public:
    explicit ProbeLibavLog(const std::filesystem::path& file)
        : file_(file) {}
    ~ProbeLibavLog() {
        if (!lines_.text().empty()) {
            logger(logCategory::library)->debug("libav while probing {}: {}", file_.string(), lines_.text());
        }
    }
    ProbeLibavLog(const ProbeLibavLog&) = delete;
    ProbeLibavLog& operator=(const ProbeLibavLog&) = delete;

private:
    const std::filesystem::path& file_;
    LibavLineCollector lines_;
};

} // namespace

std::optional<ProbeResult> MediaProber::probe(const std::filesystem::path& file) const {
    const ProbeLibavLog libavLog(file);
    const std::string extension = lowercased(file.extension().string().substr(file.has_extension() ? 1 : 0));
    if (extension == "mkv" || extension == "webm") {
        if (auto result = probeMatroska(file)) {
            return result;
        }
    } else if (extension == "avi") {
        if (auto result = probeAVI(file)) {
            return result;
        }
    } else if (platformExtensions().contains(extension)) {
        if (auto result = probeWithMediaReader(file)) {
            return result;
        }
        return probeWithFFprobe(file);
    }
    auto result = probeWithFFprobe(file);
    if (!result) {
        result = probeWithMediaReader(file);
    }
    if (result && transportStreamExtensions().contains(extension)) {
        // A file whose clock starts again part-way (recordings joined end to end, one made across
        // an encoder restart) plays every stretch of it, where its first and last timestamps span
        // one: its length is what its stretches play.
        if (const auto seconds = TSFileClock::brokenClockSeconds(file)) {
            result->duration = *seconds;
        }
    }
    return result;
}

std::optional<ProbeResult> MediaProber::probeMatroska(const std::filesystem::path& file) {
    try {
        const MKVDemuxer demuxer(file);
        const auto seconds = demuxer.durationSeconds();
        if (!seconds || !isUsableDuration(*seconds)) {
            return std::nullopt;
        }
        ProbeResult result;
        result.duration = *seconds;
        std::vector<std::string> audioNames;
        bool haveVideo = false;
        for (const MKVDemuxer::Track& track : demuxer.tracks()) {
            if (track.type == 1 && !haveVideo) {
                haveVideo = true;
                result.videoCodec = matroskaVideoCodecName(track.codecID);
                result.width = track.width;
                result.height = track.height;
            } else if (track.type == 2) {
                audioNames.push_back(matroskaAudioCodecName(track.codecID));
            }
        }
        result.audioCodec = preferredAudioCodec(audioNames);
        return result;
    } catch (const ItemFileError& error) {
        return handOverUnlessUnanswered(error);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ProbeResult> MediaProber::probeAVI(const std::filesystem::path& file) {
    try {
        const AVIDemuxer demuxer(file);
        const auto& video = demuxer.video();
        if (!video) {
            return std::nullopt;
        }
        double seconds = 0;
        if (video->scale > 0) {
            const double fps = video->rate / video->scale;
            if (!(fps > 0)) {
                return std::nullopt;
            }
            seconds = video->totalFrames / fps;
        } else {
            seconds = video->totalFrames / aviDefaultFrameRate;
        }
        if (!isUsableDuration(seconds)) {
            return std::nullopt;
        }
        ProbeResult result;
        result.duration = seconds;
        result.videoCodec = aviVideoCodecName(video->fourCC);
        result.width = video->width;
        result.height = video->height;
        if (const auto& audio = demuxer.audio()) {
            result.audioCodec = aviAudioCodecName(audio->formatTag);
        }
        return result;
    } catch (const ItemFileError& error) {
        return handOverUnlessUnanswered(error);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ProbeResult> MediaProber::probeWithMediaReader(const std::filesystem::path& file) {
    try {
        const MediaAsset asset(file);
        const double seconds = asset.duration().seconds();
        if (!asset.duration().isNumeric() || !isUsableDuration(seconds)) {
            return std::nullopt;
        }
        ProbeResult result;
        double longest = 0;
        std::vector<std::string> audioNames;
        for (const MediaTrack& track : asset.tracks()) {
            // A track whose codec the reader does not know has no format, and does not count.
            if (!track.format) {
                continue;
            }
            if (track.duration.isNumeric() && std::isfinite(track.duration.seconds())) {
                longest = std::max(longest, track.duration.seconds());
            }
            // A container without four-character codes (MPEG-TS) is named by the codec itself,
            // as ffprobe would name it.
            if (track.mediaType == MediaFormat::MediaType::video) {
                // A later video track overwrites an earlier one.
                result.videoCodec = nonEmpty(videoCodecName(track.mediaSubtype));
                if (!result.videoCodec) {
                    result.videoCodec = nonEmpty(track.codecName);
                }
                result.width = dimension(track.naturalWidth);
                result.height = dimension(track.naturalHeight);
            } else if (auto name = nonEmpty(audioCodecName(track.mediaSubtype))) {
                audioNames.push_back(std::move(*name));
            } else if (auto own = nonEmpty(track.codecName)) {
                audioNames.push_back(std::move(*own));
            }
        }
        result.audioCodec = preferredAudioCodec(audioNames);
        const bool trackOverrides =
            longest > minTrackDurationOverride && std::abs(longest - seconds) > trackDurationTolerance;
        result.duration = trackOverrides ? longest : seconds;
        return result;
    } catch (const ItemFileError& error) {
        return handOverUnlessUnanswered(error);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ProbeResult> MediaProber::probeWithFFprobe(const std::filesystem::path& file) const {
    if (!ffprobeURL) {
        return std::nullopt;
    }
    // ffprobe would wait on a FIFO, or on a file that does not answer, until its time limit, and
    // read a device until then.
    try {
        ItemFile::checkReadable(file);
    } catch (const ItemFileError& error) {
        return handOverUnlessUnanswered(error);
    }
    SubprocessOptions options;
    options.timeLimit = ffprobeTimeLimit;
    options.stop = stop;
    options.maxOutputBytes = maxFFprobeOutputBytes;
    const SubprocessResult run = runSubprocess(
        *ffprobeURL, {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", file.string()},
        options);
    if (!run.succeeded()) {
        return std::nullopt;
    }
    return parseFFprobeOutput(run.output);
}

std::optional<ProbeResult> MediaProber::parseFFprobeOutput(std::string_view json) {
    const nlohmann::json root = nlohmann::json::parse(json, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        return std::nullopt;
    }
    const nlohmann::json* streams = nullptr;
    const nlohmann::json* format = nullptr;
    if (!optionalMember(root, "streams", isArray, streams) ||
        !optionalMember(root, "format", isObject, format)) {
        return std::nullopt;
    }
    // Decode everything first: a listed key of the wrong type anywhere fails the whole output.
    std::optional<std::string> durationText;
    if (format != nullptr) {
        const nlohmann::json* duration = nullptr;
        if (!optionalMember(*format, "duration", isString, duration)) {
            return std::nullopt;
        }
        durationText = stringOf(duration);
    }
    struct Stream {
        std::optional<std::string> type;
        std::optional<std::string> name;
        std::optional<std::int64_t> width;
        std::optional<std::int64_t> height;
    };
    std::vector<Stream> decoded;
    if (streams != nullptr) {
        for (const nlohmann::json& stream : *streams) {
            if (!stream.is_object()) {
                return std::nullopt;
            }
            const nlohmann::json* type = nullptr;
            const nlohmann::json* name = nullptr;
            const nlohmann::json* width = nullptr;
            const nlohmann::json* height = nullptr;
            if (!optionalMember(stream, "codec_type", isString, type) ||
                !optionalMember(stream, "codec_name", isString, name) ||
                !optionalMember(stream, "width", isInteger, width) ||
                !optionalMember(stream, "height", isInteger, height)) {
                return std::nullopt;
            }
            decoded.push_back({stringOf(type), stringOf(name), integerOf(width), integerOf(height)});
        }
    }

    const auto seconds = durationText ? parseDuration(*durationText) : std::nullopt;
    if (!seconds) {
        return std::nullopt;
    }
    ProbeResult result;
    result.duration = *seconds;
    std::vector<std::string> audioNames;
    for (const Stream& stream : decoded) {
        if (stream.type == "video" && !result.videoCodec) {
            // A stream without a name leaves the fields open for the next video stream.
            result.videoCodec = stream.name;
            result.width = stream.width;
            result.height = stream.height;
        } else if (stream.type == "audio" && stream.name) {
            audioNames.push_back(*stream.name);
        }
    }
    result.audioCodec = preferredAudioCodec(audioNames);
    return result;
}

std::string MediaProber::matroskaVideoCodecName(std::string_view codecID) {
    static const Table table{{"V_MPEG4/ISO/AVC", "h264"},
                             {"V_MPEGH/ISO/HEVC", "hevc"},
                             {"V_VP9", "vp9"},
                             {"V_VP8", "vp8"},
                             {"V_AV1", "av01"},
                             {"V_MPEG2", "mpeg2"},
                             {"V_MS/VFW/FOURCC", "vfw"}};
    return lookUp(table, codecID);
}

std::string MediaProber::matroskaAudioCodecName(std::string_view codecID) {
    static const Table table{{"A_AAC", "aac"},       {"A_AC3", "ac3"},        {"A_EAC3", "eac3"},
                             {"A_MPEG/L3", "mp3"},   {"A_MPEG/L2", "mp2"},    {"A_DTS", "dts"},
                             {"A_OPUS", "opus"},     {"A_VORBIS", "vorbis"},  {"A_FLAC", "flac"},
                             {"A_TRUEHD", "truehd"}, {"A_PCM/INT/LIT", "pcm"}};
    // "A_AAC/MPEG4/LC" and the other profile forms.
    if (codecID.starts_with("A_AAC")) {
        return "aac";
    }
    return lookUp(table, codecID);
}

std::string MediaProber::aviVideoCodecName(std::string_view fourCC) {
    static const Table table = [] {
        Table names;
        for (const char* code : {"XVID", "xvid", "DIVX", "divx", "DX50", "dx50", "MP4V", "mp4v", "FMP4",
                                 "fmp4", "M4S2", "3IV2"}) {
            names[code] = "mpeg4";
        }
        for (const char* code : {"DIV3", "div3", "MP43"}) {
            names[code] = "msmpeg4v3";
        }
        for (const char* code : {"H264", "h264", "X264", "AVC1"}) {
            names[code] = "h264";
        }
        for (const char* code : {"MJPG", "mjpg"}) {
            names[code] = "jpeg";
        }
        return names;
    }();
    return lookUp(table, fourCC);
}

std::string MediaProber::aviAudioCodecName(std::uint16_t formatTag) {
    switch (formatTag) {
    case 0x0001:
        return "pcm";
    case 0x0055:
        return "mp3";
    case 0x00FF:
    case 0x1600:
        return "aac";
    case 0x2000:
        return "ac3";
    default: {
        std::array<char, 16> text{};
        std::snprintf(text.data(), text.size(), "wave-0x%04x", static_cast<unsigned>(formatTag));
        return text.data();
    }
    }
}

std::string MediaProber::videoCodecName(std::uint32_t fourCC) {
    static const Table table{{"avc1", "h264"},   {"avc3", "h264"},   {"hvc1", "hevc"},   {"hev1", "hevc"},
                             {"dvh1", "hevc"},   {"dvhe", "hevc"},   {"mp4v", "mpeg4"},  {"ap4h", "prores"},
                             {"apch", "prores"}, {"apcn", "prores"}, {"apcs", "prores"}, {"apco", "prores"}};
    return lookUp(table, lowercased(fourCCString(fourCC)));
}

std::string MediaProber::audioCodecName(std::uint32_t fourCC) {
    static const Table table{{"aac", "aac"},  {"mp4a", "aac"}, {"ac-3", "ac3"}, {"ec-3", "eac3"},
                             {".mp3", "mp3"}, {"mp3", "mp3"},  {"lpcm", "pcm"}};
    return lookUp(table, lowercased(fourCCString(fourCC)));
}

std::string MediaProber::fourCCString(std::uint32_t fourCC) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>((fourCC >> shift) & 0xFFu);
        // Control characters too: a code of 0 means none, not four NULs.
        if (c < 0x20 || c > 0x7E) {
            return {};
        }
        text += static_cast<char>(c);
    }
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::optional<std::string> MediaProber::preferredAudioCodec(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (std::find(preferredAudioCodecs.begin(), preferredAudioCodecs.end(), name) !=
            preferredAudioCodecs.end()) {
            return name;
        }
    }
    if (names.empty()) {
        return std::nullopt;
    }
    return names.front();
}

} // namespace ondaro
