/*
 * Works out processor load from the difference between two readings of the process's total
 * processor time, divided by the clock time between them, and reads resident memory from procfs.
 * The constructor takes the first reading as the baseline, and a timer then calls `sample` until
 * it is destroyed. Results go into observed properties, so their observers run inside `sample`.
 */
#include "app/model/ProcessStatsSampler.h"

#include <sys/resource.h>

#include <charconv>
#include <fstream>
#include <string>

namespace ondaro {

namespace {

// Shorter spans give a jumpy figure: a sample this soon after the last counted one keeps it.
constexpr double minimumSpan = 0.2;

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1'000'000.0;
}

} // namespace

ProcessStatsSampler::ProcessStatsSampler(MainExecutor& main)
    : ProcessStatsSampler(main, Sources{}) {}

ProcessStatsSampler::ProcessStatsSampler(MainExecutor& main, Sources sources)
    : main_(main)
    , sources_(std::move(sources)) {
    lastCPUSeconds.set(sources_.cpuSeconds());
    lastSampleAt.set(sources_.clock());
}

ProcessStatsSampler::~ProcessStatsSampler() {
    stop();
}

void ProcessStatsSampler::start(double intervalSeconds) {
    // The timer's existence is the running flag; a second start keeps the first interval.
    if (timer_) {
        return;
    }
    // The timer's job never runs once the timer is stopped, and the sampler stops it before it goes.
    timer_ = std::make_unique<MainTimer>(main_, MainTimer::Interval(intervalSeconds), [this] { sample(); });
    sample();
}

void ProcessStatsSampler::stop() {
    timer_.reset();
}

void ProcessStatsSampler::sample() {
    const Date now = sources_.clock();
    const double cpu = sources_.cpuSeconds();
    const double elapsed = (now - lastSampleAt.get()).count();
    // A span too short leaves the baseline alone, so the next counted sample covers that time too.
    // Half a second of processor time over 2 seconds gives 25 percent.
    if (elapsed > minimumSpan) {
        double percent = (cpu - lastCPUSeconds.get()) / elapsed * 100.0;
        // Written as a negation so that NaN also becomes 0, as does the negative figure left when
        // a failed reading returns 0.
        if (!(percent >= 0.0)) {
            percent = 0.0;
        }
        cpuPercent.set(percent);
        lastCPUSeconds.set(cpu);
        lastSampleAt.set(now);
    }
    memoryBytes.set(sources_.memoryBytes());
    gpuPercent.set(gpuUtilization());
}

double ProcessStatsSampler::cpuSeconds() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        return 0;
    }
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t ProcessStatsSampler::residentBytes() {
    // The line reads "VmRSS:\t   12345 kB".
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Searching backwards from position 0 can match only at the start of the line.
        if (line.rfind("VmRSS:", 0) != 0) {
            continue;
        }
        const auto digits = line.find_first_of("0123456789");
        if (digits == std::string::npos) {
            return 0;
        }
        std::uint64_t kilobytes = 0;
        const char* end = line.data() + line.size();
        // Parsing stops at the first character that is not a digit, so the unit is ignored: 12345
        // kB becomes 12,641,280 bytes.
        if (std::from_chars(line.data() + digits, end, kilobytes).ec != std::errc{}) {
            return 0;
        }
        return kilobytes * 1024;
    }
    return 0;
}

} // namespace ondaro
