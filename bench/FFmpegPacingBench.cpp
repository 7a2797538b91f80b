// How an ffmpeg item paced in-process reaches the client: the lead over the wall clock that the
// initial burst builds (about 3 s), and the stream seconds delivered per wall second afterwards
// (about 1.0).
#include "core/stream/FFmpegChunkSource.h"
#include "core/stream/FFmpegLocator.h"
#include "core/stream/TranscodeDecider.h"

#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Makes a short H.264/AAC clip with ffmpeg, plays it through FFmpegChunkSource and compares the
// stream's own clock with the wall clock. The clip is made before the timed loop; if a tool, the
// folder or the clip is lacking, the benchmark is skipped with a message. Inside the loop each
// chunk is stamped with its arrival time and searched for PCRs, from which the lead, the steady
// rate and the delay of the first chunk are worked out.
extern char** environ;

namespace {

using namespace ondaro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Takes the arguments by value because posix_spawn wants writable char pointers, which stay valid
// only while argv is unchanged. No shell and no PATH search is involved, so the first argument
// must be a path to the program. True only for a normal exit with status 0; death by a signal
// counts as failure.
bool runQuietly(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (auto& a : argv) {
        pointers.push_back(a.data());
    }
    // posix_spawn finds the end of the argument list by this null pointer.
    pointers.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_PacedItemDelivery(benchmark::State& state) {
    const auto tools = FFmpegLocator::resolve(std::nullopt);
    if (!tools) {
        state.SkipWithError("no ffmpeg");
        return;
    }
    std::string folder = (fs::temp_directory_path() / "ondaro-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const auto clip = fs::path(folder) / "clip.mp4";
    const auto seconds = std::to_string(state.range(0));
    if (!runQuietly({tools->ffmpeg.string(),
                     "-hide_banner",
                     "-loglevel",
                     "error",
                     "-f",
                     "lavfi",
                     "-i",
                     "testsrc2=size=640x360:rate=25",
                     "-f",
                     "lavfi",
                     "-i",
                     "sine=frequency=440:sample_rate=48000",
                     "-t",
                     seconds,
                     "-c:v",
                     "libx264",
                     "-preset",
                     "ultrafast",
                     "-c:a",
                     "aac",
                     clip.string()})) {
        state.SkipWithError("could not make the clip");
        return;
    }
    const auto args = TranscodeDecider::args("h264", "aac", false, 0);
    // The read rate options apply to the input, so they must stand before -i; the codec arguments
    // and the mpegts output options follow it.
    std::vector<std::string> arguments{
        "-hide_banner", "-loglevel", "error",      "-nostdin", "-readrate", "1.0", "-readrate_initial_burst",
        "3.0",          "-i",        clip.string()};
    arguments.insert(arguments.end(), args.video.begin(), args.video.end());
    arguments.insert(arguments.end(), args.audio.begin(), args.audio.end());
    arguments.insert(arguments.end(), {"-f", "mpegts", "-muxdelay", "0", "-flush_packets", "1", "pipe:1"});

    double lead = 0;
    double steadyRate = 0;
    double firstChunkMs = 0;
    for (auto _ : state) {
        // Started before the source is constructed, so its start-up counts in firstChunkMs and
        // lowers the lead.
        const auto start = Clock::now();
        FFmpegChunkSource source(tools->ffmpeg, arguments);
        std::optional<std::uint64_t> firstPCR;
        double media = 0;
        // Negative until the sample at two seconds has been taken.
        double mediaAt2s = -1;
        double wallAt2s = 0;
        double wall = 0;
        lead = 0;
        while (auto chunk = source.nextChunk()) {
            wall = std::chrono::duration<double>(Clock::now() - start).count();
            if (firstChunkMs == 0) {
                firstChunkMs = wall * 1000;
            }
            // Steps through whole 188-byte TS packets; a shorter tail is not examined.
            for (std::size_t at = 0; at + 188 <= chunk->size(); at += 188) {
                if (const auto pcr = TSOutputPacer::packetPCR(std::span(*chunk).subspan(at, 188))) {
                    // value_or keeps the first PCR once it is set, so media counts from zero
                    // whatever the stream's starting clock.
                    firstPCR = firstPCR.value_or(*pcr);
                    // PCR ticks run at 27 MHz: a difference of 81,000,000 is 3 s of stream.
                    media = static_cast<double>(*pcr - *firstPCR) / 27e6;
                }
            }
            lead = std::max(lead, media - wall);
            // The first chunk at or after 2 s becomes the base of the steady rate, which leaves
            // the burst at the start out of it.
            if (mediaAt2s < 0 && wall >= 2.0) {
                mediaAt2s = media;
                wallAt2s = wall;
            }
        }
        // With 5 s of media at wall 2 s and 12 s at wall 9 s this is 7 / 7 = 1.0. The comparison
        // avoids dividing by zero when the sampled chunk was also the last.
        steadyRate = wall > wallAt2s ? (media - mediaAt2s) / (wall - wallAt2s) : 0;
    }
    state.counters["leadSeconds"] = lead;
    state.counters["steadyRate"] = steadyRate;
    state.counters["firstChunkMs"] = firstChunkMs;
    fs::remove_all(folder);
}
// One pass over a 12 s clip, because paced delivery runs at about the speed of the wall clock.
BENCHMARK(BM_PacedItemDelivery)->Arg(12)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
