#pragma once

// Reads media files the way the native item streamer expects a platform asset reader to: an asset
// that describes the file's tracks, and one output per track that hands over that track's
// samples in decode order, either compressed as stored or decoded (NV12 pictures, interleaved
// 16-bit PCM). Built on libavformat, libavcodec, libswscale and libswresample.
//
// Each output reads the file through its own demuxer, so that the video and the audio output can
// be drained independently, one sample at a time, whatever the file's interleaving. The file is
// probed once, by the asset; outputs of files whose index gives every packet its timing take what
// the probe found and only read the header again.

#include "core/media/CompressedSample.h"
#include "core/media/MediaFormat.h"
#include "core/media/VideoFrame.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondaro {

// A file that cannot be opened or read as media, or an output that cannot be set up. The text is
// short and fit for a log line: the file name, or what failed.
class MediaReaderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    MediaReaderError(const std::string& text, bool descriptorShortage)
        : std::runtime_error(text)
        , descriptorShortage_(descriptorShortage) {}

    // The file could not be opened because no descriptor was free, even after room was made for
    // it: nothing wrong with the file, and the same opening may well succeed later.
    bool descriptorShortage() const { return descriptorShortage_; }

private:
    bool descriptorShortage_ = false;
};

struct MediaTrack {
    int trackIndex = 0; // position in the file's list of audio and video tracks
    MediaFormat::MediaType mediaType = MediaFormat::MediaType::video;
    // Media subtype as a four-character code (fourCC in Bitstream.h), as a platform reader names
    // it: video by the sample entry ('avc1', 'avc3', 'hvc1', 'hev1', 'dvh1', 'dvhe', 'mp4v',
    // 'av01', 'apcn', …); audio by codec ('aac ', '.mp3', 'ac-3', 'ec-3', 'lpcm', 'alac', …).
    // 0 when unknown.
    std::uint32_t mediaSubtype = 0;
    // The codec as libav (and so ffprobe) names it: "h264", "mpeg2video", "aac", …; empty when
    // unknown. Names a track whose container gives no four-character code (MPEG-TS, AVI).
    std::string codecName;
    // The track's format (codecType equals mediaSubtype). H.264 and HEVC carry their parsed
    // parameter sets and NAL length size and the "avcC"/"hvcC" atom, MPEG-4 Visual an "esds"
    // atom, AV1 an "av1C" atom, so that VideoDecoder and the bitstream conversions can use it.
    // Absent when the codec is unknown.
    std::shared_ptr<const MediaFormat> format;
    // Video: the picture size in pixels; 0 when unknown.
    double naturalWidth = 0;
    double naturalHeight = 0;
    // Video: frames per second as the container gives them; 0 when unknown.
    double nominalFrameRate = 0;
    // How long the track plays, as the container says; not numeric when it does not.
    MediaTime duration = MediaTime::invalid();
};

// The description of one media file: its audio and video tracks (other tracks are left out).
class MediaAsset {
public:
    // Opens and probes the file, then closes it again. Throws MediaReaderError carrying the file
    // name when the file is missing, unreadable or not a media file libavformat knows, and
    // ItemFileError when it does not answer in time (every read goes through ItemFile). A file
    // without audio or video tracks is an asset with no tracks.
    explicit MediaAsset(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }
    // In file order.
    const std::vector<MediaTrack>& tracks() const { return tracks_; }
    // The file's duration; not numeric when unknown.
    MediaTime duration() const { return duration_; }
    // Where the file's clock starts (its earliest stream's first time), from which a seek into the
    // file counts as ffmpeg's "-ss" does; 0 when unknown. An MPEG-TS file's rarely starts at 0.
    MediaTime startTime() const { return startTime_; }

private:
    friend class MediaTrackOutput;
    struct StreamProbe;

    std::filesystem::path path_;
    std::vector<MediaTrack> tracks_;
    // The container's stream number of each track, for the outputs that reopen the file.
    std::vector<int> streamIndices_;
    // What probing found about each track's stream (decoder parameters, frame rate, end), shared
    // by the asset's copies and outputs.
    std::vector<std::shared_ptr<const StreamProbe>> probes_;
    // Whether an output may skip probing: the container's index times every packet by itself.
    bool indexed_ = false;
    MediaTime duration_ = MediaTime::invalid();
    MediaTime startTime_{0, 1};
};

// The asset of `path`, probed once and shared for as long as the file keeps its size and
// modification time: every stream that opens an item would otherwise probe the same file afresh.
// Throws as the constructor does (a look at the file that does not answer included).
std::shared_ptr<const MediaAsset> sharedMediaAsset(const std::filesystem::path& path);

// The file's cover picture as stored (JPEG or PNG bytes): the first picture attached to the file
// (an MP4 "covr" item, an ID3 picture, a Matroska image attachment). Absent when the file has none,
// cannot be opened as media, or the picture is larger than `maxBytes`. Never throws.
std::optional<Bytes> readAttachedPicture(const std::filesystem::path& path, std::size_t maxBytes);

// One sample as a track output hands it over. Timing is in `timing` for every kind of output.
struct ReaderSample {
    // Compressed output: the stored sample (format, data in the container's form — length-prefixed
    // NAL units for H.264 and HEVC, raw AAC without ADTS, MP3/AC-3/E-AC-3 frames —, presentation
    // and decode time, duration, sync flag). Decoded outputs: timing only (no format, no data).
    CompressedSample timing;
    // Decoded video output: the picture, NV12, video range; its pts equals timing.presentationTime.
    std::optional<VideoFrame> picture;
    // Decoded audio output: interleaved signed 16-bit samples, `channels` per frame, at
    // `sampleRate` (the source's rate; nothing is resampled).
    std::vector<std::int16_t> pcm;
    int channels = 0;
    int sampleRate = 0;

    // How many media samples this holds: audio frames (per channel) of decoded audio, 1 otherwise.
    std::int64_t sampleCount() const {
        return channels > 0 ? static_cast<std::int64_t>(pcm.size()) / channels : 1;
    }
};

class MediaTrackOutput {
public:
    enum class Kind {
        compressed,   // samples as stored
        decodedVideo, // NV12 pictures of a video track
        decodedAudio, // 16-bit interleaved PCM of an audio track
    };
    struct Settings {
        Kind kind = Kind::compressed;
        // decodedAudio: 1 or 2; more source channels are mixed down, a mono source is kept mono
        // when 1 is asked and spread to both channels when 2 is.
        int channels = 2;
    };

    // Opens the file for one track, ready to read. `startSeconds` (absent: the beginning) is
    // where reading starts:
    //  - compressed video: at the sync sample at or before it (the first sample is a sync sample
    //    whenever the track has one there);
    //  - decoded video: decoding starts at that sync sample, and pictures before it are dropped;
    //  - audio: at the first sample that ends after it.
    // Throws MediaReaderError for an unknown track, a kind that does not fit the track (decoded
    // video of an audio track, …), no decoder for the codec, or a file that cannot be opened.
    MediaTrackOutput(const MediaAsset& asset, int trackIndex, Settings settings,
                     std::optional<double> startSeconds = std::nullopt);
    ~MediaTrackOutput();
    MediaTrackOutput(const MediaTrackOutput&) = delete;
    MediaTrackOutput& operator=(const MediaTrackOutput&) = delete;

    // The next sample in decode order (decoded video: presentation order); absent at the end,
    // after a read or decode error (see error()), and after cancelReading(). Corrupt packets that
    // a decoder refuses are skipped, not fatal. A file that stops answering throws ItemFileError.
    // Called by one thread at a time.
    std::optional<ReaderSample> copyNextSample();

    // Ends reading: copyNextSample gives nothing from now on. Safe from any thread, also while
    // copyNextSample waits for the file (which it then stops waiting for at once).
    void cancelReading();

    // Why the samples ended early, if they did.
    const std::optional<std::string>& error() const { return error_; }

private:
    struct State;
    // Declared before the state, whose demuxer reads it until it is closed.
    std::atomic<bool> cancelled_ = false;
    std::unique_ptr<State> state_;
    std::optional<std::string> error_;
};

} // namespace ondaro
