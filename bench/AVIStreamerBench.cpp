// The AVI road's two costs.
//
// BM_OpenLargeIndex: opening an AVI whose idx1 lists 200,000 chunks (100,000 frames of video and
// as many of audio, about an hour and a quarter at 25 fps), written by the bench itself; each
// iteration parses the file afresh and seeks to its middle, as a tune part-way in does.
//
// BM_Transcode576p: twenty seconds of 720×576, 25 fps MPEG-4 Part 2 video with MP3 audio, made by
// ffmpeg at start-up, streamed unpaced (decode, x264 at 4 Mbit/s, multiplex). Counters: the
// real-time factor (media seconds per wall second) and the share of one core the stream costs
// when it plays in real time (process CPU seconds per media second, from getrusage).

#include "bench/MediaBenchSupport.h"
#include "core/media/AVIDemuxer.h"
#include "core/stream/AVIStreamer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using ondaro::AVIDemuxer;
using ondaro::AVIStreamer;
using ondaro::bench::cpuSeconds;
using ondaro::bench::ScratchMedia;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t indexedFrames = 100000;

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void putText(Bytes& out, const char* text) {
    out.insert(out.end(), text, text + 4);
}

// RIFF 'AVI ' with one video (XVID, 25 fps) and one MP3 stream, a movi list of `indexedFrames`
// 8-byte video chunks each followed by an 8-byte audio chunk, and the idx1 listing them all.
Bytes largeIndexFile() {
    Bytes strlVideo;
    putText(strlVideo, "strl");
    putText(strlVideo, "strh");
    put32(strlVideo, 56);
    putText(strlVideo, "vids");
    strlVideo.resize(strlVideo.size() + 16, 0);
    put32(strlVideo, 1);  // scale
    put32(strlVideo, 25); // rate
    put32(strlVideo, 0);
    put32(strlVideo, indexedFrames);
    strlVideo.resize(strlVideo.size() + 20, 0);
    putText(strlVideo, "strf");
    put32(strlVideo, 40);
    put32(strlVideo, 40);
    put32(strlVideo, 720);
    put32(strlVideo, 576);
    put32(strlVideo, 0x00180001);
    putText(strlVideo, "XVID");
    strlVideo.resize(strlVideo.size() + 20, 0);

    Bytes strlAudio;
    putText(strlAudio, "strl");
    putText(strlAudio, "strh");
    put32(strlAudio, 56);
    putText(strlAudio, "auds");
    strlAudio.resize(strlAudio.size() + 16, 0);
    put32(strlAudio, 1152);
    put32(strlAudio, 44100);
    strlAudio.resize(strlAudio.size() + 28, 0);
    putText(strlAudio, "strf");
    put32(strlAudio, 16);
    put32(strlAudio, 0x00020055);
    put32(strlAudio, 44100);
    put32(strlAudio, 16000);
    put32(strlAudio, 0x00100001);

    Bytes hdrl;
    putText(hdrl, "hdrl");
    putText(hdrl, "avih");
    put32(hdrl, 56);
    hdrl.resize(hdrl.size() + 56, 0);
    for (const Bytes* strl : {&strlVideo, &strlAudio}) {
        putText(hdrl, "LIST");
        put32(hdrl, static_cast<std::uint32_t>(strl->size()));
        hdrl.insert(hdrl.end(), strl->begin(), strl->end());
    }

    Bytes movi;
    putText(movi, "movi");
    Bytes index;
    for (std::uint32_t frame = 0; frame < indexedFrames; ++frame) {
        for (const char* code : {"00dc", "01wb"}) {
            const auto offset = static_cast<std::uint32_t>(movi.size());
            putText(movi, code);
            put32(movi, 8);
            movi.resize(movi.size() + 8, 0x11);
            putText(index, code);
            put32(index, code[2] == 'd' && frame % 250 == 0 ? 0x10 : 0);
            put32(index, offset);
            put32(index, 8);
        }
    }

    Bytes file;
    putText(file, "RIFF");
    put32(file, 0); // filled below
    putText(file, "AVI ");
    putText(file, "LIST");
    put32(file, static_cast<std::uint32_t>(hdrl.size()));
    file.insert(file.end(), hdrl.begin(), hdrl.end());
    putText(file, "LIST");
    put32(file, static_cast<std::uint32_t>(movi.size()));
    file.insert(file.end(), movi.begin(), movi.end());
    putText(file, "idx1");
    put32(file, static_cast<std::uint32_t>(index.size()));
    file.insert(file.end(), index.begin(), index.end());
    const auto riffSize = static_cast<std::uint32_t>(file.size() - 8);
    for (int i = 0; i < 4; ++i) {
        file[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(riffSize >> (8 * i));
    }
    return file;
}

// Each file is made whether or not the other could be.
const ScratchMedia& files() {
    static const ScratchMedia made("ondaro-avi-bench", [](ScratchMedia& media) {
        const bool index = media.write("index.avi", largeIndexFile());
        const bool sd =
            media.make("sd.avi", "-f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
                                 "sine=frequency=440:sample_rate=44100 -t 20 -c:v mpeg4 -vtag XVID "
                                 "-q:v 4 -g 250 -c:a libmp3lame -b:a 128k");
        return index && sd;
    });
    return made;
}

void BM_OpenLargeIndex(benchmark::State& state) {
    const ScratchMedia& made = files();
    if (!made.has("index.avi")) {
        state.SkipWithError("the file could not be written");
        return;
    }
    std::size_t chunks = 0;
    for (auto _ : state) {
        AVIDemuxer demuxer(made.path("index.avi"));
        demuxer.seek(indexedFrames / 25.0 / 2);
        chunks = demuxer.chunks().size();
        benchmark::DoNotOptimize(demuxer.cursor);
    }
    state.counters["chunks"] = static_cast<double>(chunks);
}

void BM_Transcode576p(benchmark::State& state) {
    const ScratchMedia& made = files();
    if (!made.has("sd.avi")) {
        state.SkipWithError("ffmpeg could not make the item");
        return;
    }
    AVIStreamer::Options options;
    options.paced = false;
    double media = 0;
    double wall = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        AVIStreamer streamer(made.path("sd.avi"), 0, options);
        while (auto chunk = streamer.nextChunk()) {
            benchmark::DoNotOptimize(chunk->data());
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        cpu += cpuSeconds() - cpuBefore;
        media += streamer.outputSeconds();
    }
    state.counters["realtime_factor"] = wall > 0 ? media / wall : 0;
    state.counters["core_share"] = media > 0 ? cpu / media : 0;
    state.counters["media_seconds"] = benchmark::Counter(media, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_OpenLargeIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Transcode576p)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3);

} // namespace
