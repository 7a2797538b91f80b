/*
 * Derives decode times by pairing two orders of the same frames: window_ keeps arrival order,
 * pendingPTS_ keeps ascending times, and each release takes the front of both.
 */
#include "core/media/DTSWindow.h"

#include <algorithm>

namespace ondaro {

std::optional<DTSWindow::Emission> DTSWindow::synthesizeDTS(Bytes payload, std::uint64_t pts,
                                                            bool isKeyframe) {
    window_.push_back({std::move(payload), pts, isKeyframe});
    // After any equal values, so that equal times keep their push order.
    pendingPTS_.insert(std::upper_bound(pendingPTS_.begin(), pendingPTS_.end(), pts), pts);
    // With depth 2 and times 0, 3, 1, 2, the third push releases 0 with decode time 0, and the
    // fourth releases 3 with decode time 1.
    if (static_cast<std::int64_t>(window_.size()) > depth_) {
        return emitOldest();
    }
    return std::nullopt;
}

std::vector<DTSWindow::Emission> DTSWindow::flush() {
    std::vector<Emission> out;
    out.reserve(window_.size());
    while (auto emission = emitOldest()) {
        out.push_back(std::move(*emission));
    }
    return out;
}

std::optional<DTSWindow::Emission> DTSWindow::emitOldest() {
    if (window_.empty() || pendingPTS_.empty()) {
        return std::nullopt;
    }
    Entry oldest = std::move(window_.front());
    window_.pop_front();
    const std::uint64_t smallest = pendingPTS_.front();
    pendingPTS_.erase(pendingPTS_.begin());
    lastTaken_ = smallest;
    // A flush then pairs 1 with pending 2, and the minimum keeps its decode time at 1.
    return Emission{std::move(oldest.payload), oldest.pts, std::min(oldest.pts, smallest), oldest.isKeyframe};
}

} // namespace ondaro
