#pragma once

#include "core/common/Date.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace ondaro {

enum class OrderingMode { ordered, shuffle };
inline constexpr std::array<OrderingMode, 2> allOrderingModes{OrderingMode::ordered, OrderingMode::shuffle};
std::string_view rawValue(OrderingMode mode);
// Only "ordered" and "shuffle" are modes.
std::optional<OrderingMode> orderingModeFromRaw(std::string_view raw);
void to_json(nlohmann::json& json, OrderingMode mode);
// Throws nlohmann::json::exception for anything but the two raw strings.
void from_json(const nlohmann::json& json, OrderingMode& mode);

struct PlaylistItem {
    std::int64_t mediaItemID = 0;
    double duration = 0; // seconds

    bool operator==(const PlaylistItem&) const = default;
};

struct ScheduleEntry {
    struct Media {
        // No default member initializer: it would keep the variant from being default-constructible
        // inside this class. The variant value-initializes it to 0.
        std::int64_t mediaItemID;
        bool operator==(const Media&) const = default;
    };
    // Filler from the end of an item to the end of its half-hour slot.
    struct Flex {
        bool operator==(const Flex&) const = default;
    };
    using Content = std::variant<Media, Flex>;

    Content content;
    double duration = 0; // seconds

    std::optional<std::int64_t> mediaItemID() const;
    bool isFlex() const { return std::holds_alternative<Flex>(content); }

    bool operator==(const ScheduleEntry&) const = default;
};

// `slotStart` and `slotEnd` bound the entry, not the padded slot: a media entry runs from its
// slot's start for the item's duration, a flex entry from the media's end to the slot's end.
struct SchedulePosition {
    ScheduleEntry entry;
    Date slotStart{};
    Date slotEnd{};
    double offsetIntoEntry = 0; // seconds past slotStart

    bool operator==(const SchedulePosition&) const = default;
};

// The shuffle's generator; its sequence is part of every station's timeline, so it must never
// change. Also a UniformRandomBitGenerator.
struct SplitMix64 {
    using result_type = std::uint64_t;

    std::uint64_t state = 0;

    std::uint64_t next();
    std::uint64_t operator()() { return next(); }
    static constexpr std::uint64_t min() { return 0; }
    static constexpr std::uint64_t max() { return std::numeric_limits<std::uint64_t>::max(); }
};

// A station's programme as a pure function of time: cycles of the items laid end to end from
// the anchor, forwards and backwards, each cycle in base order or in its own shuffled order.
class StationSchedule {
public:
    static constexpr double slotUnit = 1800; // seconds
    // A listing's bound, against items of almost no length (a guide window over clips of a
    // fraction of a second would otherwise list tens of millions): one entry per second of the
    // interval, counting at most `boundedInterval` of it, so that an endless interval ends too.
    // A station whose entries last a second or more is listed whole over any interval up to
    // that length, and a padded one (at most two entries per half hour) over far longer ones.
    static constexpr double shortestListedEntry = 1;        // seconds
    static constexpr double boundedInterval = 15 * 86400.0; // seconds: past the longest guide window
    static std::size_t entryLimit(Date start, Date end);

    // Keeps the items of positive, finite duration in their order. No schedule when none
    // remain, or when one cycle of them is too long to be a finite number of seconds.
    static std::optional<StationSchedule> make(Date anchor, std::vector<PlaylistItem> items,
                                               OrderingMode orderingMode, std::uint64_t seed,
                                               bool padToHalfHour);

    Date anchor() const { return anchor_; }
    const std::vector<PlaylistItem>& baseItems() const { return baseItems_; }
    OrderingMode orderingMode() const { return orderingMode_; }
    std::uint64_t seed() const { return seed_; }
    bool padToHalfHour() const { return padToHalfHour_; }

    double slotDuration(double duration) const;
    double cycleDuration() const { return cycleDuration_; }
    std::vector<PlaylistItem> items(std::int64_t forCycle) const;

    // Costs the same at any distance from the anchor. Cycle indices beyond the signed 64-bit
    // range saturate: such an instant (and +/-infinity) answers the first entry of cycle
    // INT64_MAX or INT64_MIN. An instant that is not a number answers as the anchor.
    SchedulePosition position(Date at) const;

    // Hands `visit` the consecutive positions covering [start, end), the first one at `start`,
    // one at a time until it returns false, at most entryLimit(start, end) of them. Holds one
    // cycle's order whatever the interval's length, so a long listing costs no memory of its own.
    using EntryVisitor = std::function<bool(const SchedulePosition&)>;
    void forEachEntry(Date start, Date end, const EntryVisitor& visit) const;
    // The same positions as a list.
    std::vector<SchedulePosition> entries(Date start, Date end) const;

private:
    struct Cycle;

    StationSchedule(Date anchor, std::vector<PlaylistItem> items, OrderingMode orderingMode,
                    std::uint64_t seed, bool padToHalfHour, double cycleDuration);

    SchedulePosition position(Date at, std::optional<Cycle>& cache) const;
    // `tolerance`: an offset this close below a boundary counts as on it.
    std::optional<SchedulePosition> find(std::int64_t cycle, double offset, std::optional<Cycle>& cache,
                                         double tolerance) const;
    SchedulePosition cycleStart(std::int64_t cycle, std::optional<Cycle>& cache) const;
    const Cycle& layout(std::int64_t cycle, std::optional<Cycle>& cache) const;

    Date anchor_;
    std::vector<PlaylistItem> baseItems_;
    OrderingMode orderingMode_;
    std::uint64_t seed_;
    bool padToHalfHour_;
    double cycleDuration_;
};

} // namespace ondaro
