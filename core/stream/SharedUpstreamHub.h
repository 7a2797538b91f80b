#pragma once

#include "core/common/Date.h"
#include "core/stream/StreamChunkSource.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace ondaro {

// Lets many viewers of one outside channel share one upstream connection. One feed per upstream
// key: a pump thread opens the upstream and hands every block it yields to every viewer's own
// stream. The latest block holding a PAT packet and the blocks since are kept as a primer that a
// newcomer receives first, so that it starts on a PAT and reads on without a hole. After the last
// viewer leaves, the upstream stays open for the linger time in case someone tunes again, then it
// is cancelled; a feed still opening is released at once and its opener told to stop.
//
// Every operation runs under the hub's one lock and never blocks inside it; the open operation
// and the upstream's reads run on the feed's pump thread, outside the lock, and so do the answers
// to readers waiting without blocking (ViewerStream::take), after each block is handed out. Blocks
// are shared between viewers, not copied. A viewer's buffer is bounded: a viewer that falls so far behind
// that its unread blocks exceed the limits is dropped (its stream ends) rather than holding the
// memory of everything the feed has sent since.
//
// While a feed's blocks come quickly, a waiting reader is answered once a read's worth is buffered
// or its oldest block has waited half the hold time, so each viewer is woken and written to once
// for several small blocks; the housekeeper answers what is held at least every half hold time, so
// no block waits longer than the hold time.
class SharedUpstreamHub {
public:
    using Block = std::shared_ptr<const Chunk>;

    // An open upstream relay. `next` blocks until the next block (none at the end) and may throw;
    // `cancel` may be called from any thread and makes a pending or later `next` end soon.
    struct Upstream {
        std::function<std::optional<Chunk>()> next;
        std::function<void()> cancel;
    };
    // Tries to open the upstream; none when no relay could serve it. Runs on the pump thread. The
    // token is stopped when the feed goes away before the upstream is open (its last viewer left
    // and the linger ran out, or the hub shuts down): the opener should then give up soon.
    using OpenOperation = std::function<std::optional<Upstream>(std::stop_token)>;

    struct Limits {
        std::size_t maxBufferedBytes = 32 * 1024 * 1024;
        std::size_t maxBufferedBlocks = 4096;
        // The longest a block waits for more to go out with it; zero answers every block at once.
        std::chrono::milliseconds holdTime{40};
    };

    // One viewer's copy of the feed: the primer (if any), then the blocks broadcast after it
    // joined, in order; it ends after the buffered blocks when the viewer leaves or the feed ends,
    // and at once (its buffer discarded) when the viewer is dropped for falling behind. Read it
    // either by waiting (next) or without ever blocking (take).
    class ViewerStream {
    public:
        // Blocks until the next block or the end (none).
        std::optional<Block> next();
        // As next(), waiting at most `limit`; an empty Block pointer when nothing came in time.
        std::optional<Block> next(std::chrono::milliseconds limit);
        bool wasDropped() const;
        std::size_t bufferedBytes() const;

        struct Taken {
            std::vector<Block> blocks; // oldest first
            bool ended = false;        // nothing buffered and nothing more to come
        };
        // Never blocks: the buffered blocks, as many as fit in `maxBytes` but at least one, so that
        // a reader that fell behind catches up in one go. When nothing is buffered, or less than
        // `maxBytes` of blocks that came quickly and recently (see the hub), and the stream goes
        // on, `ready` is kept (replacing an earlier one) and called once when there is an answer
        // or the end, on the thread that brings it and outside the hub's lock; from then on what
        // is buffered is answered at once until it has all been taken.
        Taken take(std::size_t maxBytes, std::function<void()> ready);

    private:
        friend class SharedUpstreamHub;
        using Clock = std::chrono::steady_clock;
        using Wakes = std::vector<std::function<void()>>;
        struct Queued {
            Block block;
            Clock::time_point arrived;
        };
        // False (nothing queued) when the block would exceed the limits; an empty buffer always
        // takes one block. A waiting reader's `ready` goes to `wakes` unless `mayHold` and what is
        // buffered is neither a read's worth nor old enough.
        bool push(Block block, Clock::time_point arrived, bool mayHold, const Limits& limits, Wakes& wakes);
        void finish(bool drop, Wakes& wakes);
        // Hands a held reader's `ready` to `wakes` once its oldest block is old enough.
        void flushHeld(Clock::time_point now, Wakes& wakes);
        // Whether a read of `maxBytes` should be answered now rather than wait for more; with
        // `lock` held and something buffered.
        bool answerableLocked(std::size_t maxBytes, Clock::time_point now) const;
        void releaseReaderLocked(Wakes& wakes);
        // The oldest queued block, or none once finished and empty; with `lock` held.
        std::optional<Block> takeFront();

        mutable std::mutex lock_;
        std::condition_variable ready_;
        std::deque<Queued> blocks_;
        std::size_t bytes_ = 0;
        bool finished_ = false;
        bool dropped_ = false;
        // Whether the latest block came quickly enough after the one before to be held.
        bool holding_ = false;
        // Set when the waiting reader was woken: its takes answer with whatever is buffered until
        // they have taken it all.
        bool released_ = false;
        // How long a held block waits at most before an answer; set once, before the stream is shared.
        Clock::duration holdAge_{};
        std::size_t waitingBytes_ = 0;
        std::function<void()> waitingReader_;
    };

    struct Subscription {
        std::shared_ptr<ViewerStream> stream;
        // Leaves the feed; callable from any thread, any number of times; never blocks.
        std::function<void()> cancel;
    };

    struct FeedStatus {
        std::string key;
        std::string name;
        std::size_t viewers = 0;
        Date startedAt{};
        bool operator==(const FeedStatus&) const = default;
    };

    explicit SharedUpstreamHub(std::chrono::milliseconds linger);
    SharedUpstreamHub(std::chrono::milliseconds linger, Limits limits);
    // Cancels every upstream, ends every viewer's stream and waits for the pump threads (a pump
    // still opening its upstream is waited for).
    ~SharedUpstreamHub();
    SharedUpstreamHub(const SharedUpstreamHub&) = delete;
    SharedUpstreamHub& operator=(const SharedUpstreamHub&) = delete;

    // Joins the key's feed when there is one (`open` is then not used), else creates it and starts
    // its pump with `open`. Returns at once.
    Subscription subscribeFeed(const std::string& key, const std::string& name, OpenOperation open);
    // None when no feed exists for the key.
    std::optional<Subscription> joinFeed(const std::string& key);

    // Sorted by name.
    std::vector<FeedStatus> feedStatuses() const;
    std::size_t feedCount() const;
    // 0 when there is no feed for the key.
    std::size_t viewerCount(const std::string& key) const;
    // True while the key's feed is still opening its upstream.
    bool isOpening(const std::string& key) const;

    // True when a whole 188-byte packet of PID 0 is found by a sync-byte scan of the block.
    static bool containsPAT(std::span<const std::uint8_t> block);

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace ondaro
