/*
 * Passes a sampler's readings on as Qt property signals, so that bindings read the new figures.
 * Both constructors attach the observers through observe, before start can be called.
 */
#include "app/shell/ProcessStats.h"

namespace ondaro {

ProcessStats::ProcessStats(MainExecutor& main, QObject* parent)
    : QObject(parent)
    , sampler_(main) {
    observe();
}

ProcessStats::ProcessStats(MainExecutor& main, ProcessStatsSampler::Sources sources, QObject* parent)
    : QObject(parent)
    , sampler_(main, std::move(sources)) {
    observe();
}

void ProcessStats::observe() {
    // The sampler lives exactly as long as this object, so its observers never outlive it.
    sampler_.cpuPercent.observe([this](double) { emit cpuPercentChanged(); });
    sampler_.memoryBytes.observe([this](std::uint64_t) { emit memoryBytesChanged(); });
}

void ProcessStats::start(double seconds) {
    // The state is compared before and after, so a call that leaves the sampler as it was emits
    // nothing.
    const bool was = running();
    sampler_.start(seconds);
    if (running() != was) {
        emit runningChanged();
    }
}

void ProcessStats::stop() {
    const bool was = running();
    sampler_.stop();
    if (running() != was) {
        emit runningChanged();
    }
}

} // namespace ondaro
