#include "core/stream/ViewerBodyStream.h"

#include "core/common/CurrentException.h"
#include "core/common/Log.h"

#include <mutex>
#include <stdexcept>

namespace ondaro {

struct ViewerBodyStream::State : std::enable_shared_from_this<State> {
    struct PendingRead {
        std::function<void(Block)> done;
    };

    State(std::shared_ptr<SharedUpstreamHub::ViewerStream> stream, std::optional<Chunk> first,
          ByteCountAction byteCount)
        : stream(std::move(stream))
        , first(std::move(first))
        , byteCount(std::move(byteCount)) {}

    // The answer to the pending read, of at most `maxBytes` (but at least one block), when there is
    // one now; else the read stays pending and the stream calls `wake` when there is. With `lock`
    // held (the stream's own lock comes after it).
    std::optional<Block> serveLocked(std::size_t maxBytes) {
        if (first) {
            Chunk chunk = std::move(*first);
            first.reset();
            return Block(std::move(chunk));
        }
        auto taken = stream->take(maxBytes, [weak = weak_from_this()] {
            if (auto state = weak.lock()) {
                state->wake();
            }
        });
        if (taken.blocks.empty()) {
            if (!taken.ended) {
                return std::nullopt;
            }
            ended = true;
            return Block(std::nullopt);
        }
        if (taken.blocks.size() == 1) {
            return Block(Chunk(*taken.blocks.front()));
        }
        std::size_t size = 0;
        for (const auto& block : taken.blocks) {
            size += block->size();
        }
        Chunk joined;
        joined.reserve(size);
        for (const auto& block : taken.blocks) {
            joined.insert(joined.end(), block->begin(), block->end());
        }
        return Block(std::move(joined));
    }

    // From the stream: a block or the end has come for the read that waits.
    void wake() {
        PendingRead toAnswer;
        Block answer;
        {
            std::lock_guard guard(lock);
            if (!pending || cancelled) {
                return;
            }
            // One block: the pump answers many viewers at once, and what it allocates for them
            // stays small; the rest is taken at once by the reader's next read, on its own thread.
            auto served = serveLocked(1);
            if (!served) {
                return;
            }
            toAnswer = std::move(*pending);
            pending.reset();
            answer = std::move(*served);
        }
        deliver(toAnswer.done, std::move(answer));
    }

    void deliver(const std::function<void(Block)>& done, Block block) {
        if (block && byteCount) {
            byteCount(static_cast<std::int64_t>(block->size()));
        }
        try {
            done(std::move(block));
        } catch (...) {
            logger(logCategory::http)
                ->error("Answering a stream body read failed: {}", currentExceptionText());
        }
    }

    const std::shared_ptr<SharedUpstreamHub::ViewerStream> stream;
    std::mutex lock;
    std::optional<Chunk> first;
    std::optional<PendingRead> pending;
    bool ended = false;
    bool cancelled = false;
    const ByteCountAction byteCount;
};

ViewerBodyStream::ViewerBodyStream(std::shared_ptr<SharedUpstreamHub::ViewerStream> stream,
                                   std::optional<Chunk> first, std::shared_ptr<SessionToken> token,
                                   ByteCountAction byteCount)
    : state_(std::make_shared<State>(std::move(stream), std::move(first), std::move(byteCount)))
    , token_(std::move(token)) {}

ViewerBodyStream::~ViewerBodyStream() {
    cancel();
}

void ViewerBodyStream::read(std::size_t maxBytes, std::function<void(Block block)> done) {
    State::PendingRead toAnswer;
    Block answer;
    {
        std::lock_guard guard(state_->lock);
        if (state_->pending) {
            throw std::logic_error("a stream body was read again before its previous read was answered");
        }
        if (state_->cancelled || state_->ended) {
            answer = std::nullopt;
            toAnswer.done = std::move(done);
        } else {
            state_->pending = State::PendingRead{std::move(done)};
            auto served = state_->serveLocked(maxBytes);
            if (!served) {
                return;
            }
            toAnswer = std::move(*state_->pending);
            state_->pending.reset();
            answer = std::move(*served);
        }
    }
    state_->deliver(toAnswer.done, std::move(answer));
}

void ViewerBodyStream::cancel() {
    std::shared_ptr<SessionToken> released;
    {
        std::lock_guard guard(state_->lock);
        state_->cancelled = true;
        state_->pending.reset();
        state_->first.reset();
        released = std::move(token_);
    }
    // The end action (leaving the feed) runs here when this was the last holder.
    released.reset();
}

} // namespace ondaro
