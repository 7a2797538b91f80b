#include "app/model/AppModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

namespace ondaro {

namespace {

bool containsIgnoringCase(std::string text, std::string_view part) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find(part) != std::string::npos;
}

std::set<TunerSlotManager::UUID> idsOf(const std::vector<TunerSlotManager::Slot>& slots) {
    std::set<TunerSlotManager::UUID> ids;
    for (const auto& slot : slots) {
        ids.insert(slot.id);
    }
    return ids;
}

} // namespace

Date AppModel::now() const {
    return options_.clock ? options_.clock() : currentDate();
}

void AppModel::startSlotWatcher() {
    if (!slotManager_ || slotWatch_) {
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // Called on whichever thread changed the slots: it touches nothing of the model there, since
    // the model may be going away; the list, shared rather than copied, is handed to the main
    // thread, in order. The time is taken here, so that a busy main thread does not lengthen the
    // time a tune was held.
    slotWatch_ = slotManager_->statusStream(
        [this, &main = main_, alive,
         clock = options_.clock ? options_.clock : TunerSlotManager::Clock(currentDate)](
            const TunerSlotManager::SlotList& slots) {
            main.post([this, alive, slots, at = clock()] {
                if (alive.lock()) {
                    handleSlots(slots, at);
                }
            });
        });
}

void AppModel::handleSlots(const TunerSlotManager::SlotList& slots, Date at) {
    // Most lists only bring a slot's new rate: the same tunes in the same order, nothing to log.
    // They are told apart, and taken, without a set, and only the slots that changed since the
    // list before are looked at and copied, so that a list costs a pointer per slot however many
    // tunes stream, each publishing once a second. What is shown was made from `handledSlots_`,
    // the list before, so a slot it shares with this one is shown as it is already.
    const TunerSlotManager::SlotList handledBefore = std::exchange(handledSlots_, slots);
    const auto& shown = activeSlots.get();
    bool sameTunes = slots.size() == shown.size();
    for (std::size_t i = 0; sameTunes && i < slots.size(); ++i) {
        sameTunes = slots.sameSlotAt(i, handledBefore) || slots[i].id == shown[i].id;
    }
    if (sameTunes) {
        activeSlots.update([&](std::vector<TunerSlotManager::Slot>& value) {
            bool changed = false;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (!slots.sameSlotAt(i, handledBefore) && value[i] != slots[i]) {
                    value[i] = slots[i];
                    changed = true;
                }
            }
            return changed;
        });
        return;
    }
    const std::vector<TunerSlotManager::Slot> previous = activeSlots.get();
    activeSlots.set(slots.toVector());
    const auto& current = activeSlots.get();
    const auto before = idsOf(previous);
    const auto after = idsOf(current);
    for (const auto& slot : current) {
        if (!before.contains(slot.id)) {
            ActivityLog::shared().log(
                ActivityLog::Kind::tune,
                fmt::format("{} tuned {} {}", slot.clientAddress, slot.guideNumber, slot.stationName));
        }
    }
    for (const auto& slot : previous) {
        if (!after.contains(slot.id)) {
            ActivityLog::shared().log(ActivityLog::Kind::end,
                                      fmt::format("{} released {} after {}", slot.clientAddress,
                                                  slot.guideNumber, heldTime(at - slot.startedAt)));
        }
    }
}

std::string AppModel::heldTime(Seconds held) {
    // A clock set back while a tune was held must not give a negative time.
    const auto seconds = std::max<std::int64_t>(0, static_cast<std::int64_t>(held.count()));
    if (seconds < 3600) {
        return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
    }
    return fmt::format("{}h {:02}m", seconds / 3600, seconds % 3600 / 60);
}

std::string AppModel::onAirEngineLabel(const std::string& detail) {
    if (containsIgnoringCase(detail, "transcode") || containsIgnoringCase(detail, "ffmpeg")) {
        return "TRANSCODE";
    }
    if (containsIgnoringCase(detail, "hls")) {
        return "HLS RELAY";
    }
    if (detail.starts_with("Remote proxy")) {
        return "PASSTHROUGH";
    }
    if (detail.empty()) {
        return "TUNING";
    }
    return "DIRECT PLAY";
}

} // namespace ondaro
