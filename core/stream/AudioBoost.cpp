/*
 * Holds one gain level behind a mutex; both writers clamp before storing, so a reader gets a value
 * already in range.
 */
#include "core/stream/AudioBoost.h"

#include <algorithm>
#include <mutex>

namespace ondaro {

namespace {

struct BoostState {
    std::mutex lock;
    std::int64_t level = 0;
};

BoostState& boostState() {
    // Built on the first call, which C++ makes thread-safe.
    static BoostState state;
    return state;
}

} // namespace

std::int64_t AudioBoost::ClosedRange::clamp(std::int64_t value) const {
    return std::clamp(value, lowerBound, upperBound);
}

std::int64_t AudioBoost::level() {
    auto& state = boostState();
    std::lock_guard guard(state.lock);
    return state.level;
}

void AudioBoost::setLevel(std::int64_t decibels) {
    auto& state = boostState();
    std::lock_guard guard(state.lock);
    state.level = range.clamp(decibels);
}

std::int64_t AudioBoost::modifyLevel(const std::function<std::int64_t(std::int64_t)>& change) {
    auto& state = boostState();
    std::lock_guard guard(state.lock);
    // `change` runs with the non-recursive mutex held, so it must not call level() or either
    // writer; if it throws, the old level stays. At 10, adding 5 stores 12.
    state.level = range.clamp(change(state.level));
    return state.level;
}

} // namespace ondaro
