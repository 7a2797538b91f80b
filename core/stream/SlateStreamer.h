#pragma once

#include "core/stream/FFmpegChunkSource.h"
#include "core/stream/StreamChunkSource.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {

// Colour bars (SMPTE HD bars, 1280x720) and stereo silence for gaps and failures, made by ffmpeg's
// lavfi sources, encoded with x264 and AAC, and paced by ffmpeg itself ("-re"). The slate ends
// after its duration; one that ends without any output has failed (StreamError).
class SlateStreamer final : public StreamChunkSource {
public:
    static constexpr double minimumDuration = 1; // seconds

    // Starts ffmpeg at once; throws StreamError when it cannot be started.
    SlateStreamer(const std::filesystem::path& ffmpeg, double duration);

    std::optional<Chunk> nextChunk() override { return source_.nextChunk(); }
    void cancel() override { source_.cancel(); }

    double duration() const { return duration_; }

    // Lengths below the minimum (or not a number) become the minimum.
    static double clampedDuration(double seconds);
    static std::vector<std::string> ffmpegArguments(double duration);

private:
    double duration_;
    FFmpegChunkSource source_;
};

} // namespace ondaro
