/*
 * Turns a blocking chunk provider into a response body, read either on the caller's thread through
 * the iterator or through a pump thread that fills a bounded queue for the HTTP server. A read
 * takes queued bytes at once, or is left pending for the pump to answer with the next chunk.
 * Stream and pump share one State through a shared pointer, so the pump can outlive the stream;
 * its mutex guards the queue, the flags and the pending read. Provider calls and read callbacks
 * run with that mutex released.
 */
#include "core/stream/StreamBodySequence.h"

#include "core/common/CurrentException.h"
#include "core/common/Log.h"
#include "core/stream/StreamThreads.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace ondaro {

namespace {

using namespace std::chrono_literals;

// A provider that keeps answering "nothing yet" is asked again after a growing pause, so that it
// cannot keep the pump spinning.
constexpr std::chrono::milliseconds firstEmptyChunkPause = 5ms;
constexpr std::chrono::milliseconds maxEmptyChunkPause = 200ms;

// Looked up once, on first use. Initialising a local static is thread-safe, so several threads may
// arrive here first together.
spdlog::logger& bodyLog() {
    static const std::shared_ptr<spdlog::logger> log = logger(logCategory::http);
    return *log;
}

} // namespace

// ---- Iterator

std::optional<Chunk> StreamBodySequence::Iterator::readBuffer(std::int64_t suggestedCount) {
    if (leftoverStart_ >= leftover_.size()) {
        auto chunk = chunkProvider_();
        if (!chunk) {
            return std::nullopt;
        }
        leftover_ = std::move(*chunk);
        leftoverStart_ = 0;
        if (leftover_.empty()) {
            return Chunk{};
        }
    }
    const std::size_t available = leftover_.size() - leftoverStart_;
    // A count of zero or less becomes 1, so a read of a non-empty chunk always makes progress. A
    // 10-byte chunk read with a count of 4 comes out as 4, 4 and 2 bytes.
    const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(suggestedCount, 1));
    const std::size_t n = std::min(wanted, available);
    if (leftoverStart_ == 0 && n == leftover_.size()) {
        Chunk whole = std::move(leftover_);
        // A moved-from container is only promised to be valid, not empty, and the next call relies
        // on the size being zero to ask for a new chunk.
        leftover_.clear();
        return whole;
    }
    const auto first = leftover_.begin() + static_cast<std::ptrdiff_t>(leftoverStart_);
    Chunk piece(first, first + static_cast<std::ptrdiff_t>(n));
    leftoverStart_ += n;
    if (leftoverStart_ == leftover_.size()) {
        leftover_.clear();
        leftoverStart_ = 0;
    }
    return piece;
}

std::optional<std::uint8_t> StreamBodySequence::Iterator::next() {
    // A loop, because an empty chunk leaves start and size both at zero and the provider must be
    // asked again.
    while (leftoverStart_ >= leftover_.size()) {
        auto chunk = chunkProvider_();
        if (!chunk) {
            return std::nullopt;
        }
        leftover_ = std::move(*chunk);
        leftoverStart_ = 0;
    }
    const std::uint8_t byte = leftover_[leftoverStart_++];
    if (leftoverStart_ == leftover_.size()) {
        leftover_.clear();
        leftoverStart_ = 0;
    }
    return byte;
}

// ---- StreamBodySequence

StreamBodySequence::StreamBodySequence(ChunkProvider chunkProvider, std::shared_ptr<SessionToken> token)
    : chunkProvider(std::move(chunkProvider))
    , token(std::move(token)) {}

StreamBodySequence StreamBodySequence::metered(ByteCountAction byteCount) const {
    // The wrapper holds its own copy of the provider, and the new body shares the token, so it
    // keeps the session alive by itself.
    ChunkProvider meteredChunkProvider = [inner = chunkProvider, byteCount = std::move(byteCount)] {
        auto chunk = inner();
        if (chunk && !chunk->empty() && byteCount) {
            byteCount(static_cast<std::int64_t>(chunk->size()));
        }
        return chunk;
    };
    return StreamBodySequence(std::move(meteredChunkProvider), token);
}

std::unique_ptr<HTTPBodyStream> StreamBodySequence::makeHTTPBodyStream() && {
    return std::make_unique<StreamBodyHTTPStream>(std::move(*this));
}

// ---- StreamBodyHTTPStream

struct StreamBodyHTTPStream::State {
    struct PendingRead {
        std::size_t maxBytes = 1;
        std::function<void(Block)> done;
    };

    explicit State(StreamBodySequence::ChunkProvider provider, Limits limits)
        : provider(std::move(provider))
        , limits(limits) {}

    bool hasRoomLocked() const {
        // The size of the coming chunk is not known here, so one chunk may carry the queue past
        // the byte limit: with 900 KiB queued of 1 MiB, another is still pulled. Limits of zero
        // count as 1, or the pump would never find room.
        return queue.size() < std::max<std::size_t>(limits.maxQueuedChunks, 1) &&
               queuedBytes < std::max<std::size_t>(limits.maxQueuedBytes, 1);
    }

    // At most `maxBytes` from the front of the queue, which must not be empty.
    Chunk takeLocked(std::size_t maxBytes) {
        Chunk& front = queue.front();
        const std::size_t available = front.size() - frontStart;
        // A 1000-byte front read with a maximum of 600 gives 600 bytes and moves frontStart to
        // 600; the next read gives the other 400 and drops the chunk. One block never spans two
        // chunks.
        const std::size_t n = std::min(std::max<std::size_t>(maxBytes, 1), available);
        Chunk block;
        if (frontStart == 0 && n == front.size()) {
            block = std::move(front);
        } else {
            const auto first = front.begin() + static_cast<std::ptrdiff_t>(frontStart);
            block.assign(first, first + static_cast<std::ptrdiff_t>(n));
        }
        frontStart += n;
        queuedBytes -= n;
        if (frontStart >= front.size()) {
            queue.pop_front();
            frontStart = 0;
        }
        return block;
    }

    // Only the pump touches the provider once it runs.
    StreamBodySequence::ChunkProvider provider;
    const Limits limits;

    mutable std::mutex lock;
    std::condition_variable pumpWake;
    std::condition_variable firstBytesWake; // the first chunk, the end or an error came
    // Stays true after the queue has been drained, so a later wait for the first bytes still
    // succeeds.
    bool hadBytes = false;
    std::deque<Chunk> queue;
    std::size_t frontStart = 0;
    std::size_t queuedBytes = 0;
    std::optional<PendingRead> pending;
    bool ended = false;
    std::exception_ptr error;
    bool cancelled = false;
    bool pumpStarted = false;
    bool pumpFinished = false;
};

namespace {

// Stops exceptions from the callback here: one that escaped on the pump thread would end the
// process.
void answer(const std::function<void(HTTPBodyStream::Block)>& done, HTTPBodyStream::Block block) {
    try {
        done(std::move(block));
    } catch (const std::exception& e) {
        bodyLog().error("Answering a stream body read failed: {}", e.what());
    } catch (...) {
        bodyLog().error("Answering a stream body read failed");
    }
}

} // namespace

// Pulls chunks into the queue while there is room, answering a waiting read, until the provider
// ends or fails or the body is cancelled.
void StreamBodyHTTPStream::runPump(const std::shared_ptr<State>& state) {
    // Owned by the pump from here on, so clearing it at the end frees it even while the stream
    // still holds the State.
    auto provider = std::move(state->provider);
    auto emptyPause = firstEmptyChunkPause;
    for (;;) {
        {
            std::unique_lock guard(state->lock);
            state->pumpWake.wait(guard, [&] { return state->cancelled || state->hasRoomLocked(); });
            if (state->cancelled) {
                break;
            }
        }

        std::optional<Chunk> chunk;
        std::exception_ptr error;
        try {
            // Called without the lock, since it may block for long and read and cancel must get
            // through meanwhile.
            chunk = provider();
        } catch (...) {
            error = std::current_exception();
        }

        std::optional<State::PendingRead> toAnswer;
        Block answerBlock;
        bool stop = false;
        {
            std::unique_lock guard(state->lock);
            // Cancelled during the provider call: the chunk is dropped, and cancel has already
            // taken the pending read, so there is nobody to answer.
            if (state->cancelled) {
                break;
            }
            if (error) {
                // An empty answer makes the server read again, and that read throws.
                state->error = error;
                stop = true;
                answerBlock = Chunk{};
            } else if (!chunk) {
                state->ended = true;
                stop = true;
                answerBlock = std::nullopt;
            } else if (chunk->empty()) {
                // Successive empty chunks wait 5, 10, 20, 40, 80, 160 and then 200 ms. Waiting on
                // the condition instead of sleeping lets cancel cut the pause short. A pending
                // read stays pending.
                state->pumpWake.wait_for(guard, emptyPause, [&] { return state->cancelled; });
                emptyPause = std::min(emptyPause * 2, maxEmptyChunkPause);
                continue;
            } else {
                emptyPause = firstEmptyChunkPause;
                state->queuedBytes += chunk->size();
                state->queue.push_back(std::move(*chunk));
                state->hadBytes = true;
                if (state->pending) {
                    // A read is left pending only when the queue is empty, so the front is the
                    // chunk just pushed and byte order holds. What exceeds maxBytes stays queued.
                    answerBlock = state->takeLocked(state->pending->maxBytes);
                }
            }
            if (state->pending) {
                toAnswer = std::move(state->pending);
                // A moved-from optional still counts as set. It must be empty before the callback
                // runs, because the callback may read again at once and a set one makes that read
                // throw.
                state->pending.reset();
            }
        }
        state->firstBytesWake.notify_all();
        if (toAnswer) {
            answer(toAnswer->done, std::move(answerBlock));
        }
        if (stop) {
            break;
        }
    }
    // Let go of the provider (and whatever it keeps alive) as soon as it is of no more use.
    provider = nullptr;
    {
        std::lock_guard guard(state->lock);
        state->pumpFinished = true;
    }
    state->firstBytesWake.notify_all();
}

StreamBodyHTTPStream::StreamBodyHTTPStream(StreamBodySequence body)
    : StreamBodyHTTPStream(std::move(body), Limits{}) {}

StreamBodyHTTPStream::StreamBodyHTTPStream(StreamBodySequence body, Limits limits)
    : state_(std::make_shared<State>(std::move(body.chunkProvider), limits))
    , token_(std::move(body.token)) {}

StreamBodyHTTPStream::~StreamBodyHTTPStream() {
    cancel();
    // Destroying a joinable std::thread ends the process, so a pump that was started must be
    // either joined or handed over below.
    if (!pump_.joinable()) {
        return;
    }
    bool finished = false;
    {
        std::lock_guard guard(state_->lock);
        finished = state_->pumpFinished;
    }
    if (finished) {
        pump_.join(); // it is past its last provider call and only returning
    } else {
        // Joined off this thread (a network thread, often) once its provider call returns.
        StreamThreads::adopt(std::move(pump_));
    }
}

bool StreamBodyHTTPStream::pumpFinished() const {
    std::lock_guard guard(state_->lock);
    return state_->pumpFinished;
}

void StreamBodyHTTPStream::joinFinishedPumps() {
    StreamThreads::waitUntilIdle();
}

// May be called again: later calls find no token and no pending read. A read that was waiting is
// dropped without its callback being called.
void StreamBodyHTTPStream::cancel() {
    std::shared_ptr<SessionToken> released;
    std::optional<State::PendingRead> dropped;
    {
        std::lock_guard guard(state_->lock);
        state_->cancelled = true;
        // Moved to a local so that the callback, and whatever it holds, is destroyed after the
        // lock is released.
        dropped = std::move(state_->pending);
        state_->pending.reset();
        state_->queue.clear();
        state_->queuedBytes = 0;
        state_->frontStart = 0;
        released = std::move(token_);
    }
    state_->pumpWake.notify_all();
    // A tune waiting for the stream's first bytes is refused now, whatever its pump is stuck in.
    state_->firstBytesWake.notify_all();
    // The end action runs here when this was the last holder; it stops whatever the provider is
    // waiting on.
    released.reset();
}

void StreamBodyHTTPStream::read(std::size_t maxBytes, std::function<void(Block block)> done) {
    {
        std::unique_lock guard(state_->lock);
        if (state_->pending) {
            throw std::logic_error("a stream body was read again before its previous read was answered");
        }
        // The queue is looked at before the error and the end, so bytes pulled before either still
        // go out.
        if (!state_->queue.empty()) {
            Block block = state_->takeLocked(maxBytes);
            guard.unlock();
            state_->pumpWake.notify_all();
            answer(done, std::move(block));
            return;
        }
        if (state_->error) {
            std::rethrow_exception(state_->error);
        }
        if (state_->ended || state_->cancelled) {
            guard.unlock();
            answer(done, std::nullopt);
            return;
        }
        // Stored before the pump is started, so that its first chunk finds the read waiting.
        state_->pending = State::PendingRead{maxBytes, std::move(done)};
    }
    // Outside the guard's scope, because startPump takes the same mutex, which is not recursive.
    startPump();
}

void StreamBodyHTTPStream::startPump() {
    {
        // Testing and setting the flag under one lock lets a read and a wait for the first bytes
        // arrive together and still start a single thread.
        std::lock_guard guard(state_->lock);
        if (state_->pumpStarted) {
            return;
        }
        state_->pumpStarted = true;
    }
    pump_ = std::thread([state = state_] { runPump(state); });
}

bool StreamBodyHTTPStream::waitForFirstBytes(std::chrono::milliseconds limit) {
    startPump();
    std::unique_lock guard(state_->lock);
    state_->firstBytesWake.wait_for(guard, limit, [this] {
        return state_->hadBytes || state_->ended || state_->error || state_->cancelled ||
               state_->pumpFinished;
    });
    // False after a timeout, an error or an end without bytes, and after a cancel even when bytes
    // had come. A short body that has already ended still gives true.
    return state_->hadBytes && !state_->cancelled;
}

std::optional<std::string> StreamBodyHTTPStream::failureText() const {
    std::exception_ptr error;
    {
        std::lock_guard guard(state_->lock);
        // Only the pointer is copied under the lock; the text is made after it is released.
        error = state_->error;
    }
    if (!error) {
        return std::nullopt;
    }
    return exceptionText(error);
}

} // namespace ondaro
