/*
 * Hands the body of one HTTP GET from a transfer thread to a blocking consumer through a queue
 * bounded in bytes. The first nextChunk() starts the thread; blocks then go through `take` into
 * the queue, and nextChunk() moves them out. A full queue pauses the transfer; the consumer only
 * asks for the resume, and the transfer thread performs it in resumeIfDrained(). The queue, the
 * flags and `live_` are shared under `lock_`, and `changed_` wakes the consumer for a block, the
 * end or a cancel.
 */
#include "core/sources/RemoteProxySource.h"

#include "core/sources/CurlTransfer.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace ondaro {

RemoteProxySource::RemoteProxySource(std::string url)
    : RemoteProxySource(std::move(url), Options{}) {}

RemoteProxySource::RemoteProxySource(std::string url, Options options)
    : url_(std::move(url))
    , options_(options) {}

RemoteProxySource::~RemoteProxySource() {
    // Must come before the join, which would otherwise wait until the stream ends by itself.
    cancel();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::optional<std::vector<std::uint8_t>> RemoteProxySource::nextChunk() {
    std::unique_lock guard(lock_);
    if (!started_ && !cancelled_) {
        started_ = true;
        thread_ = std::thread([this] { transfer(); });
    }
    if (!started_) {
        return std::nullopt;
    }
    changed_.wait(guard, [this] { return !queue_.empty() || ended_ || cancelled_; });
    // Queued blocks go out before the end, a failure or a cancel is looked at.
    if (!queue_.empty()) {
        auto block = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= block.size();
        // Resuming at half the bound, not at the first free byte, spares a pause per block.
        if (paused_ && !resumeWanted_ && queuedBytes_ <= options_.maxQueuedBytes / 2) {
            resumeWanted_ = true;
            if (live_ != nullptr) {
                live_->wakeup();
            }
        }
        return block;
    }
    if (ended_ && failure_ && !cancelled_) {
        const URLLoadError failure = std::move(*failure_);
        failure_.reset();
        throw failure;
    }
    return std::nullopt;
}

void RemoteProxySource::cancel() {
    std::lock_guard guard(lock_);
    if (cancelled_) {
        return;
    }
    cancelled_ = true;
    failure_.reset();
    if (live_ != nullptr) {
        live_->wakeup();
    }
    changed_.notify_all();
}

std::vector<std::string> RemoteProxySource::trail() const {
    return {URLText::percentDecoded(url_).value_or(url_)};
}

std::size_t RemoteProxySource::queuedBytes() const {
    std::lock_guard guard(lock_);
    return queuedBytes_;
}

void RemoteProxySource::transfer() {
    const URLRequest request{
        .url = url_,
        .connectTimeout = options_.connectTimeout,
        .idleTimeout = options_.idleTimeout,
        .totalTimeout = std::nullopt,
        .maxBodyBytes = std::numeric_limits<std::size_t>::max(),
        .headers = options_.headers,
        .refuseConnection = options_.refuseConnection,
    };
    const auto take = [this](std::span<const std::uint8_t> block) {
        std::lock_guard guard(lock_);
        if (cancelled_) {
            return CurlTransfer::Take::abort;
        }
        // With a bound of 8 MB and 7 MB queued, a 2 MB block exceeds the 1 MB left and is held
        // back. An empty queue takes a block of any size, or one above the bound could never pass;
        // min() then keeps the subtraction from wrapping.
        if (!queue_.empty() &&
            block.size() > options_.maxQueuedBytes - std::min(queuedBytes_, options_.maxQueuedBytes)) {
            paused_ = true;
            return CurlTransfer::Take::pause;
        }
        queue_.emplace_back(block.begin(), block.end());
        queuedBytes_ += block.size();
        changed_.notify_all();
        return CurlTransfer::Take::taken;
    };
    const auto isCancelled = [this] {
        std::lock_guard guard(lock_);
        return cancelled_;
    };

    std::optional<URLLoadError> failure;
    try {
        CurlTransfer transfer(request, take);
        {
            std::lock_guard guard(lock_);
            live_ = &transfer;
        }
        try {
            transfer.run(isCancelled, [this, &transfer] { resumeIfDrained(transfer); });
        } catch (const URLLoadError& error) {
            failure = error;
        } catch (const std::exception& error) {
            failure = URLLoadError(URLLoadError::Kind::other, error.what());
        }
        // Cleared under the lock while `transfer` still exists, so nextChunk() and cancel() cannot
        // wake a destroyed object.
        std::lock_guard guard(lock_);
        live_ = nullptr;
    } catch (const URLLoadError& error) {
        failure = error;
    } catch (const std::exception& error) {
        failure = URLLoadError(URLLoadError::Kind::other, error.what());
    }

    std::lock_guard guard(lock_);
    ended_ = true;
    // A cancelled relay simply ends.
    if (failure && failure->kind() != URLLoadError::Kind::cancelled && !cancelled_) {
        failure_ = std::move(failure);
    }
    changed_.notify_all();
}

void RemoteProxySource::resumeIfDrained(CurlTransfer& transfer) {
    {
        std::lock_guard guard(lock_);
        if (!resumeWanted_) {
            return;
        }
        // Both flags are cleared before the resume, because the block handed back may pause the
        // transfer again and that new `paused_` must survive.
        resumeWanted_ = false;
        paused_ = false;
    }
    // Outside the lock: libcurl hands the held-back block to `take` from inside this call.
    transfer.resume();
}

} // namespace ondaro
