#pragma once

#include "core/stream/HTTPBodyStream.h"
#include "core/stream/SessionToken.h"
#include "core/stream/StreamChunkSource.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace ondaro {

// The body of one tuned response: blocks of MPEG-TS bytes pulled from a provider, and the
// session's token, which lives as long as the body, any copy of it or its iterator.
//
// The provider blocks its calling thread until the next block is ready (it paces itself), may
// throw, and returns none to end the body; it is called by one thread at a time.
class StreamBodySequence {
public:
    using ChunkProvider = std::function<std::optional<Chunk>()>;
    using ByteCountAction = std::function<void(std::int64_t)>;

    // Reads the body on the calling thread. Byte reads and buffered reads may be mixed: every byte
    // of every chunk comes out exactly once, in order.
    class Iterator {
    public:
        // At most max(suggestedCount, 1) bytes of the current chunk; the provider is called only
        // once every byte of the previous chunk is out. None at the end of the body; an empty
        // chunk from the provider gives one empty block. Provider errors propagate unchanged.
        std::optional<Chunk> readBuffer(std::int64_t suggestedCount);
        // The next byte, or none at the end of the body; empty chunks are skipped.
        std::optional<std::uint8_t> next();

    private:
        friend class StreamBodySequence;
        Iterator(ChunkProvider chunkProvider, std::shared_ptr<SessionToken> token)
            : chunkProvider_(std::move(chunkProvider))
            , token_(std::move(token)) {}

        ChunkProvider chunkProvider_;
        std::shared_ptr<SessionToken> token_;
        Chunk leftover_;
        std::size_t leftoverStart_ = 0; // bytes of `leftover` already handed out
    };

    StreamBodySequence(ChunkProvider chunkProvider, std::shared_ptr<SessionToken> token);

    Iterator makeAsyncIterator() const { return Iterator(chunkProvider, token); }

    // The same body, with `byteCount` called with the length of every non-empty chunk before it
    // is handed on. None and errors pass through unchanged; the action must not block.
    StreamBodySequence metered(ByteCountAction byteCount) const;

    // The body as a streamed HTTP response body (see StreamBodyHTTPStream).
    std::unique_ptr<HTTPBodyStream> makeHTTPBodyStream() &&;

    ChunkProvider chunkProvider;
    std::shared_ptr<SessionToken> token;
};

// Serves a body to the HTTP server without ever blocking a network thread. A pump thread of its
// own, started by the first read (or by a worker waiting for the first bytes before the response
// goes out), pulls chunks from the provider into a small queue; `read` hands
// out at most `maxBytes` from it, answering at once when bytes are queued and from the pump
// otherwise. The pump waits while the queue is full, so a client that stops reading holds at most
// `Limits` worth of bytes here (plus the one chunk in the pump's hands).
//
// `cancel()` (the client went away, or the tuner stops) releases the session token at once: its
// end action must make a provider call that is blocked return soon (the stream engine's action
// stops the engine, which cancels its source); a wait for the first bytes ends at once, whatever
// the pump is doing. Destruction cancels, and the pump thread is joined off the network thread
// once its provider call has returned (StreamThreads). A provider error ends the response
// abnormally: after the queued bytes, `read` rethrows it, so the client never sees a
// complete-looking body.
class StreamBodyHTTPStream final : public HTTPBodyStream {
public:
    struct Limits {
        std::size_t maxQueuedChunks = 4;
        std::size_t maxQueuedBytes = 1024 * 1024;
    };

    explicit StreamBodyHTTPStream(StreamBodySequence body);
    StreamBodyHTTPStream(StreamBodySequence body, Limits limits);
    ~StreamBodyHTTPStream() override;
    StreamBodyHTTPStream(const StreamBodyHTTPStream&) = delete;
    StreamBodyHTTPStream& operator=(const StreamBodyHTTPStream&) = delete;

    void read(std::size_t maxBytes, std::function<void(Block block)> done) override;
    void cancel() override;
    // Starts the pump, when no read has, and waits for its first non-empty chunk.
    bool waitForFirstBytes(std::chrono::milliseconds limit) override;
    // The text of the provider's error, once it threw.
    std::optional<std::string> failureText() const override;

    // True once the pump has stopped calling the provider and has let it go.
    bool pumpFinished() const;

    // Waits until every pump thread of every body destroyed so far has been joined. For tests and
    // orderly shutdown; never from a network thread.
    static void joinFinishedPumps();

private:
    struct State;
    static void runPump(const std::shared_ptr<State>& state);
    // Starts the pump thread unless it runs already.
    void startPump();

    std::shared_ptr<State> state_;
    std::shared_ptr<SessionToken> token_;
    std::thread pump_;
};

} // namespace ondaro
