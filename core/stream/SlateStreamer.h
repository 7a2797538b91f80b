#pragma once

#include "core/stream/FFmpegChunkSource.h"
#include "core/stream/StreamChunkSource.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {

// Colour bars (SMPTE HD bars) and silence for gaps and failures, made by ffmpeg's lavfi sources at
// the tune's picture size, frame rate, sample rate and channels, encoded with x264 and AAC, and paced
// like an item: its first `burst` seconds at once, the rest in real time (FFmpegChunkSource paces
// it), so that a slate opened while the stream's lead is short fills it again, as an item would.
// Its PCR runs a tenth of a second ahead of its decode times, as the native sources' does, so
// that a decoder has its picture in time. The slate ends after its duration; one that ends without
// any output has failed (StreamError).
class SlateStreamer final : public StreamChunkSource {
public:
    static constexpr double minimumDuration = 1; // seconds

    // Starts ffmpeg at once; throws StreamError when it cannot be started.
    SlateStreamer(const std::filesystem::path& ffmpeg, double duration, StreamFormat format = {},
                  double burst = 0);

    std::optional<Chunk> nextChunk() override { return source_.nextChunk(); }
    void cancel() override { source_.cancel(); }
    void allowBurst(double seconds) override { source_.allowBurst(seconds); }
    std::optional<StreamFormat> streamFormat() const override { return format_; }

    double duration() const { return duration_; }

    // Lengths below the minimum (or not a number) become the minimum.
    static double clampedDuration(double seconds);
    // A burst out of bounds (or not a number) is held between none and the engine's initial burst.
    static std::vector<std::string> ffmpegArguments(double duration, const StreamFormat& format = {},
                                                    double burst = 0);
    // A frame rate as lavfi takes it: whole numbers as they are, NTSC rates as N×1000/1001.
    static std::string frameRateText(double frameRate);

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
