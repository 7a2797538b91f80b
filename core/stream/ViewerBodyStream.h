#pragma once

#include "core/stream/HTTPBodyStream.h"
#include "core/stream/SessionToken.h"
#include "core/stream/SharedUpstreamHub.h"
#include "core/stream/StreamChunkSource.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ondaro {

// The body of one viewer of a shared feed, served straight from the viewer's stream with no
// thread of its own: a read is answered at once from the blocks the viewer has buffered (all of
// them that fit, so a viewer that fell behind catches up in one answer), else by the feed's pump
// as it hands the next block over, or, while blocks come quickly, once a read's worth is buffered or
// the hold time is up (see SharedUpstreamHub). `first`, when given, goes out before the stream's blocks (the
// block the tune waited for).
//
// `byteCount` is called with the size of every answer before it goes out, on the thread that
// answers (the feed's pump, or the network thread that asked); it must not block. `cancel()`
// (the client went away) releases the session token at once; a read still waiting is then never
// answered. The stream ends the body when the viewer leaves, the feed ends or the hub drops the
// viewer for falling behind.
class ViewerBodyStream final : public HTTPBodyStream {
public:
    using ByteCountAction = std::function<void(std::int64_t)>;

    ViewerBodyStream(std::shared_ptr<SharedUpstreamHub::ViewerStream> stream, std::optional<Chunk> first,
                     std::shared_ptr<SessionToken> token, ByteCountAction byteCount);
    ~ViewerBodyStream() override;
    ViewerBodyStream(const ViewerBodyStream&) = delete;
    ViewerBodyStream& operator=(const ViewerBodyStream&) = delete;

    void read(std::size_t maxBytes, std::function<void(Block block)> done) override;
    void cancel() override;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<SessionToken> token_;
};

} // namespace ondaro
