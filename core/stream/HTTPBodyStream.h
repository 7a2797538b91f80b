#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {

// A response body produced while it is being sent. The server asks for one block at a time and
// never asks again before `done` was called. `done` may be called from any thread, at once or
// later: an empty optional ends the body, an empty vector means "nothing yet, ask again".
// The server destroys the stream as soon as the response ends or the client goes away; in the
// latter case it calls `cancel()` first. Both run on a network thread and must not block.
class HTTPBodyStream {
public:
    using Block = std::optional<std::vector<std::uint8_t>>;

    virtual ~HTTPBodyStream() = default;
    virtual void read(std::size_t maxBytes, std::function<void(Block block)> done) = 0;
    virtual void cancel() {}
    // Blocks the calling thread (a worker, never a network thread) until the body has its first
    // bytes ready, or at most `limit`: false when it ended or failed without one, or the time ran
    // out. A body that is made as it is read answers true at once.
    virtual bool waitForFirstBytes(std::chrono::milliseconds limit) {
        (void)limit;
        return true;
    }
    // Why the body failed, once it has; none while it has not, or where it does not say.
    virtual std::optional<std::string> failureText() const { return std::nullopt; }
};

} // namespace ondaro
