#include "core/stations/StationSchedule.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace ondaro {

namespace {

// 2^63: the first double past the signed 64-bit range; -2^63 is the last one inside it.
constexpr double cycleIndexLimit = 9223372036854775808.0;

// Each entry after the first is found by asking just past the previous one's end.
constexpr double probeStep = 0.05;
// A neighbour that starts this close to the previous entry's end is taken to start right there,
// so a sliver of flex left by rounding never shows as a gap.
constexpr double snapTolerance = 0.1;
// Instants are doubles, so a slot's end built as anchor + cycles + start + duration can come back
// from (t - anchor) - cycles a rounding error short of that end. An instant this close to a
// boundary belongs to the later slot, as an exact one does; otherwise the engine, asking at the
// end of an item, would be handed the same item again at an offset equal to its duration.
constexpr double boundaryTolerance = 1e-6;

double seconds(Date date) {
    return unixSeconds(date);
}

} // namespace

std::string_view rawValue(OrderingMode mode) {
    switch (mode) {
    case OrderingMode::ordered:
        return "ordered";
    case OrderingMode::shuffle:
        return "shuffle";
    }
    return "ordered";
}

std::optional<OrderingMode> orderingModeFromRaw(std::string_view raw) {
    for (auto mode : allOrderingModes) {
        if (rawValue(mode) == raw) {
            return mode;
        }
    }
    return std::nullopt;
}

void to_json(nlohmann::json& json, OrderingMode mode) {
    json = rawValue(mode);
}

void from_json(const nlohmann::json& json, OrderingMode& mode) {
    const auto parsed = orderingModeFromRaw(json.get<std::string>());
    if (!parsed) {
        throw nlohmann::json::other_error::create(501, "unknown ordering mode", &json);
    }
    mode = *parsed;
}

std::optional<std::int64_t> ScheduleEntry::mediaItemID() const {
    if (const auto* media = std::get_if<Media>(&content)) {
        return media->mediaItemID;
    }
    return std::nullopt;
}

std::uint64_t SplitMix64::next() {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// One cycle's order with the running slot ends a walk from 0 adds up, so that finding the slot
// of an offset is a binary search and a run of lookups in one cycle shuffles once.
struct StationSchedule::Cycle {
    std::int64_t index = 0;
    std::vector<PlaylistItem> items;
    std::vector<double> slotEnds;
};

StationSchedule::StationSchedule(Date anchor, std::vector<PlaylistItem> items, OrderingMode orderingMode,
                                 std::uint64_t seed, bool padToHalfHour, double cycleDuration)
    : anchor_(anchor)
    , baseItems_(std::move(items))
    , orderingMode_(orderingMode)
    , seed_(seed)
    , padToHalfHour_(padToHalfHour)
    , cycleDuration_(cycleDuration) {}

std::optional<StationSchedule> StationSchedule::make(Date anchor, std::vector<PlaylistItem> items,
                                                     OrderingMode orderingMode, std::uint64_t seed,
                                                     bool padToHalfHour) {
    // An infinite item would swallow every cycle after it, so it is no more playable than an
    // empty one.
    std::erase_if(
        items, [](const PlaylistItem& item) { return !(item.duration > 0 && std::isfinite(item.duration)); });
    if (items.empty()) {
        return std::nullopt;
    }
    StationSchedule schedule(anchor, std::move(items), orderingMode, seed, padToHalfHour, 0);
    double cycle = 0;
    for (const auto& item : schedule.baseItems_) {
        cycle += schedule.slotDuration(item.duration);
    }
    if (!std::isfinite(cycle)) {
        return std::nullopt;
    }
    schedule.cycleDuration_ = cycle;
    return schedule;
}

double StationSchedule::slotDuration(double duration) const {
    if (!padToHalfHour_) {
        return duration;
    }
    return std::max(std::ceil(duration / slotUnit) * slotUnit, slotUnit);
}

std::vector<PlaylistItem> StationSchedule::items(std::int64_t forCycle) const {
    std::vector<PlaylistItem> order = baseItems_;
    if (orderingMode_ == OrderingMode::ordered || order.size() < 2) {
        return order;
    }
    // Cycle -1 of seed s starts from s - 1: the index is added as its two's-complement pattern.
    SplitMix64 generator{seed_ + static_cast<std::uint64_t>(forCycle)};
    for (std::size_t i = order.size() - 1; i >= 1; --i) {
        const auto j = static_cast<std::size_t>(generator.next() % (i + 1));
        if (j != i) {
            std::swap(order[i], order[j]);
        }
    }
    return order;
}

const StationSchedule::Cycle& StationSchedule::layout(std::int64_t cycle, std::optional<Cycle>& cache) const {
    const bool sameOrder = orderingMode_ == OrderingMode::ordered || baseItems_.size() < 2;
    if (cache && (cache->index == cycle || sameOrder)) {
        return *cache;
    }
    Cycle layout{cycle, items(cycle), {}};
    layout.slotEnds.reserve(layout.items.size());
    double end = 0;
    for (const auto& item : layout.items) {
        end += slotDuration(item.duration);
        layout.slotEnds.push_back(end);
    }
    cache = std::move(layout);
    return *cache;
}

std::optional<SchedulePosition> StationSchedule::find(std::int64_t cycle, double offset,
                                                      std::optional<Cycle>& cache, double tolerance) const {
    const Cycle& layout = this->layout(cycle, cache);
    // The first slot whose end lies past the offset: a boundary, or an offset a rounding error
    // short of one, belongs to the later slot.
    const auto found = std::upper_bound(layout.slotEnds.begin(), layout.slotEnds.end(), offset + tolerance);
    if (found == layout.slotEnds.end()) {
        return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(found - layout.slotEnds.begin());
    const double slotOffset = index == 0 ? 0 : layout.slotEnds[index - 1];
    const PlaylistItem& item = layout.items[index];
    const double slot = slotDuration(item.duration);
    const Date slotStart =
        anchor_ + Seconds(cycleDuration_ * static_cast<double>(cycle)) + Seconds(slotOffset);
    const double into = std::max(offset - slotOffset, 0.0);
    if (into < item.duration - tolerance) {
        return SchedulePosition{ScheduleEntry{ScheduleEntry::Media{item.mediaItemID}, item.duration},
                                slotStart, slotStart + Seconds(item.duration), into};
    }
    return SchedulePosition{ScheduleEntry{ScheduleEntry::Flex{}, slot - item.duration},
                            slotStart + Seconds(item.duration), slotStart + Seconds(slot),
                            std::max(into - item.duration, 0.0)};
}

SchedulePosition StationSchedule::cycleStart(std::int64_t cycle, std::optional<Cycle>& cache) const {
    // Offset 0 always falls in the first slot, which is never empty; asked without the boundary
    // tolerance, which slots shorter than it would otherwise swallow whole.
    return *find(cycle, 0, cache, 0);
}

SchedulePosition StationSchedule::position(Date at) const {
    std::optional<Cycle> cache;
    return position(at, cache);
}

namespace {

// The cycle an offset from the anchor falls in, computed directly rather than by walking the
// cycles. False when the index does not fit: then `cycle` is the saturated bound (0 for NaN).
bool locate(double fromAnchor, double cycleDuration, std::int64_t& cycle, double& offset) {
    const double quotient = fromAnchor / cycleDuration;
    if (std::isnan(quotient)) {
        cycle = 0;
        return false;
    }
    if (quotient >= cycleIndexLimit) {
        cycle = std::numeric_limits<std::int64_t>::max();
        return false;
    }
    if (quotient < -cycleIndexLimit) {
        cycle = std::numeric_limits<std::int64_t>::min();
        return false;
    }
    // floor(quotient) < 2^63 is at most 2^63 - 1024, so the increments below cannot overflow.
    cycle = static_cast<std::int64_t>(std::floor(quotient));
    offset = fromAnchor - cycleDuration * static_cast<double>(cycle);
    if (offset >= cycleDuration - boundaryTolerance) {
        ++cycle;
        offset -= cycleDuration;
    }
    if (offset < 0) {
        offset = 0;
    }
    return true;
}

} // namespace

SchedulePosition StationSchedule::position(Date at, std::optional<Cycle>& cache) const {
    std::int64_t cycle = 0;
    double offset = 0;
    if (!locate(seconds(at) - seconds(anchor_), cycleDuration_, cycle, offset)) {
        return cycleStart(cycle, cache);
    }
    if (auto found = find(cycle, offset, cache, boundaryTolerance)) {
        return *found;
    }
    // Rounding left the offset past the last slot of a shuffled cycle: the answer is the position
    // at the end of this cycle. Asked once; should rounding miss again, the next cycle's start.
    const Date next =
        anchor_ + Seconds(cycleDuration_ * static_cast<double>(cycle)) + Seconds(cycleDuration_);
    std::int64_t nextCycle = 0;
    double nextOffset = 0;
    if (!locate(seconds(next) - seconds(anchor_), cycleDuration_, nextCycle, nextOffset)) {
        return cycleStart(nextCycle, cache);
    }
    if (auto found = find(nextCycle, nextOffset, cache, boundaryTolerance)) {
        return *found;
    }
    return cycleStart(cycle + 1, cache);
}

std::size_t StationSchedule::entryLimit(Date start, Date end) {
    // NaN and negative lengths count as none; the two added entries are the one the start falls
    // in and the one a rounding of the end may let in.
    const double length = std::clamp((end - start).count(), 0.0, boundedInterval);
    return static_cast<std::size_t>(std::isnan(length) ? 0.0 : std::floor(length / shortestListedEntry)) + 2;
}

void StationSchedule::forEachEntry(Date start, Date end, const EntryVisitor& visit) const {
    std::optional<Cycle> cache;
    const std::size_t limit = entryLimit(start, end);
    SchedulePosition current = position(start, cache);
    for (std::size_t listed = 0; current.slotStart < end && listed < limit; ++listed) {
        if (!visit(current)) {
            return;
        }
        const Date probe = current.slotEnd + Seconds(probeStep);
        SchedulePosition next = position(probe, cache);
        if (!(next.slotEnd > probe)) {
            return;
        }
        if (std::abs((next.slotStart - current.slotEnd).count()) < snapTolerance &&
            next.slotStart != current.slotEnd) {
            next.slotStart = current.slotEnd;
        }
        current = next;
    }
}

std::vector<SchedulePosition> StationSchedule::entries(Date start, Date end) const {
    std::vector<SchedulePosition> result;
    forEachEntry(start, end, [&result](const SchedulePosition& position) {
        result.push_back(position);
        return true;
    });
    return result;
}

} // namespace ondaro
