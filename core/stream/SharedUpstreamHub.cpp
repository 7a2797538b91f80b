/*
 * Shares one upstream per key among many viewers, each with a bounded queue of its own. A pump
 * thread per feed opens the upstream and pushes its blocks into the viewers' queues, which are
 * read by waiting or with a callback that says when to ask again. The hub lock guards the feeds,
 * and viewers' locks nest inside it; upstream cancels and reader callbacks are gathered under it
 * and run after it is free. When the last viewer of an open feed goes, a linger timer starts,
 * which a newcomer can void and the housekeeper thread otherwise acts on. Destroying the hub
 * cancels the upstreams and joins the threads.
 */
#include "core/stream/SharedUpstreamHub.h"

#include "core/common/CurrentException.h"
#include "core/common/DeferredJoiner.h"
#include "core/common/Log.h"
#include "core/media/MPEGTS.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <thread>

namespace ondaro {

namespace {

// A stream repeats its PAT every fraction of a second; a longer run without one is not kept.
constexpr std::size_t maxPrimerBytes = 1024 * 1024;

using Steady = std::chrono::steady_clock;

} // namespace

// ---- Viewer streams

bool SharedUpstreamHub::ViewerStream::push(Block block, Clock::time_point arrived, bool mayHold,
                                           const Limits& limits, Wakes& wakes) {
    {
        std::lock_guard guard(lock_);
        // Counts as taken, so that the hub does not treat a viewer that has ended as one that fell
        // behind.
        if (finished_) {
            return true;
        }
        const std::size_t size = block ? block->size() : 0;
        // An empty queue takes a block of whatever size, or a viewer that has read everything
        // could be dropped. Otherwise both limits hold: with room for 100 blocks, the 101st is
        // refused while 100 are unread.
        if (!blocks_.empty() &&
            (blocks_.size() + 1 > limits.maxBufferedBlocks || bytes_ + size > limits.maxBufferedBytes)) {
            return false;
        }
        bytes_ += size;
        blocks_.push_back(Queued{std::move(block), arrived});
        holding_ = mayHold;
        // A block that may not be held answers the waiting reader now; one that may leaves it
        // waiting until a read's worth has gathered or the oldest block has aged.
        if (waitingReader_ && (!mayHold || answerableLocked(waitingBytes_, arrived))) {
            releaseReaderLocked(wakes);
        }
    }
    ready_.notify_all();
    return true;
}

// Without `drop` the queued blocks stay readable and the end shows after them; with it the backlog
// goes at once. A waiting reader is woken either way, since no further block will come to do it.
void SharedUpstreamHub::ViewerStream::finish(bool drop, Wakes& wakes) {
    // Outside the lock's scope, so that a large backlog is freed after the lock is let go.
    std::deque<Queued> discarded;
    {
        std::lock_guard guard(lock_);
        finished_ = true;
        if (drop) {
            dropped_ = true;
            discarded.swap(blocks_);
            bytes_ = 0;
        }
        if (waitingReader_) {
            releaseReaderLocked(wakes);
        }
    }
    ready_.notify_all();
}

// For a reader whose blocks came quickly and then stopped: with no further push(), the age of the
// front block would not be looked at again.
void SharedUpstreamHub::ViewerStream::flushHeld(Clock::time_point now, Wakes& wakes) {
    std::lock_guard guard(lock_);
    if (waitingReader_ && !blocks_.empty() && now - blocks_.front().arrived >= holdAge_) {
        releaseReaderLocked(wakes);
    }
}

// Needs a queue that is not empty. For a read of 64000 bytes, eight blocks of 7000 are not enough,
// as 56000 + 7000 still fits; nine are, as 63000 + 7000 does not.
bool SharedUpstreamHub::ViewerStream::answerableLocked(std::size_t maxBytes, Clock::time_point now) const {
    // A read's worth: one more block like the latest would not fit in the answer.
    const auto& newest = blocks_.back().block;
    const std::size_t newestSize = newest ? newest->size() : 0;
    return bytes_ + newestSize > maxBytes || now - blocks_.front().arrived >= holdAge_;
}

// The callback carries no data, so the reader has to call take() again. `released_` lets that call
// past the hold, which could otherwise put it off once more, and stays set until a take() empties
// the queue.
void SharedUpstreamHub::ViewerStream::releaseReaderLocked(Wakes& wakes) {
    wakes.push_back(std::move(waitingReader_));
    // A moved-from function is in an unspecified state, and the tests of `waitingReader_` need it
    // empty.
    waitingReader_ = nullptr;
    released_ = true;
}

// When no blocks come back and the stream has not ended, `ready` has been kept and is called at
// most once. There is room for one waiting reader: a later `ready` replaces the one before it.
SharedUpstreamHub::ViewerStream::Taken SharedUpstreamHub::ViewerStream::take(std::size_t maxBytes,
                                                                             std::function<void()> ready) {
    Taken taken;
    std::lock_guard guard(lock_);
    // Puts the read off although blocks are queued, because more are expected shortly. A finished
    // stream is not held, as no further block would come to release it.
    if (!blocks_.empty() && !finished_ && holding_ && !released_ &&
        !answerableLocked(maxBytes, Clock::now())) {
        waitingReader_ = std::move(ready);
        waitingBytes_ = maxBytes;
        return taken;
    }
    std::size_t size = 0;
    while (!blocks_.empty()) {
        const auto& front = blocks_.front().block;
        const std::size_t next = front ? front->size() : 0;
        // The first block goes out even when it is larger than `maxBytes`, or the reader could
        // never get past it. With blocks of 4, 4 and 4 bytes and a limit of 10, two are taken and
        // the third stays for the next call.
        if (!taken.blocks.empty() && size + next > maxBytes) {
            break;
        }
        size += next;
        taken.blocks.push_back(*takeFront());
    }
    if (blocks_.empty()) {
        released_ = false;
    }
    if (taken.blocks.empty()) {
        taken.ended = finished_;
        if (!finished_) {
            waitingReader_ = std::move(ready);
            waitingBytes_ = maxBytes;
        }
    }
    return taken;
}

// Waits without the hold that take() applies. After finish() it still hands out what is queued,
// then returns no value.
std::optional<SharedUpstreamHub::Block> SharedUpstreamHub::ViewerStream::next() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [this] { return finished_ || !blocks_.empty(); });
    return takeFront();
}

std::optional<SharedUpstreamHub::Block>
SharedUpstreamHub::ViewerStream::next(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    // A time-out gives a null block, which the caller must tell from no value, the sign of the
    // end.
    if (!ready_.wait_for(guard, limit, [this] { return finished_ || !blocks_.empty(); })) {
        return Block{};
    }
    return takeFront();
}

// The caller holds the lock. `bytes_` falls by what push() added, so that it remains the sum of
// the queued blocks.
std::optional<SharedUpstreamHub::Block> SharedUpstreamHub::ViewerStream::takeFront() {
    if (blocks_.empty()) {
        return std::nullopt;
    }
    Block block = std::move(blocks_.front().block);
    blocks_.pop_front();
    bytes_ -= block ? block->size() : 0;
    return block;
}

bool SharedUpstreamHub::ViewerStream::wasDropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

std::size_t SharedUpstreamHub::ViewerStream::bufferedBytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

// ---- Hub state

namespace {

// The pump shares ownership, so a feed can outlive its entry in `feeds`; isCurrent() tells whether
// it is still the live one.
struct Feed {
    std::uint64_t serial = 0; // tells a feed from a later one under the same key
    std::string key;
    std::string name;
    Date startedAt{};
    std::map<std::uint64_t, std::shared_ptr<SharedUpstreamHub::ViewerStream>> viewers;
    std::function<void()> cancelSource;
    // The latest block holding a PAT and every block since, so that a newcomer starts on a PAT
    // and reads on without a hole; dropped when it grows past the limit until the next PAT.
    std::deque<SharedUpstreamHub::Block> primer;
    std::size_t primerBytes = 0;
    // When the latest block was handed out: blocks that come quickly may be held for readers.
    std::optional<Steady::time_point> lastBlockAt;
    std::optional<std::uint64_t> closing; // the pending linger timer
    // Set under the hub lock but read by the pump without it, hence atomic.
    std::atomic<bool> pumpCancelled{false};
    // Stops an opener still trying providers once nobody wants the feed.
    std::stop_source openStop;
    // While this is true, the last viewer to leave ends the feed without a linger.
    bool opening = true;
};

} // namespace

// Shared ownership lets subscriptions and pumps hold weak pointers, so that a viewer may still
// leave after the hub has gone.
struct SharedUpstreamHub::State : std::enable_shared_from_this<State> {
    using Actions = std::vector<std::function<void()>>;
    using Wakes = ViewerStream::Wakes;

    // Rejoining a feed does not remove its timer. A timer counts only while the feed under `key`
    // has this `serial` and its `closing` equals `id`: once timer 5 has replaced timer 4, the
    // expiry of 4 does nothing.
    struct Timer {
        Steady::time_point due;
        std::string key;
        std::uint64_t serial = 0;
        std::uint64_t id = 0;
    };

    State(std::chrono::milliseconds linger, Limits limits)
        : linger(linger)
        , limits(limits)
        , log(logger(logCategory::shared)) {}

    const std::chrono::milliseconds linger;
    const Limits limits;
    const std::shared_ptr<spdlog::logger> log;

    // A viewer's own lock is taken while this one is held, so code that holds a viewer's lock must
    // not call into the hub.
    mutable std::mutex lock;
    std::condition_variable houseWake;
    std::map<std::string, std::shared_ptr<Feed>> feeds;
    std::uint64_t nextSerial = 1;
    std::uint64_t nextViewer = 1;
    std::uint64_t nextTimer = 1;
    std::vector<Timer> timers;
    // Running pumps by id; a pump that ends hands its own thread to `joiner`.
    std::map<std::uint64_t, std::thread> pumps;
    std::uint64_t nextPump = 1;
    bool stopping = false;
    // The housekeeper answers held reads while blocks that may be held keep coming.
    bool ticking = false;
    // Kept for the whole hub, not per feed: one busy feed keeps the ticks going for the others.
    Steady::time_point lastHeldBlock{};
    std::thread housekeeper;
    DeferredJoiner joiner;

    // To be called without the lock, as a cancel may take time or call back into the hub. One that
    // throws does not keep the rest from running.
    static void run(const Actions& actions) {
        for (const auto& action : actions) {
            try {
                action();
            } catch (...) {
                // An upstream's cancel must not throw; if it does, the feed is gone all the same.
                logger(logCategory::shared)
                    ->error("Cancelling an upstream failed: {}", currentExceptionText());
            }
        }
    }

    // Readers woken by a block or an end; they answer their reads here, outside the lock.
    static void wake(Wakes& wakes) {
        for (auto& ready : wakes) {
            ready();
        }
    }

    // Compares the feed itself and not just its key: a pump that ends late must not tear down a
    // newer feed opened under the same key.
    bool isCurrent(const std::shared_ptr<Feed>& feed) const {
        const auto found = feeds.find(feed->key);
        return found != feeds.end() && found->second == feed;
    }

    // The hub lock is held throughout, so no block can slip in between copying the primer and
    // entering the viewer, to be missed or seen twice.
    Subscription addViewerLocked(Feed& feed) {
        const std::uint64_t id = nextViewer++;
        auto stream = std::make_shared<ViewerStream>();
        stream->holdAge_ = limits.holdTime / 2;
        Wakes none; // a new stream has no reader yet
        // The primer is old news to the feed, and a newcomer wants it at once.
        for (const auto& block : feed.primer) {
            stream->push(block, ViewerStream::Clock::time_point{}, false, limits, none);
        }
        feed.viewers.emplace(id, stream);
        // A weak pointer and plain ids make leaving harmless after the hub or the feed has gone.
        // Viewer ids are not reused: viewer 3 of a closed feed is not found in a later feed under
        // the same key that holds viewer 7.
        std::weak_ptr<State> weak = shared_from_this();
        return Subscription{stream, [weak, key = feed.key, id] {
                                if (auto state = weak.lock()) {
                                    state->leaveFeed(key, id);
                                }
                            }};
    }

    // A new id in `closing` makes the feed's earlier timer void. The linger is fixed, so a new
    // timer is due no sooner than those already listed.
    void scheduleClosingLocked(Feed& feed) {
        const std::uint64_t id = nextTimer++;
        feed.closing = id;
        timers.push_back(Timer{Steady::now() + linger, feed.key, feed.serial, id});
        houseWake.notify_all();
    }

    // By value: the feed may be the map entry this erases.
    void releaseFeedLocked(std::shared_ptr<Feed> feed, Actions& after) {
        if (!isCurrent(feed) || !feed->viewers.empty()) {
            return;
        }
        feeds.erase(feed->key);
        // With the feed out of the map, the pump's own finishFeed() later finds it no longer
        // current and returns. The flag stops a pump between two reads; the cancel, run by the
        // caller once the lock is free, is for one inside next().
        feed->pumpCancelled = true;
        stopOpenerLocked(*feed, after);
        if (feed->cancelSource) {
            after.push_back(std::move(feed->cancelSource));
            feed->cancelSource = nullptr;
        }
        log->info("Released upstream for {} — no viewers", feed->name);
    }

    // The end as the pump reports it: viewers read out what they have queued and then see the end.
    // `pumpCancelled` is left alone, because the pump is already on its way out.
    void finishFeedLocked(std::shared_ptr<Feed> feed, Actions& after, Wakes& wakes) {
        if (!isCurrent(feed)) {
            return;
        }
        feeds.erase(feed->key);
        for (auto& [id, viewer] : feed->viewers) {
            viewer->finish(false, wakes);
        }
        feed->viewers.clear();
        stopOpenerLocked(*feed, after);
        if (feed->cancelSource) {
            after.push_back(std::move(feed->cancelSource));
            feed->cancelSource = nullptr;
        }
    }

    // The stop runs the opener's callbacks, so it happens outside the lock.
    static void stopOpenerLocked(Feed& feed, Actions& after) {
        if (feed.opening) {
            // The copied stop source shares its state with the feed's, so the request reaches the
            // opener even after the feed has left the map.
            after.push_back([stop = feed.openStop]() mutable { stop.request_stop(); });
        }
    }

    void leaveFeed(const std::string& key, std::uint64_t viewerID) {
        Actions after;
        Wakes wakes;
        {
            std::lock_guard guard(lock);
            leaveFeedLocked(key, viewerID, after, wakes);
        }
        run(after);
        wake(wakes);
    }

    void leaveFeedLocked(const std::string& key, std::uint64_t viewerID, Actions& after, Wakes& wakes) {
        const auto found = feeds.find(key);
        if (found == feeds.end()) {
            return;
        }
        Feed& feed = *found->second;
        const auto viewer = feed.viewers.find(viewerID);
        if (viewer == feed.viewers.end()) {
            return; // left before, or dropped
        }
        // A read may still be waiting on another thread; finishing wakes it before the hub forgets
        // the stream.
        viewer->second->finish(false, wakes);
        feed.viewers.erase(viewer);
        if (!feed.viewers.empty()) {
            log->info("Viewer left {} — {} remaining, upstream stays open", feed.name, feed.viewers.size());
            return;
        }
        if (feed.opening) {
            // Nothing was ever sent to linger for; the opener stops trying providers now.
            releaseFeedLocked(found->second, after);
            return;
        }
        scheduleClosingLocked(feed);
    }

    void finishFeed(const std::shared_ptr<Feed>& feed) {
        Actions after;
        Wakes wakes;
        {
            std::lock_guard guard(lock);
            finishFeedLocked(feed, after, wakes);
        }
        run(after);
        wake(wakes);
    }

    // False when the feed is gone: the upstream has then been cancelled at once.
    bool setCancelSource(const std::shared_ptr<Feed>& feed, std::function<void()> cancel) {
        Actions after;
        bool live = false;
        {
            std::lock_guard guard(lock);
            feed->opening = false;
            if (isCurrent(feed)) {
                live = true;
                feed->cancelSource = std::move(cancel);
                // With neither viewers nor a timer, nothing would come later to close this feed,
                // so it is released now, and the cancel stored just above runs below.
                if (feed->viewers.empty() && !feed->closing) {
                    releaseFeedLocked(feed, after);
                    live = false;
                }
            } else {
                // The feed went while its upstream was being opened. No one else knows of this
                // upstream, so it would stay open if it were not cancelled here.
                after.push_back(std::move(cancel));
            }
        }
        run(after);
        return live;
    }

    void broadcast(const std::shared_ptr<Feed>& feed, Block block) {
        Wakes wakes;
        {
            std::lock_guard guard(lock);
            broadcastLocked(feed, std::move(block), wakes);
        }
        wake(wakes);
    }

    void broadcastLocked(const std::shared_ptr<Feed>& feed, Block block, Wakes& wakes) {
        if (!isCurrent(feed)) {
            return;
        }
        // A block with a PAT restarts the primer and later blocks queue behind it. Before the
        // first PAT, or after an overflow, the primer is empty and a newcomer starts with the next
        // live block.
        const bool startsPrimer = containsPAT(*block);
        if (startsPrimer) {
            feed->primer.clear();
            feed->primerBytes = 0;
        }
        if (startsPrimer || !feed->primer.empty()) {
            feed->primer.push_back(block);
            feed->primerBytes += block->size();
            if (feed->primerBytes > maxPrimerBytes) {
                feed->primer.clear();
                feed->primerBytes = 0;
            }
        }
        // The pace of arrival decides: with a hold time of 40 ms, a block 10 ms after the last may
        // be held, while one after 60 ms goes out at once, as does a feed's first.
        const auto now = Steady::now();
        const bool mayHold =
            limits.holdTime.count() > 0 && feed->lastBlockAt && now - *feed->lastBlockAt < limits.holdTime;
        feed->lastBlockAt = now;
        if (mayHold) {
            lastHeldBlock = now;
            if (!ticking) {
                ticking = true;
                houseWake.notify_all();
            }
        }
        // Gathered first and removed after the loop, since erasing inside it would invalidate the
        // iterator in use.
        std::vector<std::uint64_t> behind;
        for (auto& [id, viewer] : feed->viewers) {
            if (!viewer->push(block, now, mayHold, limits, wakes)) {
                behind.push_back(id);
            }
        }
        for (const auto id : behind) {
            const auto viewer = feed->viewers.find(id);
            // Logged before finish(), which empties the queue and sets its byte count to zero.
            log->warn("Dropping a viewer of {} that fell behind ({} bytes unread)", feed->name,
                      viewer->second->bufferedBytes());
            viewer->second->finish(true, wakes);
            feed->viewers.erase(viewer);
        }
        // A dropped last viewer starts the linger just as one who left does; without it the
        // upstream would run on with nobody reading.
        if (!behind.empty() && feed->viewers.empty()) {
            scheduleClosingLocked(*feed);
        }
    }

    // The upstream is opened on the new thread because the caller holds the hub lock, and a slow
    // opener would hold up the other feeds.
    void startPumpLocked(const std::shared_ptr<Feed>& feed, OpenOperation open) {
        const std::uint64_t id = nextPump++;
        std::weak_ptr<State> weak = shared_from_this();
        // Held under the lock, so the thread cannot hand itself in before it is stored.
        pumps.emplace(id, std::thread([weak, feed, open = std::move(open), id] {
                          pump(weak, feed, open);
                          if (auto state = weak.lock()) {
                              state->pumpEnded(id);
                          }
                      }));
        // Started with the first pump. The bare `this` is valid because shutdown() joins the
        // thread before the hub lets go of its state.
        if (!housekeeper.joinable()) {
            housekeeper = std::thread([this] { keepHouse(); });
        }
    }

    // Called by the pump itself as it returns; after a shutdown took the pumps, nothing is left.
    void pumpEnded(std::uint64_t id) {
        std::lock_guard guard(lock);
        if (const auto found = pumps.find(id); found != pumps.end()) {
            // A thread cannot join itself. Adopting it under the lock means that shutdown() finds
            // a pump either in `pumps` or already with the joiner.
            joiner.adopt(std::move(found->second));
            pumps.erase(found);
        }
    }

    // Opens the upstream outside the hub, then moves its blocks to the viewers until it ends. Holds
    // the hub only while handing a block over.
    static void pump(const std::weak_ptr<State>& weak, const std::shared_ptr<Feed>& feed,
                     const OpenOperation& open) {
        std::optional<Upstream> upstream;
        try {
            // No opener, an opener that returns nothing and one that throws end alike: `upstream`
            // stays empty and the feed is finished below.
            upstream = open ? open(feed->openStop.get_token()) : std::nullopt;
        } catch (...) {
            logger(logCategory::shared)->error("Shared feed {} ended: {}", feed->key, currentExceptionText());
        }
        if (upstream && (!upstream->next || !upstream->cancel)) {
            upstream.reset();
        }
        {
            // The strong pointer lives in this block alone, so that a long read further down does
            // not keep the hub's state alive.
            auto state = weak.lock();
            if (!state) {
                if (upstream) {
                    upstream->cancel();
                }
                return;
            }
            if (!upstream) {
                state->finishFeed(feed);
                return;
            }
            // Stored before the first read, so that a release can interrupt it. On false the
            // upstream has been cancelled already.
            if (!state->setCancelSource(feed, upstream->cancel)) {
                return;
            }
        }
        const auto finish = [&] {
            if (auto state = weak.lock()) {
                state->finishFeed(feed);
            }
        };
        // shutdown() joins this thread, so next() has to return once the upstream's cancel has
        // run; otherwise destroying the hub would wait for it.
        for (;;) {
            if (feed->pumpCancelled) {
                finish();
                return;
            }
            std::optional<Chunk> chunk;
            try {
                chunk = upstream->next();
            } catch (...) {
                logger(logCategory::shared)
                    ->error("Shared feed {} ended: {}", feed->key, currentExceptionText());
                finish();
                return;
            }
            if (!chunk || chunk->empty()) {
                finish();
                return;
            }
            // The primer and the viewers' queues share this one immutable block, so a further
            // viewer costs a pointer and not a copy of the bytes.
            auto block = std::make_shared<const Chunk>(std::move(*chunk));
            if (auto state = weak.lock()) {
                state->broadcast(feed, std::move(block));
            } else {
                return;
            }
        }
    }

    // Fires linger timers, and answers held reads every half hold time while blocks are held.
    void keepHouse() {
        // Half the hold time is both the age limit and the tick: with 40 ms, a held block is old
        // enough after 20 ms, and while ticks run the next one is due at most about 20 ms later.
        const auto tick = limits.holdTime / 2;
        std::unique_lock guard(lock);
        for (;;) {
            if (stopping) {
                return;
            }

            const auto now = Steady::now();
            Actions after;
            Wakes wakes;
            std::vector<Timer> due;
            std::erase_if(timers, [&](const Timer& timer) {
                if (timer.due <= now) {
                    due.push_back(timer);
                    return true;
                }
                return false;
            });
            for (const Timer& timer : due) {
                const auto found = feeds.find(timer.key);
                if (found != feeds.end() && found->second->serial == timer.serial &&
                    found->second->closing == timer.id) {
                    found->second->closing.reset();
                    releaseFeedLocked(found->second, after);
                }
            }
            std::optional<Steady::time_point> nextTick;
            if (ticking) {
                for (const auto& [key, feed] : feeds) {
                    for (const auto& [id, viewer] : feed->viewers) {
                        viewer->flushHeld(now, wakes);
                    }
                }
                // Whatever a block held is flushed by now once none came for a whole hold time.
                if (now - lastHeldBlock >= limits.holdTime) {
                    ticking = false;
                } else {
                    nextTick = now + tick;
                }
            }
            if (!after.empty() || !wakes.empty()) {
                guard.unlock();
                run(after);
                wake(wakes);
                guard.lock();
                // Cancels can take a while, so the timers and ticks are worked out afresh from the
                // current time.
                if (!after.empty()) {
                    continue;
                }
            }
            // shutdown() may have run while the lock was free, and its notification would have
            // found nobody waiting.
            if (stopping) {
                return;
            }

            std::optional<Steady::time_point> until = nextTick;
            if (!timers.empty()) {
                const auto earliest =
                    std::min_element(timers.begin(), timers.end(), [](const Timer& a, const Timer& b) {
                        return a.due < b.due;
                    })->due;
                until = until ? std::min(*until, earliest) : earliest;
            }
            // A block held while no tick is due starts the ticks.
            const bool wasTicking = ticking;
            const auto startsTicking = [&] { return stopping || (!wasTicking && ticking); };
            if (until) {
                houseWake.wait_until(guard, *until, startsTicking);
            } else {
                houseWake.wait(guard, [&] { return startsTicking() || !timers.empty(); });
            }
        }
    }

    // The order matters: mark and empty everything under the lock, cancel the upstreams, and only
    // then join. Viewers can still read what they have queued.
    void shutdown() {
        Actions after;
        Wakes wakes;
        std::map<std::uint64_t, std::thread> remaining;
        {
            std::lock_guard guard(lock);
            stopping = true;
            for (auto& [key, feed] : feeds) {
                feed->pumpCancelled = true;
                for (auto& [id, viewer] : feed->viewers) {
                    viewer->finish(false, wakes);
                }
                feed->viewers.clear();
                stopOpenerLocked(*feed, after);
                if (feed->cancelSource) {
                    after.push_back(std::move(feed->cancelSource));
                }
            }
            feeds.clear();
            timers.clear();
        }
        houseWake.notify_all();
        // Must come before the joins, as a pump inside open() or next() is told to stop through
        // these actions.
        run(after);
        wake(wakes);
        if (housekeeper.joinable()) {
            housekeeper.join();
        }
        {
            std::lock_guard guard(lock);
            // Taken out under the lock but joined without it, because pumpEnded() needs the lock
            // on a pump's way out.
            remaining.swap(pumps);
        }
        for (auto& [id, thread] : remaining) {
            thread.join();
        }
        joiner.waitUntilIdle();
    }
};

// ---- Hub

SharedUpstreamHub::SharedUpstreamHub(std::chrono::milliseconds linger)
    : SharedUpstreamHub(linger, Limits{}) {}

SharedUpstreamHub::SharedUpstreamHub(std::chrono::milliseconds linger, Limits limits)
    : state_(std::make_shared<State>(linger, limits)) {}

// Must not run on a pump or the housekeeper, for instance from a reader's callback, since that
// thread would have to join itself.
SharedUpstreamHub::~SharedUpstreamHub() {
    state_->shutdown();
}

// `open` is used only when no feed has this key; otherwise the viewer joins the running feed, even
// one still being opened, and `open` is dropped.
SharedUpstreamHub::Subscription
SharedUpstreamHub::subscribeFeed(const std::string& key, const std::string& name, OpenOperation open) {
    std::lock_guard guard(state_->lock);
    if (const auto found = state_->feeds.find(key); found != state_->feeds.end()) {
        Feed& feed = *found->second;
        feed.closing.reset();
        state_->log->info("Joining shared feed {} — {} viewer(s), no extra tuner", name,
                          feed.viewers.size() + 1);
        return state_->addViewerLocked(feed);
    }
    auto feed = std::make_shared<Feed>();
    feed->serial = state_->nextSerial++;
    feed->key = key;
    feed->name = name;
    feed->startedAt = currentDate();
    state_->feeds.emplace(key, feed);
    // The pump may start at once, but it cannot hand over a block until this lock is free, and by
    // then the first viewer has been added.
    state_->startPumpLocked(feed, std::move(open));
    state_->log->info("Opening upstream for {}", name);
    return state_->addViewerLocked(*feed);
}

std::optional<SharedUpstreamHub::Subscription> SharedUpstreamHub::joinFeed(const std::string& key) {
    std::lock_guard guard(state_->lock);
    const auto found = state_->feeds.find(key);
    if (found == state_->feeds.end()) {
        return std::nullopt;
    }
    Feed& feed = *found->second;
    feed.closing.reset();
    auto subscription = state_->addViewerLocked(feed);
    state_->log->info("Joined shared feed {} — {} viewer(s) on 1 upstream", feed.name, feed.viewers.size());
    return subscription;
}

std::vector<SharedUpstreamHub::FeedStatus> SharedUpstreamHub::feedStatuses() const {
    std::vector<FeedStatus> statuses;
    {
        std::lock_guard guard(state_->lock);
        for (const auto& [key, feed] : state_->feeds) {
            statuses.push_back(FeedStatus{key, feed->name, feed->viewers.size(), feed->startedAt});
        }
    }
    // Sorted after the lock is released; feeds with equal names keep the order of their keys,
    // which the map gave.
    std::stable_sort(statuses.begin(), statuses.end(),
                     [](const FeedStatus& a, const FeedStatus& b) { return a.name < b.name; });
    return statuses;
}

std::size_t SharedUpstreamHub::feedCount() const {
    std::lock_guard guard(state_->lock);
    return state_->feeds.size();
}

std::size_t SharedUpstreamHub::viewerCount(const std::string& key) const {
    std::lock_guard guard(state_->lock);
    const auto found = state_->feeds.find(key);
    return found == state_->feeds.end() ? 0 : found->second->viewers.size();
}

bool SharedUpstreamHub::isOpening(const std::string& key) const {
    std::lock_guard guard(state_->lock);
    const auto found = state_->feeds.find(key);
    return found != state_->feeds.end() && found->second->opening;
}

bool SharedUpstreamHub::containsPAT(std::span<const std::uint8_t> block) {
    std::size_t i = 0;
    // `i` never passes the end, so the unsigned subtraction cannot wrap. A packet cut off at the
    // end of the block is not examined.
    while (block.size() - i >= mpegts::TS_PACKET_SIZE) {
        if (block[i] == mpegts::TS_SYNC_BYTE) {
            // The PID has 13 bits, the low five of the second byte and the whole third: bytes 0x41
            // 0x00 give 0x100, and 0x40 0x00 give 0.
            const unsigned pid = ((block[i + 1] & 0x1Fu) << 8) | block[i + 2];
            if (pid == mpegts::PID_PAT) {
                return true;
            }
            i += mpegts::TS_PACKET_SIZE;
        } else {
            ++i;
        }
    }
    return false;
}

} // namespace ondaro
