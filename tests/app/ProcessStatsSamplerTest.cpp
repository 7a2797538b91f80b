#include "app/model/ProcessStatsSampler.h"

#include "tests/support/PumpedExecutor.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

using namespace ondaro;
using namespace ondaro::testing;
using namespace std::chrono_literals;

namespace {

// Time, processor seconds and memory that the test moves by hand.
struct FakeReadings {
    Date now{}; // at the epoch, so that a span of 0.2 s is exactly that
    double cpu = 10.0;
    std::uint64_t memory = 4096;
    int memoryReads = 0;

    ProcessStatsSampler::Sources sources() {
        return {[this] { return now; }, [this] { return cpu; },
                [this] {
                    ++memoryReads;
                    return memory;
                }};
    }
};

} // namespace

// The share is measured against what the process itself counts over the same span, so a machine
// busy with other work (which slows the loop's wall time) does not change the verdict.
TEST(ProcessStatsSampler, ABusyLoopShowsAsProcessorUse) {
    const auto processorSeconds = [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    };
    const auto wallSeconds = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    PumpedExecutor main;
    const double cpuBefore = processorSeconds();
    const double wallBefore = wallSeconds();
    ProcessStatsSampler sampler(main);
    // Spin until the process has used 0.3 s of processor time (or 20 s have passed on a starved
    // machine).
    volatile std::uint64_t spin = 0;
    while (processorSeconds() - cpuBefore < 0.3 && wallSeconds() - wallBefore < 20.0) {
        spin = spin + 1;
    }
    sampler.sample();
    const double expected = 100.0 * (processorSeconds() - cpuBefore) / (wallSeconds() - wallBefore);
    EXPECT_GT(sampler.cpuPercent.get(), 0.0);
    EXPECT_NEAR(sampler.cpuPercent.get(), expected, std::max(10.0, expected * 0.25));
    EXPECT_GT(sampler.memoryBytes.get(), 1024u * 1024u);
    EXPECT_FALSE(sampler.gpuPercent.get());
}

// Each case: a sample taken `elapsed` seconds after the baseline, with `used` processor seconds.
TEST(ProcessStatsSampler, ProcessorShareOverTheSpanSinceTheLastCountedSample) {
    struct Case {
        const char* name;
        double elapsed, used;
        std::optional<double> percent; // absent: the sample does not count
    };
    const std::vector<Case> cases{
        {"one and a half cores", 1.0, 1.5, 150.0},
        {"idle", 2.0, 0.0, 0.0},
        {"half a core", 4.0, 2.0, 50.0},
        {"too soon", 0.1, 1.0, std::nullopt},
        {"exactly the shortest span", 0.2, 1.0, std::nullopt},
        // An unreadable processor time reads as 0, below the baseline.
        {"processor time went back", 1.0, -10.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PumpedExecutor main;
        FakeReadings readings;
        ProcessStatsSampler sampler(main, readings.sources());
        const Date baseline = readings.now;
        readings.now += Seconds(c.elapsed);
        readings.cpu += c.used;
        readings.memory = 8192;
        sampler.sample();
        EXPECT_EQ(sampler.memoryBytes.get(), 8192u) << "memory is read at every sample";
        if (c.percent) {
            EXPECT_NEAR(sampler.cpuPercent.get(), *c.percent, 1e-9);
            EXPECT_EQ(sampler.lastCPUSeconds.get(), readings.cpu);
            EXPECT_EQ(sampler.lastSampleAt.get(), readings.now);
        } else {
            EXPECT_EQ(sampler.cpuPercent.get(), 0.0);
            EXPECT_EQ(sampler.lastCPUSeconds.get(), 10.0);
            EXPECT_EQ(sampler.lastSampleAt.get(), baseline);
        }
    }
}

TEST(ProcessStatsSampler, EqualFiguresNotifyNobody) {
    PumpedExecutor main;
    FakeReadings readings;
    ProcessStatsSampler sampler(main, readings.sources());
    int told = 0;
    sampler.memoryBytes.observe([&](std::uint64_t) { ++told; });
    sampler.cpuPercent.observe([&](double) { ++told; });
    sampler.sample();
    EXPECT_EQ(told, 1) << "memory went from 0 to its first figure";
    sampler.sample();
    readings.now += 1s;
    sampler.sample();
    EXPECT_EQ(told, 1) << "an idle second leaves 0 percent and the same memory";
}

TEST(ProcessStatsSampler, StartSamplesAtOnceThenOnItsOneTimer) {
    PumpedExecutor main;
    FakeReadings readings;
    ProcessStatsSampler sampler(main, readings.sources());
    sampler.start(0.005);
    sampler.start(0.005);
    EXPECT_TRUE(sampler.isRunning());
    EXPECT_EQ(readings.memoryReads, 1);
    // Two timers would queue two firings while the main thread is away.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(main.queued(), 1u);
    ASSERT_TRUE(main.runUntil([&] { return readings.memoryReads >= 3; }));

    sampler.stop();
    EXPECT_FALSE(sampler.isRunning());
    main.runPending();
    const int stoppedAt = readings.memoryReads;
    std::this_thread::sleep_for(50ms);
    main.runPending();
    EXPECT_EQ(readings.memoryReads, stoppedAt);

    // Started again: a new timer and a sample at once.
    sampler.start(0.005);
    EXPECT_EQ(readings.memoryReads, stoppedAt + 1);
    ASSERT_TRUE(main.runUntil([&] { return readings.memoryReads >= stoppedAt + 2; }));
}

// A firing still queued when the sampler goes must find nothing to call (the sanitizer sees a
// sample of a destroyed sampler), and nothing is posted afterwards.
TEST(ProcessStatsSampler, ItsTimerEndsWithIt) {
    PumpedExecutor main;
    FakeReadings readings;
    auto sampler = std::make_unique<ProcessStatsSampler>(main, readings.sources());
    sampler->start(0.002);
    for (int i = 0; i < 1000 && main.queued() == 0; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(main.queued(), 1u);
    const int reads = readings.memoryReads;
    sampler.reset();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(main.queued(), 1u) << "posted after the sampler went";
    main.runPending();
    EXPECT_EQ(readings.memoryReads, reads);
}
