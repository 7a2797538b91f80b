/*
 * Checks how the tuner slot manager grants, changes and publishes slots, with time and observers
 * under the test's control. A slot is acquired, then changed and released by its id, and observers
 * receive whole lists, the first one while they are still subscribing. Tests therefore either
 * count that first list or clear it before they act. Time comes from a clock moved by hand, so
 * rates and start times have exact expected values; two tests use real threads to check the limit
 * and the delivery order. Subscriptions are declared after whatever their callbacks write to, so
 * they end first.
 */
#include "core/tuner/TunerSlotManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

namespace ondaro {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Slot = TunerSlotManager::Slot;

// A fixed instant instead of the real time, so expected start times can be computed exactly.
const Date t0 = dateFromUnixSeconds(1'700'000'000);

// A clock the test moves by hand.
struct ManualClock {
    // Shared with each function that clock() returns, so set() also reaches a manager built
    // earlier.
    std::shared_ptr<Date> now = std::make_shared<Date>(t0);
    // The function copies the pointer, not the date: each call reads the time as last set, and the
    // date lives as long as the function does.
    TunerSlotManager::Clock clock() const {
        return [now = now] { return *now; };
    }
    // Counts from t0, not from the current value: set(5) followed by set(1) leaves the clock one
    // second after the start.
    void set(double secondsAfterStart) { *now = t0 + Seconds(secondsAfterStart); }
};

// Every list an observer received.
struct Recorder {
    std::vector<std::vector<Slot>> lists;
    // The function holds a pointer to this recorder, so the recorder must stay in place and
    // outlive the subscription.
    TunerSlotManager::Observer observer() {
        return [this](const std::vector<Slot>& slots) { lists.push_back(slots); };
    }
};

std::vector<std::string> names(const std::vector<Slot>& slots) {
    std::vector<std::string> out;
    for (const Slot& s : slots) {
        out.push_back(s.stationName);
    }
    return out;
}

class TunerSlotManagerTest : public ::testing::Test {
protected:
    ManualClock clock;

    std::unique_ptr<TunerSlotManager> make(std::int64_t count) {
        return std::make_unique<TunerSlotManager>(count, clock.clock());
    }
    // The station and the address are the same for each call, so a test only picks a name. Taking
    // one name twice gives two separate slots, which the thread tests rely on. The result is empty
    // when no tuner is free.
    static std::optional<Slot> take(TunerSlotManager& m, const std::string& name) {
        return m.acquire(7, "7." + name, name, "10.0.0.2");
    }
};

TEST_F(TunerSlotManagerTest, AcquireFillsTheSlot) {
    auto manager = make(2);
    // Moved after the manager was built: startedAt can only match if the clock is read during
    // acquire().
    clock.set(5);
    const auto slot = manager->acquire(42, "5.1", "News", "192.168.1.20");
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->stationID, 42);
    EXPECT_EQ(slot->guideNumber, "5.1");
    EXPECT_EQ(slot->stationName, "News");
    EXPECT_EQ(slot->clientAddress, "192.168.1.20");
    EXPECT_EQ(slot->startedAt, t0 + Seconds(5));
    EXPECT_EQ(slot->detail, "");
    EXPECT_FALSE(slot->mbps);
    EXPECT_THAT(manager->active(), ElementsAre(*slot));
    // Release, detail and byte reports find their slot by id alone, so two slots held together
    // must differ in it.
    EXPECT_NE(take(*manager, "b")->id, slot->id);
}

TEST_F(TunerSlotManagerTest, ZeroTunersRefuseUntilUpdated) {
    auto manager = make(0);
    EXPECT_EQ(manager->tunerCount(), 0);
    EXPECT_FALSE(take(*manager, "a"));
    // The constructor keeps a count of 0, but an update raises 0 and -3 to 1. The last value, 1,
    // shows that a valid count is taken as it is.
    for (const std::int64_t count : {0, -3, 1}) {
        manager->updateTunerCount(count);
        EXPECT_EQ(manager->tunerCount(), 1) << count;
    }
    EXPECT_TRUE(take(*manager, "a"));
    EXPECT_FALSE(take(*manager, "b"));
}

TEST_F(TunerSlotManagerTest, LoweringTheCountKeepsHeldSlots) {
    auto manager = make(2);
    const auto a = take(*manager, "a");
    const auto b = take(*manager, "b");
    // Now two slots are held against a limit of one. Releasing a leaves one held of one, still
    // full; only when b goes too, none of one, can c be granted.
    manager->updateTunerCount(1);
    EXPECT_THAT(names(manager->active()), ElementsAre("a", "b"));
    EXPECT_FALSE(take(*manager, "c"));
    manager->release(a->id);
    EXPECT_FALSE(take(*manager, "c"));
    manager->release(b->id);
    EXPECT_TRUE(take(*manager, "c"));
}

TEST_F(TunerSlotManagerTest, ReleasingTheMiddleSlotKeepsTheOrder) {
    auto manager = make(4);
    take(*manager, "a");
    const auto b = take(*manager, "b");
    take(*manager, "c");
    manager->release(b->id);
    EXPECT_THAT(names(manager->active()), ElementsAre("a", "c"));
    // A new slot goes to the end, not into the gap b left: the list stays in order of acquisition.
    take(*manager, "d");
    EXPECT_THAT(names(manager->active()), ElementsAre("a", "c", "d"));
}

TEST_F(TunerSlotManagerTest, ObserverStartsWithTheCurrentList) {
    auto manager = make(2);
    Recorder empty;
    auto first = manager->statusStream(empty.observer());
    // Delivery on subscribing happens before statusStream() returns, and also when nothing is
    // held: one list with no slots in it.
    EXPECT_THAT(empty.lists, ElementsAre(IsEmpty()));

    take(*manager, "a");
    Recorder later;
    auto second = manager->statusStream(later.observer());
    ASSERT_EQ(later.lists.size(), 1u);
    EXPECT_THAT(names(later.lists[0]), ElementsAre("a"));
    ASSERT_EQ(empty.lists.size(), 2u);
    EXPECT_THAT(names(empty.lists[1]), ElementsAre("a"));
}

TEST_F(TunerSlotManagerTest, UnknownIdsReleasePublishButDetailDoesNot) {
    auto manager = make(2);
    const auto a = take(*manager, "a");
    Recorder recorder;
    auto subscription = manager->statusStream(recorder.observer());
    // Drops the list delivered on subscribing, so the sizes below count only what the calls cause.
    recorder.lists.clear();

    const auto unknown = TunerSlotManager::UUID::random();
    manager->updateDetail(unknown, "x");
    EXPECT_THAT(recorder.lists, IsEmpty());
    // Unlike a detail for an unknown id, a release publishes even if it removed nothing; the list
    // it sends is unchanged.
    manager->release(unknown);
    ASSERT_EQ(recorder.lists.size(), 1u);
    EXPECT_THAT(recorder.lists[0], ElementsAre(*a));

    manager->updateDetail(a->id, "Direct Play — Pilot (h264+aac)");
    ASSERT_EQ(recorder.lists.size(), 2u);
    EXPECT_EQ(recorder.lists[1][0].detail, "Direct Play — Pilot (h264+aac)");
}

TEST_F(TunerSlotManagerTest, TheDetailSaysWhileAudioIsConvertedAndANewDetailStartsWithout) {
    auto manager = make(1);
    const auto a = take(*manager, "a");
    const auto unknown = TunerSlotManager::UUID::random();
    Recorder recorder;
    auto subscription = manager->statusStream(recorder.observer());
    recorder.lists.clear();
    // Returns the detail from each list published since the last call and forgets those lists, so
    // each check sees only its own step. at(0) is enough because the single tuner is held by a.
    const auto published = [&] {
        std::vector<std::string> details;
        for (const auto& list : recorder.lists) {
            details.push_back(list.at(0).detail);
        }
        recorder.lists.clear();
        return details;
    };

    // This mark has no detail to attach to and is not kept for later either: the detail set next
    // is published without it.
    manager->noteAudioConverted(a->id, true);
    EXPECT_THAT(published(), IsEmpty()) << "nothing to mark before the tune has a detail";
    manager->updateDetail(a->id, "Direct Play — Pilot (h264+aac)");
    // Of these four calls only the first true publishes. Clearing a mark that is not set, setting
    // it twice and naming an unknown id change nothing, so two lists come out in total, counting
    // the one from updateDetail.
    manager->noteAudioConverted(a->id, false);
    manager->noteAudioConverted(a->id, true);
    manager->noteAudioConverted(a->id, true);
    manager->noteAudioConverted(unknown, false);
    EXPECT_THAT(published(), ElementsAre("Direct Play — Pilot (h264+aac)",
                                         "Direct Play — Pilot (h264+aac) · audio converted"));
    // Replaces the marked text as a whole. The mark is gone from the new detail and has to be set
    // again; clearing it then restores exactly the text given here.
    manager->updateDetail(a->id, "Transcode (x264) — Two (mpeg4+mp3, audio to AAC)");
    manager->noteAudioConverted(a->id, true);
    manager->noteAudioConverted(a->id, false);
    EXPECT_THAT(published(), ElementsAre("Transcode (x264) — Two (mpeg4+mp3, audio to AAC)",
                                         "Transcode (x264) — Two (mpeg4+mp3, audio to AAC) · audio converted",
                                         "Transcode (x264) — Two (mpeg4+mp3, audio to AAC)"));
}

struct RateCase {
    std::string name;
    std::vector<std::pair<double, std::int64_t>> reports; // (seconds after start, bytes)
    // Empty when no window has closed, so that no rate was ever set.
    std::optional<double> expected;
};

TEST_F(TunerSlotManagerTest, MeasuresTheRatePerWindow) {
    // A window opens at the first report and closes at the first one at least a second later; the
    // rate is its bytes times 8 over its real length, to one decimal. The first row has 31,250
    // bytes in 1 s, 0.25 Mb/s, shown as 0.3. The second has 187,500 bytes in 1.5 s, which is 1.0,
    // so the bytes of the opening report count as well.
    const std::vector<RateCase> cases = {
        {"quarter megabit rounds half up", {{0, 0}, {0.5, 15'625}, {1.0, 15'625}}, 0.3},
        {"one and a half seconds", {{0, 100'000}, {1.5, 87'500}}, 1.0},
        {"under a second sets nothing", {{0, 500'000}, {0.9, 500'000}}, std::nullopt},
        {"last report of the window counts", {{0, 500'000}, {0.9, 500'000}, {1.0, 250'000}}, 10.0},
        {"first report only opens the window", {{3, 1'000'000}}, std::nullopt},
    };
    for (const RateCase& c : cases) {
        auto manager = make(1);
        // The fixture's clock still stands where the previous case left it, so it goes back to the
        // start before the slot is taken.
        clock.set(0);
        const auto slot = take(*manager, "a");
        for (const auto& [at, bytes] : c.reports) {
            clock.set(at);
            manager->recordBytes(slot->id, bytes);
        }
        EXPECT_EQ(manager->active().at(0).mbps, c.expected) << c.name;
    }
}

TEST_F(TunerSlotManagerTest, NewWindowStartsAtTheClosingReport) {
    auto manager = make(1);
    const auto slot = take(*manager, "a");
    Recorder recorder;
    auto subscription = manager->statusStream(recorder.observer());
    recorder.lists.clear();

    clock.set(0);
    manager->recordBytes(slot->id, 1'000'000);
    clock.set(0.9);
    // At 0.9 s the window is still open, so nothing is published although a report came in.
    manager->recordBytes(slot->id, 0);
    EXPECT_THAT(recorder.lists, IsEmpty());
    clock.set(1.0);
    // Closes the window: 1,250,000 bytes in 1 s give 10.0 Mb/s, published once.
    manager->recordBytes(slot->id, 250'000);
    ASSERT_EQ(recorder.lists.size(), 1u);
    EXPECT_EQ(recorder.lists[0][0].mbps, 10.0);

    // 125,000 bytes in the second after the close: 1.0 Mb/s, nothing carried over.
    clock.set(1.5);
    manager->recordBytes(slot->id, 62'500);
    clock.set(2.0);
    // The second window runs from 1.0 to 2.0. Had it opened at the next report, at 1.5, it would
    // be half a second old here and the rate would still read 10.0; had the closing 250,000 bytes
    // been carried over, it would read 3.0.
    manager->recordBytes(slot->id, 62'500);
    EXPECT_EQ(manager->active().at(0).mbps, 1.0);
    // No reports: the rate stays as last measured.
    clock.set(10);
    EXPECT_EQ(manager->active().at(0).mbps, 1.0);
}

// Lists share the slots that did not change; a change after a list was handed out must never
// show through in it.
TEST_F(TunerSlotManagerTest, AListHandedOutNeverChangesAfterwards) {
    auto manager = make(4);
    // Each list is kept next to a deep copy made on delivery, so a later write into a shared slot
    // shows up as a difference between the two.
    std::vector<std::pair<TunerSlotManager::SlotList, std::vector<Slot>>> kept; // as handed, as copied then
    auto subscription = manager->statusStream(
        [&](const TunerSlotManager::SlotList& slots) { kept.emplace_back(slots, slots.toVector()); });
    clock.set(0);
    const auto a = take(*manager, "a");
    const auto b = take(*manager, "b");
    const auto c = take(*manager, "c");
    manager->recordBytes(b->id, 125'000);
    manager->updateDetail(a->id, "Direct Play — Pilot (h264+aac)");
    manager->noteAudioConverted(a->id, true);
    clock.set(1);
    // A report of 0 bytes can close a window too: the 125,000 bytes from second 0 become 1.0 Mb/s
    // for b. The report for c on the next line only opens a window and publishes nothing.
    manager->recordBytes(b->id, 0);
    manager->recordBytes(c->id, 1);
    clock.set(2.5);
    // One byte in 1.5 s rounds to 0.0, a measured rate that must stay distinct from having none.
    manager->recordBytes(c->id, 0);
    manager->updateDetail(c->id, "Shared feed — Direct Play");
    manager->release(b->id);
    take(*manager, "d");
    manager->noteAudioConverted(a->id, false);

    // The list on subscribing, three acquisitions, detail and mark for a, the rates of b and c,
    // the detail for c, the release of b, the acquisition of d and the mark removed: 12 lists,
    // with indexes 0 to 11 in that order.
    ASSERT_EQ(kept.size(), 12u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& [list, copy] = kept[i];
        EXPECT_EQ(list.toVector(), copy) << "list " << i;
        EXPECT_EQ(list.size(), copy.size()) << "list " << i;
        // Indexing and iterating see the same slots.
        for (std::size_t j = 0; j < list.size(); ++j) {
            EXPECT_EQ(&list[j], &*(list.begin() + static_cast<std::ptrdiff_t>(j)));
        }
    }
    EXPECT_THAT(kept[0].second, IsEmpty());
    // Only the slot whose rate was set is new in the list that brings the rate; a released slot's
    // place is taken by the next one.
    const auto& beforeRate = kept[5].first;
    const auto& withRate = kept[6].first;
    EXPECT_TRUE(withRate.sameSlotAt(0, beforeRate));
    EXPECT_FALSE(withRate.sameSlotAt(1, beforeRate));
    EXPECT_TRUE(withRate.sameSlotAt(2, beforeRate));
    // Position 1 held b in list 8 and holds c in list 9, because the release moved c forward.
    EXPECT_FALSE(kept[9].first.sameSlotAt(1, kept[8].first));
    EXPECT_FALSE(kept[10].first.sameSlotAt(2, kept[9].first)) << "past the end of the shorter list";
    EXPECT_EQ(kept[5].second.at(1).mbps, std::nullopt);
    EXPECT_EQ(kept[6].second.at(1).mbps, 1.0);
    EXPECT_EQ(kept[7].second.at(2).mbps, 0.0);
    EXPECT_EQ(kept[11].second, manager->active());
    EXPECT_THAT(names(kept[11].second), ElementsAre("a", "c", "d"));
    EXPECT_EQ(kept[11].second.at(0).detail, "Direct Play — Pilot (h264+aac)");
    EXPECT_EQ(kept[10].second.at(0).detail, "Direct Play — Pilot (h264+aac) · audio converted");
    EXPECT_EQ(kept[10].second.at(1).detail, "Shared feed — Direct Play");
    EXPECT_EQ(kept[10].second.at(1).mbps, 0.0);
}

TEST_F(TunerSlotManagerTest, BytesForAReleasedSlotAreDropped) {
    auto manager = make(1);
    const auto slot = take(*manager, "a");
    clock.set(0);
    manager->recordBytes(slot->id, 1000);
    manager->release(slot->id);

    Recorder recorder;
    auto subscription = manager->statusStream(recorder.observer());
    recorder.lists.clear();
    clock.set(5);
    // Five seconds after the window opened, this report would close it and publish a rate if the
    // slot were still held.
    manager->recordBytes(slot->id, 1'000'000);
    EXPECT_THAT(recorder.lists, IsEmpty());
    EXPECT_THAT(manager->active(), IsEmpty());
}

TEST_F(TunerSlotManagerTest, TwoObserversAndOneLeaves) {
    auto manager = make(3);
    Recorder first;
    Recorder second;
    auto firstSubscription = manager->statusStream(first.observer());
    auto secondSubscription = manager->statusStream(second.observer());
    take(*manager, "a");
    EXPECT_EQ(first.lists, second.lists);

    // The first observer keeps its two lists, the empty one and the one with a, while the second
    // goes on to a third.
    firstSubscription.cancel();
    take(*manager, "b");
    EXPECT_EQ(first.lists.size(), 2u);
    ASSERT_EQ(second.lists.size(), 3u);
    EXPECT_THAT(names(second.lists.back()), ElementsAre("a", "b"));

    { auto dropped = std::move(secondSubscription); }
    // The subscription was moved into a variable whose scope has ended, and destroying it there
    // unsubscribed the observer just as cancel() does.
    take(*manager, "c");
    EXPECT_EQ(second.lists.size(), 3u);
}

TEST_F(TunerSlotManagerTest, ObserverMayCallTheManager) {
    auto manager = make(3);
    std::vector<std::size_t> sizes;
    // Declared ahead of the assignment because the callback refers to it. The first delivery comes
    // before the assignment is done, but with size 0 it does not touch the subscription.
    TunerSlotManager::Subscription subscription;
    subscription = manager->statusStream([&](const std::vector<Slot>& slots) {
        sizes.push_back(slots.size());
        // Reacting to the first slot by taking a second one: queued, delivered after this call.
        if (slots.size() == 1) {
            take(*manager, "echo");
        }
        if (slots.size() == 2) {
            // Cancels from inside its own delivery; the acquisition of c below changes the list
            // but must not reach this observer.
            subscription.cancel();
        }
    });
    take(*manager, "a");
    EXPECT_THAT(sizes, ElementsAre(0u, 1u, 2u));
    EXPECT_EQ(manager->active().size(), 2u);
    take(*manager, "c");
    EXPECT_THAT(sizes, ElementsAre(0u, 1u, 2u));
}

TEST_F(TunerSlotManagerTest, ConcurrentTunesNeverShareTheLastSlot) {
    auto manager = make(3);
    constexpr int threads = 16;
    std::atomic<int> granted{0};
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            // Holds each thread until all 16 have arrived, so that they compete for the three
            // tuners at nearly the same moment.
            start.arrive_and_wait();
            if (take(*manager, "x")) {
                ++granted;
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    EXPECT_EQ(granted.load(), 3);
    EXPECT_EQ(manager->active().size(), 3u);
}

TEST_F(TunerSlotManagerTest, ObserversSeeCompleteListsInOrderAcrossThreads) {
    // More tuners than the 8 x 50 = 400 acquisitions, so none is refused and each one publishes.
    auto manager = make(1000);
    // Has no lock of its own: the test counts on the manager calling an observer from one thread
    // at a time, and reads the sizes only after the joins.
    std::vector<std::size_t> sizes;
    auto subscription =
        manager->statusStream([&](const std::vector<Slot>& slots) { sizes.push_back(slots.size()); });
    constexpr int threads = 8;
    constexpr int perThread = 50;
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            for (int j = 0; j < perThread; ++j) {
                take(*manager, "x");
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // Every acquisition published once, in the order the lists grew.
    ASSERT_EQ(sizes.size(), 1u + threads * perThread);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(sizes[i], i);
    }
}

TEST_F(TunerSlotManagerTest, SlotEqualityComparesTheRate) {
    Slot a;
    Slot b = a;
    EXPECT_EQ(a, b);
    // A measured rate of zero is not the same as no rate, so a slot whose first rate is 0.0 counts
    // as changed.
    b.mbps = 0.0;
    EXPECT_NE(a, b);
    a.mbps = 0.0;
    EXPECT_EQ(a, b);
}

TEST(TunerSlotManagerUUIDTest, RandomVersionFourText) {
    const auto a = TunerSlotManager::UUID::random();
    const auto b = TunerSlotManager::UUID::random();
    EXPECT_NE(a, b);
    // The third group has to start with the version digit 4 and the fourth with 8, 9, A or B, the
    // variant bits. Letters must be upper case, and the whole text has to match.
    EXPECT_TRUE(std::regex_match(
        a.uuidString(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << a.uuidString();
}

} // namespace
} // namespace ondaro
