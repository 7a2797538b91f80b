// FLAC to AAC transcoding speed for a Matroska item: seconds of audio per second of CPU
// (audio_seconds_per_cpu_second), which must stay well above 1 for the streamer to keep up while it
// also handles the video. The input is a minute of stereo 48 kHz FLAC that ffmpeg makes at start-up,
// taken apart with libavformat into the block payloads a Matroska demuxer hands over.

#include "core/media/FFmpegHandles.h"
#include "core/media/MKVAudioTranscoder.h"

#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace {

using ondaro::MKVAudioTranscoder;

constexpr int seconds = 60;

struct Clip {
    std::vector<std::uint8_t> codecPrivate; // STREAMINFO, which the transcoder also takes bare
    std::vector<std::vector<std::uint8_t>> frames;
    std::string error;
};

Clip makeClip() {
    av_log_set_level(AV_LOG_ERROR);
    Clip clip;
    char directory[] = "/tmp/ondaro-flac-bench-XXXXXX";
    if (!mkdtemp(directory)) {
        clip.error = "no temporary directory";
        return clip;
    }
    const std::filesystem::path path = std::filesystem::path(directory) / "clip.mka";
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:"
        "duration=" +
        std::to_string(seconds) +
        "' -f lavfi -i 'anoisesrc=color=pink:sample_rate=48000:amplitude=0.05:duration=" +
        std::to_string(seconds) + "' -filter_complex '[0][1]amix=inputs=2,pan=stereo|c0=c0|c1=c0' " +
        "-c:a flac '" + path.string() + "'";
    if (std::system(command.c_str()) != 0) {
        clip.error = "ffmpeg failed";
    } else {
        AVFormatContext* opened = nullptr;
        if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) == 0) {
            ondaro::InputFormatContextHandle input(opened);
            const AVCodecParameters* par = input->streams[0]->codecpar;
            clip.codecPrivate.assign(par->extradata, par->extradata + par->extradata_size);
            ondaro::PacketHandle packet = ondaro::makePacket();
            while (av_read_frame(input.get(), packet.get()) >= 0) {
                clip.frames.emplace_back(packet->data, packet->data + packet->size);
                av_packet_unref(packet.get());
            }
        }
        if (clip.frames.empty()) {
            clip.error = "no FLAC frames";
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    return clip;
}

const Clip& clip() {
    static const Clip made = makeClip();
    return made;
}

void BM_FLACToAACStereo48k(benchmark::State& state) {
    const Clip& c = clip();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    std::size_t packets = 0;
    for (auto _ : state) {
        auto made = MKVAudioTranscoder::make({"A_FLAC", c.codecPrivate, 48000, 2, 16});
        auto* transcoder = std::get_if<std::unique_ptr<MKVAudioTranscoder>>(&made);
        if (!transcoder) {
            state.SkipWithError("no transcoder");
            return;
        }
        std::uint64_t pts = 9000;
        for (const auto& frame : c.frames) {
            packets += (*transcoder)->transcode(frame, pts, 0).size();
        }
        benchmark::DoNotOptimize(packets);
    }
    state.counters["audio_seconds_per_cpu_second"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["aac_packets"] =
        benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FLACToAACStereo48k)->Unit(benchmark::kMillisecond)->MinTime(3.0);

} // namespace
