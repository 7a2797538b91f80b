#pragma once

#include "core/common/Date.h"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondaro {

// Counts the tuners in use: a tune takes a slot before any stream is set up and gives it back when
// its response body goes away. Each slot also carries what the screens show about the tune, and
// its measured bitrate. Every operation runs under one lock and never blocks inside it, so the
// check against the tuner count and the taking of a slot are one step.
class TunerSlotManager {
public:
    struct UUID {
        std::array<std::uint8_t, 16> bytes{};

        // A random (version 4) id from the system's random source.
        static UUID random();
        // Upper-case, hyphenated: "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
        std::string uuidString() const;

        auto operator<=>(const UUID&) const = default;
    };

    struct Slot {
        UUID id;
        // The station's row id; for an outside channel the value the tune passes.
        std::int64_t stationID = 0;
        std::string guideNumber;
        std::string stationName;
        std::string clientAddress;
        Date startedAt{};
        std::string detail;         // what serves the tune; empty until known
        std::optional<double> mbps; // last measured rate, one decimal; absent until measured

        bool operator==(const Slot&) const = default;
    };

    // One published list of slots, immutable once made. Copying it and handing it on costs a
    // reference count; a slot that did not change since the list before is shared with it, so a
    // new list costs one pointer per slot, never a copy of its strings. Every stream publishes
    // about once a second, so with N streams that is N lists a second of N slots.
    class SlotList {
    public:
        class Iterator {
        public:
            using iterator_category = std::random_access_iterator_tag;
            using value_type = Slot;
            using difference_type = std::ptrdiff_t;
            using pointer = const Slot*;
            using reference = const Slot&;

            Iterator() = default;
            reference operator*() const { return **it_; }
            pointer operator->() const { return it_->get(); }
            reference operator[](difference_type n) const { return *it_[n]; }
            Iterator& operator++() {
                ++it_;
                return *this;
            }
            Iterator operator++(int) { return Iterator(it_++); }
            Iterator& operator--() {
                --it_;
                return *this;
            }
            Iterator operator--(int) { return Iterator(it_--); }
            Iterator& operator+=(difference_type n) {
                it_ += n;
                return *this;
            }
            Iterator& operator-=(difference_type n) {
                it_ -= n;
                return *this;
            }
            friend Iterator operator+(Iterator i, difference_type n) { return i += n; }
            friend Iterator operator+(difference_type n, Iterator i) { return i += n; }
            friend Iterator operator-(Iterator i, difference_type n) { return i -= n; }
            friend difference_type operator-(const Iterator& a, const Iterator& b) { return a.it_ - b.it_; }
            friend auto operator<=>(const Iterator&, const Iterator&) = default;

        private:
            friend class SlotList;
            using Base = std::vector<std::shared_ptr<const Slot>>::const_iterator;
            explicit Iterator(Base it)
                : it_(it) {}
            Base it_{};
        };
        using const_iterator = Iterator;
        using value_type = Slot;

        SlotList() = default;

        std::size_t size() const { return slots_ ? slots_->size() : 0; }
        bool empty() const { return size() == 0; }
        const Slot& operator[](std::size_t i) const { return *(*slots_)[i]; }
        Iterator begin() const { return slots_ ? Iterator(slots_->begin()) : Iterator(); }
        Iterator end() const { return slots_ ? Iterator(slots_->end()) : Iterator(); }

        // Whether the slot at `i` is the very one `other` holds at `i`: nothing of it changed
        // between the two lists. Answered without looking into either slot.
        bool sameSlotAt(std::size_t i, const SlotList& other) const {
            return i < size() && i < other.size() && (*slots_)[i] == (*other.slots_)[i];
        }

        // A copy of every slot, for whoever keeps a list of its own.
        std::vector<Slot> toVector() const { return {begin(), end()}; }
        operator std::vector<Slot>() const { return toVector(); }

    private:
        friend class TunerSlotManager;
        // Not named "slots": the window front end's headers make that word a macro.
        explicit SlotList(std::shared_ptr<const std::vector<std::shared_ptr<const Slot>>> held)
            : slots_(std::move(held)) {}

        std::shared_ptr<const std::vector<std::shared_ptr<const Slot>>> slots_;
    };

    // Appended to a slot's detail while its item's audio is converted to the tune's format.
    static constexpr std::string_view audioConvertedNote = " · audio converted";

    using Clock = std::function<Date()>;
    // Receives the whole list of slots in use after every change that publishes, and once at
    // registration. Lists reach each observer one at a time, in the order they were published,
    // never while the manager's lock is held (an observer may call the manager). An observer
    // must not throw. An observer that takes a `std::vector<Slot>` gets a copy of the list.
    using Observer = std::function<void(const SlotList&)>;

    // The registration of one observer; destroying it (or `cancel`) ends it. Once `cancel`
    // returns, the observer is not called again, unless `cancel` was called from inside the
    // observer, whose current call then finishes normally.
    class Subscription {
    public:
        Subscription() = default;
        ~Subscription();
        Subscription(Subscription&& other) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

        void cancel();

    private:
        friend class TunerSlotManager;
        struct Entry;
        struct Shared;

        Subscription(std::weak_ptr<Shared> shared, std::shared_ptr<Entry> entry, UUID key);

        std::weak_ptr<Shared> shared_;
        std::shared_ptr<Entry> entry_;
        UUID key_;
    };

    // The count is kept as given, even below 1: a manager made with 0 refuses every tune until
    // the count is updated.
    explicit TunerSlotManager(std::int64_t tunerCount, Clock clock = currentDate);
    ~TunerSlotManager();
    TunerSlotManager(const TunerSlotManager&) = delete;
    TunerSlotManager& operator=(const TunerSlotManager&) = delete;

    // At least 1. Slots already held stay; observers are not told.
    void updateTunerCount(std::int64_t count);
    std::int64_t tunerCount() const;

    // A new slot at the end of the list, or nothing (and no change) when every tuner is in use.
    std::optional<Slot> acquire(std::int64_t stationID, std::string guideNumber, std::string stationName,
                                std::string clientAddress);
    // Publishes also when no slot has the id.
    void release(const UUID& id);
    // Ignored (nothing published) when no slot has the id.
    void updateDetail(const UUID& id, std::string detail);
    // Whether the item now playing has its audio converted to the tune's sample rate and channels:
    // the detail carries `audioConvertedNote` at its end while it does. A new detail starts
    // without it. Published only when the detail changes; ignored when no slot has the id.
    void noteAudioConverted(const UUID& id, bool converted);
    // Adds the count to the slot's measuring window; once the window has lasted a second, sets the
    // slot's rate from it, starts a new window and publishes. A report for a slot no longer in use
    // drops its window.
    void recordBytes(const UUID& id, std::int64_t byteCount);

    // Registers an observer and hands it the current list at once (an empty list too).
    [[nodiscard]] Subscription statusStream(Observer observer);

    std::vector<Slot> active() const;

private:
    struct Window {
        std::int64_t bytes = 0;
        Date windowStart{};
    };
    // What is kept for a slot in use beside the slot itself: its measuring window, once its
    // first bytes were reported. Found by id without walking the list, since every chunk of
    // every stream reports its bytes.
    struct Held {
        std::optional<Window> window;
    };

    // The slot in use with this id, or the end of `active_`.
    std::vector<std::shared_ptr<const Slot>>::iterator findLocked(const UUID& id);
    // The list as it is now, to publish.
    SlotList snapshotLocked() const;
    // Replaces a slot by a changed copy; the lists published before keep the old one.
    template <typename Change>
    void changeLocked(std::vector<std::shared_ptr<const Slot>>::iterator it, Change change);

    // Queues the current list for every registered observer; the caller holds the lock.
    void publishLocked();
    // Hands queued lists to their observers, unless another thread already does.
    void deliver();

    Clock clock_;
    std::shared_ptr<Subscription::Shared> shared_;
    std::int64_t tunerCount_;
    std::vector<std::shared_ptr<const Slot>> active_;
    std::map<UUID, Held> held_;
};

} // namespace ondaro
