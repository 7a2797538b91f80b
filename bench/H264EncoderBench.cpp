// Live H.264 encoding speed at 1280×720 on one core: frames per second (items_per_second) must
// stay at or above the 30 fps of real-time video for a transcoded station to keep up.
//
// The process is pinned to one CPU before the encoder exists, so x264 sizes its thread pool for
// one core as well.

#include "core/media/H264Encoder.h"
#include "core/media/VideoFrame.h"

#include <sched.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using ondaro::H264Encoder;
using ondaro::MediaTime;
using ondaro::VideoFrame;

constexpr int width = 1280;
constexpr int height = 720;
constexpr int framesPerSecond = 30;

bool pinToOneCore() {
    const int cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu < 0 ? 0 : cpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// A second of pictures: a diagonal gradient with a moving box (easy, like a slate or animation),
// or the same under fine grain that changes every frame (hard, like film grain).
std::vector<VideoFrame> pictures(bool grain) {
    std::vector<VideoFrame> frames;
    std::mt19937 random(11);
    for (int i = 0; i < framesPerSecond; ++i) {
        VideoFrame frame = VideoFrame::make(width, height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                int value = 16 + (x + y) * 200 / (width + height);
                if (grain) {
                    value += static_cast<int>(random() % 17) - 8;
                }
                frame.lumaRow(y)[x] = static_cast<std::uint8_t>(std::clamp(value, 16, 235));
            }
        }
        const int bx = i * 12 % (width - 160);
        for (int y = 200; y < 360; ++y) {
            std::fill_n(frame.lumaRow(y) + bx, 160, 235);
        }
        for (int y = 100; y < 180; ++y) {
            for (int x = bx / 2; x < bx / 2 + 80; ++x) {
                frame.chromaRow(y)[2 * x] = 90;
                frame.chromaRow(y)[2 * x + 1] = 240;
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

void BM_H264Encode720pOneCore(benchmark::State& state) {
    if (!pinToOneCore()) {
        state.SkipWithError("cannot pin to one core");
        return;
    }
    const auto frames = pictures(state.range(0) != 0);
    H264Encoder encoder(width, height, 6'000'000);
    std::int64_t index = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        encoder.encode(frames[static_cast<std::size_t>(index % framesPerSecond)],
                       MediaTime{index, framesPerSecond}, MediaTime{1, framesPerSecond});
        for (const auto& frame : encoder.drain()) {
            bytes += frame.annexB.size();
        }
        ++index;
    }
    encoder.flush();
    state.SetItemsProcessed(index);
    state.counters["kbit_per_s"] = benchmark::Counter(static_cast<double>(bytes) * 8 * framesPerSecond /
                                                      1000 / static_cast<double>(index));
}

BENCHMARK(BM_H264Encode720pOneCore)->ArgName("grain")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
