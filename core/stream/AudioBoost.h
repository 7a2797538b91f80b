#pragma once

#include <cstdint>
#include <functional>

namespace ondaro {

// The process-wide audio gain in decibels that the user chose; every AAC encode applies it. Read
// and written only under its lock, and always kept within `range`.
class AudioBoost {
public:
    struct ClosedRange {
        std::int64_t lowerBound;
        std::int64_t upperBound;

        std::int64_t clamp(std::int64_t value) const;
        bool contains(std::int64_t value) const { return value >= lowerBound && value <= upperBound; }
    };

    static constexpr ClosedRange range{0, 12};

    static std::int64_t level();
    // Stores the value clamped to `range`.
    static void setLevel(std::int64_t decibels);
    // Reads, changes and writes back under one hold of the lock; the stored result is clamped.
    // Returns the stored level.
    static std::int64_t modifyLevel(const std::function<std::int64_t(std::int64_t)>& change);
};

} // namespace ondaro
