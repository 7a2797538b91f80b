#pragma once

#include "core/sources/URLLoader.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ondaro {

class CurlTransfer;

// Relays one outside HTTP stream: one GET, whose body blocks reach a single consumer unchanged and
// in arrival order. No retries, no reconnects, no look into the bytes.
//
// Threading: nextChunk() is called by one consumer at a time and blocks; cancel() may come from any
// thread at any time. The transfer runs on a thread of its own from the first nextChunk() on. The
// queue holds at most `maxQueuedBytes` (a single larger block excepted); while it is full the
// transfer is paused, so a lagging consumer holds back the upstream instead of growing memory.
class RemoteProxySource {
public:
    struct Options {
        std::size_t maxQueuedBytes = 8 * 1024 * 1024;
        std::chrono::milliseconds connectTimeout{15'000};
        // No byte for this long while the consumer keeps up ends the relay with `timedOut`.
        std::chrono::milliseconds idleTimeout{15'000};
        // Sent with every request, and the judge of every connection (see URLRequest).
        std::vector<std::string> headers{};
        std::function<bool(std::string_view address, int port)> refuseConnection{};
    };

    // Two constructors rather than a default argument: g++ cannot default a nested aggregate with
    // member initializers inside its enclosing class.
    explicit RemoteProxySource(std::string url);
    RemoteProxySource(std::string url, Options options);
    // Cancels, and waits for the transfer thread.
    ~RemoteProxySource();
    RemoteProxySource(const RemoteProxySource&) = delete;
    RemoteProxySource& operator=(const RemoteProxySource&) = delete;

    // The next block, or none at the end of the body or after cancel(). The first call sends the
    // request. Throws URLLoadError (a status outside 200…299 as `badStatus`) once, after the blocks
    // that came before the failure; later calls return none. Never throws after cancel().
    std::optional<std::vector<std::uint8_t>> nextChunk();
    // Ends the relay: the consumer gets at most the blocks already queued, then the end.
    void cancel();

    // The addresses this relay reads: the URL with percent-escapes decoded (as written when it
    // cannot be decoded).
    std::vector<std::string> trail() const;
    const std::string& url() const { return url_; }
    // Bytes received and not yet taken by the consumer.
    std::size_t queuedBytes() const;

private:
    void transfer();
    // On the transfer thread, between waits: resumes a paused body once the consumer has drained.
    void resumeIfDrained(CurlTransfer& transfer);

    const std::string url_;
    const Options options_;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t queuedBytes_ = 0;
    bool started_ = false;
    bool cancelled_ = false;
    bool ended_ = false;
    bool paused_ = false;
    bool resumeWanted_ = false;
    std::optional<URLLoadError> failure_; // taken by the one read that throws it
    CurlTransfer* live_ = nullptr;        // while the transfer thread runs it; woken under `lock_`
    std::thread thread_;
};

} // namespace ondaro
