#pragma once

#include "core/common/FileDescriptor.h"
#include "core/media/MediaFormat.h"
#include "core/stream/FFmpegChunkSource.h"
#include "core/stream/NativeSlateStreamer.h"
#include "core/stream/StreamChunkSource.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {

// Colour bars and silence for gaps and failures, through ffmpeg, in the tune's picture size, frame
// rate, sample rate and channels. The bars are drawn and encoded here, once (NativeSlateStreamer's
// picture, as H264StillPicture: a key frame and 2 s of frames that repeat it), and handed to ffmpeg
// as a small MPEG-TS file on its standard input, which it loops and copies; ffmpeg adds its silence
// and muxes both. A slate so costs ffmpeg next to nothing at any size, where encoding the bars
// every frame cost more than real time at 3840x2160 and 60 fps. Paced like an item: its first
// `burst` seconds at once, the rest in real time (FFmpegChunkSource paces it), so that a slate
// opened while the stream's lead is short fills it again, as an item would. Its PCR runs a tenth
// of a second ahead of its decode times, as the native sources' does, so that a decoder has its
// picture in time. The slate ends after its duration; one that ends without any output has failed
// (StreamError).
class SlateStreamer final : public StreamChunkSource {
public:
    static constexpr double minimumDuration = 1; // seconds

    // Encodes the picture (or takes it from `stills`) and starts ffmpeg at once; throws
    // StreamError when either fails.
    SlateStreamer(const std::filesystem::path& ffmpeg, double duration, StreamFormat format = {},
                  double burst = 0, BarsStills* stills = nullptr);

    std::optional<Chunk> nextChunk() override { return source_.nextChunk(); }
    void cancel() override { source_.cancel(); }
    void allowBurst(double seconds) override { source_.allowBurst(seconds); }
    std::optional<StreamFormat> streamFormat() const override { return format_; }

    double duration() const { return duration_; }

    // Lengths below the minimum (or not a number) become the minimum.
    static double clampedDuration(double seconds);
    // ffmpeg's arguments for a slate whose pictures `pictureInput` gives on its standard input. A
    // burst out of bounds (or not a number) is held between none and the engine's initial burst.
    static std::vector<std::string> ffmpegArguments(double duration, const StreamFormat& format = {},
                                                    double burst = 0);
    // The slate's pictures as an MPEG-TS file of one key frame and the frames that repeat it up to
    // the next (2 s), in the format's size and frame rate, for ffmpeg to loop; the same pictures
    // as NativeSlateStreamer's. Throws StreamError when the picture cannot be encoded or the file
    // cannot be made.
    static FileDescriptor pictureInput(const StreamFormat& format, BarsStills* stills = nullptr);
    // One frame's length at a frame rate: whole rates as 1/N s, NTSC rates as 1001/(N×1000) s,
    // others to a thousandth of a frame a second; held between 1 and 120 frames a second.
    static MediaTime frameDuration(double frameRate);

    // The silence of a tune's format as ffmpeg makes it, for the slate and for an item without
    // sound: mono or stereo, in the tune's codec (AAC where it has none ffmpeg encodes), at a
    // sample rate that codec takes.
    static StreamFormat silenceFormat(const StreamFormat& format);
    // Its lavfi input ("-f", "lavfi", "-i", "anullsrc=…") and the options that encode it.
    static std::vector<std::string> silenceInput(const StreamFormat& format);
    static std::vector<std::string> silenceEncoding(const StreamFormat& format);
    // ffmpeg numbers its output streams' PIDs in their order; these options pin them to the ones
    // every source of a tune uses, pictures first and sound second, so that the program table
    // stays the same whichever source wrote it.
    static std::vector<std::string> pinnedStreamIDs();

private:
    double duration_;
    StreamFormat format_;
    FFmpegChunkSource source_;
};

} // namespace ondaro
