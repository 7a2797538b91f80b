#pragma once

// Decode timestamps for compressed video that arrives in decode order with presentation times
// only. The window holds the last `depth` frames back and gives the frame it releases the smaller
// of its own presentation time and the smallest presentation time still pending. Frames leave in
// the order they came, each with dts <= pts; for the usual B-frame patterns, whose reordering
// spans fewer frames than the depth, decode times come out non-decreasing (not enforced here).

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace ondaro {

class DTSWindow {
public:
    using Bytes = std::vector<std::uint8_t>;

    struct Entry {
        Bytes payload; // the frame's Annex B access unit
        std::uint64_t pts = 0;
        bool isKeyframe = false;
    };

    struct Emission {
        Bytes payload;
        std::uint64_t pts = 0;
        std::uint64_t dts = 0;
        bool isKeyframe = false;
        bool operator==(const Emission&) const = default;
    };

    explicit DTSWindow(std::int64_t depth)
        : depth_(depth) {}

    // Adds a frame; releases the oldest one once more than `depth` frames are held.
    std::optional<Emission> synthesizeDTS(Bytes payload, std::uint64_t pts, bool isKeyframe);

    // Releases every frame still held, in the order they came; the window is empty afterwards.
    std::vector<Emission> flush();
    // Releases the oldest frame held, if any.
    std::optional<Emission> releaseOldest() { return emitOldest(); }

    // The smallest pending presentation time that the last release took: the ascending
    // presentation times in decode order, for a caller that runs its decode times a constant
    // delay behind them instead of taking the smaller of the two.
    std::uint64_t lastTaken() const { return lastTaken_; }

    std::size_t size() const { return window_.size(); }
    // The presentation times not yet used as a decode time, ascending.
    const std::vector<std::uint64_t>& pendingPTS() const { return pendingPTS_; }

private:
    std::optional<Emission> emitOldest();

    std::deque<Entry> window_;
    // Always as many elements as window_, but not tied to its entries: the largest presentation
    // times seen so far, since each emission takes the smallest.
    std::vector<std::uint64_t> pendingPTS_;
    std::int64_t depth_;
    std::uint64_t lastTaken_ = 0;
};

} // namespace ondaro
