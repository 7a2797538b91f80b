/*
 * Hands out tuner slots up to a limit and passes the changed slot lists to observers. A change
 * edits the list under the shared mutex, queues an immutable snapshot together with its targets,
 * unlocks, and then calls `deliver`. One thread at a time drains that queue with the mutex
 * released, so lists keep their order and an observer can call back into the manager. A thread
 * holding the shared mutex must not wait for an entry's `deliveryMutex`, because the observer
 * running under it may be waiting for the shared mutex.
 */
#include "core/tuner/TunerSlotManager.h"

#include "core/common/Log.h"
#include "core/common/SystemRandom.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace ondaro {

// One observer. `deliveryMutex` is held while the observer runs, so `cancel` can wait for a call in
// progress; it is recursive so that an observer may cancel itself.
struct TunerSlotManager::Subscription::Entry {
    std::recursive_mutex deliveryMutex;
    // Guarded by `deliveryMutex`. Needed beside the removal from `observers`, because lists queued
    // earlier still name this entry as a target.
    bool cancelled = false;
    Observer observer;
};

// What the manager and its subscriptions share; also guards the manager's own state.
struct TunerSlotManager::Subscription::Shared {
    // Targets are fixed when the list is queued, so an observer registered later does not receive
    // older lists.
    struct Delivery {
        std::vector<std::shared_ptr<Entry>> targets;
        SlotList slots;
    };

    std::mutex mutex;
    std::map<UUID, std::shared_ptr<Entry>> observers;
    std::deque<Delivery> queue;
    // Stays true while the delivering thread has the mutex released to run observers, which keeps
    // a second thread from overtaking it.
    bool delivering = false;
};

TunerSlotManager::UUID TunerSlotManager::UUID::random() {
    SystemRandom random;
    UUID uuid;
    for (std::size_t i = 0; i < uuid.bytes.size(); i += 8) {
        // Each draw fills eight bytes, lowest byte first, so the 16 bytes take two draws.
        const std::uint64_t value = random();
        for (std::size_t j = 0; j < 8; ++j) {
            uuid.bytes[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
        }
    }
    // Only the high bits are replaced: 0xE7 becomes 0x47 here, and 0xFF in byte 8 becomes 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40); // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return uuid;
}

std::string TunerSlotManager::UUID::uuidString() const {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text += fmt::format("{:02X}", bytes[i]);
    }
    return text;
}

// The weak pointer lets a subscription outlive the manager without keeping the shared state alive.
TunerSlotManager::Subscription::Subscription(std::weak_ptr<Shared> shared, std::shared_ptr<Entry> entry,
                                             UUID key)
    : shared_(std::move(shared))
    , entry_(std::move(entry))
    , key_(key) {}

TunerSlotManager::Subscription::~Subscription() {
    cancel();
}

TunerSlotManager::Subscription& TunerSlotManager::Subscription::operator=(Subscription&& other) noexcept {
    // Without this check, self-assignment would cancel the very registration it should keep. After
    // a real move `other` has no entry, so its destructor does nothing.
    if (this != &other) {
        cancel();
        shared_ = std::move(other.shared_);
        entry_ = std::move(other.entry_);
        key_ = other.key_;
    }
    return *this;
}

void TunerSlotManager::Subscription::cancel() {
    if (!entry_) {
        return;
    }
    {
        // Waits for a call running on another thread. On the observer's own thread the recursive
        // mutex lets this through at once.
        std::lock_guard delivery(entry_->deliveryMutex);
        entry_->cancelled = true;
    }
    // Fails once the shared state is gone, and then there is no map left to erase from.
    if (auto shared = shared_.lock()) {
        std::lock_guard lock(shared->mutex);
        shared->observers.erase(key_);
    }
    entry_.reset();
    shared_.reset();
}

TunerSlotManager::TunerSlotManager(std::int64_t tunerCount, Clock clock)
    : clock_(std::move(clock))
    , shared_(std::make_shared<Subscription::Shared>())
    , tunerCount_(tunerCount) {}

TunerSlotManager::~TunerSlotManager() = default;

std::vector<std::shared_ptr<const TunerSlotManager::Slot>>::iterator
TunerSlotManager::findLocked(const UUID& id) {
    return std::find_if(active_.begin(), active_.end(), [&](const auto& slot) { return slot->id == id; });
}

template <typename Change>
void TunerSlotManager::changeLocked(std::vector<std::shared_ptr<const Slot>>::iterator it, Change change) {
    // Published lists share the old slot object, so it is copied and its pointer swapped rather
    // than edited in place. `it` must point at a slot, not at the end.
    auto changed = std::make_shared<Slot>(**it);
    change(*changed);
    *it = std::move(changed);
}

TunerSlotManager::SlotList TunerSlotManager::snapshotLocked() const {
    return SlotList(std::make_shared<const std::vector<std::shared_ptr<const Slot>>>(active_));
}

void TunerSlotManager::updateTunerCount(std::int64_t count) {
    std::lock_guard lock(shared_->mutex);
    // A count of 0 becomes 1. With four slots held and the count lowered to 2, `acquire` refuses
    // until only one slot is left.
    tunerCount_ = std::max<std::int64_t>(count, 1);
}

std::int64_t TunerSlotManager::tunerCount() const {
    std::lock_guard lock(shared_->mutex);
    return tunerCount_;
}

std::optional<TunerSlotManager::Slot> TunerSlotManager::acquire(std::int64_t stationID,
                                                                std::string guideNumber,
                                                                std::string stationName,
                                                                std::string clientAddress) {
    Slot slot;
    {
        std::lock_guard lock(shared_->mutex);
        // The signed comparison makes a count of 0 or below refuse even with an empty list; `>=`
        // also covers a count lowered beneath the slots already held.
        if (static_cast<std::int64_t>(active_.size()) >= tunerCount_) {
            return std::nullopt;
        }
        slot.id = UUID::random();
        slot.stationID = stationID;
        slot.guideNumber = std::move(guideNumber);
        slot.stationName = std::move(stationName);
        slot.clientAddress = std::move(clientAddress);
        // The clock runs under the non-recursive mutex, here and in `recordBytes`, so it must not
        // call the manager.
        slot.startedAt = clock_();
        active_.push_back(std::make_shared<const Slot>(slot));
        // `active_` and `held_` gain and lose an id under the same lock; `recordBytes` relies on
        // finding it in both.
        held_.emplace(slot.id, Held{});
        publishLocked();
    }
    deliver();
    return slot;
}

void TunerSlotManager::release(const UUID& id) {
    {
        std::lock_guard lock(shared_->mutex);
        std::erase_if(active_, [&](const auto& slot) { return slot->id == id; });
        held_.erase(id);
        publishLocked();
    }
    deliver();
}

void TunerSlotManager::updateDetail(const UUID& id, std::string detail) {
    {
        std::lock_guard lock(shared_->mutex);
        const auto it = findLocked(id);
        if (it == active_.end()) {
            return;
        }
        changeLocked(it, [&](Slot& slot) { slot.detail = std::move(detail); });
        publishLocked();
    }
    deliver();
}

void TunerSlotManager::noteAudioConverted(const UUID& id, bool converted) {
    {
        std::lock_guard lock(shared_->mutex);
        const auto it = findLocked(id);
        // Nothing to do without a slot, without a detail to append to, or when the note is already
        // as wanted. Getting past this with `converted` false proves the note is there, so the
        // `resize` below cannot underflow.
        if (it == active_.end() || (*it)->detail.empty() ||
            (*it)->detail.ends_with(audioConvertedNote) == converted) {
            return;
        }
        changeLocked(it, [&](Slot& slot) {
            if (converted) {
                slot.detail += audioConvertedNote;
            } else {
                slot.detail.resize(slot.detail.size() - audioConvertedNote.size());
            }
        });
        publishLocked();
    }
    deliver();
}

void TunerSlotManager::recordBytes(const UUID& id, std::int64_t byteCount) {
    {
        std::lock_guard lock(shared_->mutex);
        // A report after the release finds nothing: the window went with the slot.
        const auto held = held_.find(id);
        if (held == held_.end()) {
            return;
        }
        const Date now = clock_();
        // The window opens at the first report rather than at `acquire`, so the wait for the
        // stream's first bytes does not lower the rate.
        if (!held->second.window) {
            held->second.window = Window{0, now};
        }
        Window& window = *held->second.window;
        window.bytes += byteCount;
        const double elapsed = (now - window.windowStart).count();
        // Written as a negation so that a NaN also returns early, as does a clock that stepped
        // back; the bytes stay in the window.
        if (!(elapsed >= 1.0)) {
            return;
        }
        // For example, 2,500,000 bytes in 1.25 s give 16.0 Mbit/s; 1,234,567 bytes in 1 s give
        // 9.876536, stored as 9.9.
        const double mbps = static_cast<double>(window.bytes) * 8.0 / elapsed / 1'000'000.0;
        changeLocked(findLocked(id), [&](Slot& slot) { slot.mbps = std::round(mbps * 10.0) / 10.0; });
        window = Window{0, now};
        publishLocked();
    }
    deliver();
}

TunerSlotManager::Subscription TunerSlotManager::statusStream(Observer observer) {
    auto entry = std::make_shared<Subscription::Entry>();
    entry->observer = std::move(observer);
    const UUID key = UUID::random();
    {
        // Registering and taking the first snapshot under one lock leaves no gap in which a change
        // could be missed.
        std::lock_guard lock(shared_->mutex);
        shared_->observers.emplace(key, entry);
        // Queued behind anything published earlier, so the observer's first list is the current one.
        shared_->queue.push_back({{entry}, snapshotLocked()});
    }
    // The observer may run before the caller has its `Subscription`; if another thread is
    // delivering, the first list may instead arrive after the return.
    deliver();
    return Subscription(shared_, entry, key);
}

std::vector<TunerSlotManager::Slot> TunerSlotManager::active() const {
    std::lock_guard lock(shared_->mutex);
    std::vector<Slot> slots;
    slots.reserve(active_.size());
    for (const auto& slot : active_) {
        slots.push_back(*slot);
    }
    return slots;
}

void TunerSlotManager::publishLocked() {
    // Skips building a snapshot nobody would receive.
    if (shared_->observers.empty()) {
        return;
    }
    Subscription::Shared::Delivery delivery;
    delivery.slots = snapshotLocked();
    delivery.targets.reserve(shared_->observers.size());
    // Targets follow the order of their random keys, not the order of registration.
    for (const auto& [key, entry] : shared_->observers) {
        delivery.targets.push_back(entry);
    }
    shared_->queue.push_back(std::move(delivery));
}

void TunerSlotManager::deliver() {
    std::unique_lock lock(shared_->mutex);
    // Also taken when an observer calls the manager: its new list waits until the current one has
    // gone to all targets, so calls do not nest. The caller may therefore return before its own
    // list is delivered.
    if (shared_->delivering) {
        // The delivering thread picks up what was just queued, in order.
        return;
    }
    shared_->delivering = true;
    while (!shared_->queue.empty()) {
        // Moved out before unlocking, as other threads may push to the queue meanwhile. The
        // delivery's own pointers keep an entry alive even if its observer cancels itself during
        // the call.
        auto delivery = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        lock.unlock();
        for (const auto& target : delivery.targets) {
            std::lock_guard running(target->deliveryMutex);
            if (target->cancelled) {
                continue;
            }
            // Observers must not throw; one that does still must not keep the list from the
            // others or leave `delivering` set.
            try {
                target->observer(delivery.slots);
            } catch (const std::exception& e) {
                logger(logCategory::app)->error("tuner slot observer failed: {}", e.what());
            } catch (...) {
                logger(logCategory::app)->error("tuner slot observer failed");
            }
        }
        // The emptiness check and the clearing of `delivering` happen under one hold of the mutex.
        // A publisher thus either queues in time for this loop or finds the flag clear and
        // delivers itself.
        lock.lock();
    }
    shared_->delivering = false;
}

} // namespace ondaro
