#pragma once

#include "app/model/MainExecutor.h"
#include "app/model/MainTimer.h"
#include "app/model/Observed.h"
#include "core/common/Date.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ondaro {

// The process's own load for the status footer and the tuner screen: the share of one core used
// since the previous counted sample, the resident memory and, where the system tells it, the
// graphics processor's utilisation (never on Linux). Lives on the main executor like the app model.
class ProcessStatsSampler {
public:
    // Where the readings come from; tests replace them to control time and processor use.
    struct Sources {
        std::function<Date()> clock = currentDate;
        std::function<double()> cpuSeconds = &ProcessStatsSampler::cpuSeconds;
        std::function<std::uint64_t()> memoryBytes = &ProcessStatsSampler::residentBytes;
    };

    // Takes the baseline; sampling starts only with `start`.
    explicit ProcessStatsSampler(MainExecutor& main);
    ProcessStatsSampler(MainExecutor& main, Sources sources);
    // Ends the timer: no sample is taken, nor queued, once the sampler is gone.
    ~ProcessStatsSampler();
    ProcessStatsSampler(const ProcessStatsSampler&) = delete;
    ProcessStatsSampler& operator=(const ProcessStatsSampler&) = delete;

    // Samples now and then every interval; does nothing while already running.
    void start(double intervalSeconds);
    // Ends periodic sampling; the figures keep their last values and `start` runs it again.
    void stop();
    bool isRunning() const { return timer_ != nullptr; }
    void sample();

    // User plus system time of this process so far; 0 when it cannot be read.
    static double cpuSeconds();
    // VmRSS of /proc/self/status in bytes; 0 when it cannot be read.
    static std::uint64_t residentBytes();
    // No utilisation figure can be read on this platform.
    static std::optional<double> gpuUtilization() { return std::nullopt; }

    // Percent of one core, averaged since the previous counted sample; never negative, above 100
    // when several cores are busy.
    Observed<double, ProcessStatsSampler> cpuPercent{0.0};
    Observed<std::uint64_t, ProcessStatsSampler> memoryBytes{0};
    Observed<std::optional<double>, ProcessStatsSampler> gpuPercent;
    Observed<double, ProcessStatsSampler> lastCPUSeconds;
    Observed<Date, ProcessStatsSampler> lastSampleAt;

private:
    MainExecutor& main_;
    Sources sources_;
    std::unique_ptr<MainTimer> timer_;
};

} // namespace ondaro
