#pragma once

#include "core/media/TSMuxer.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

namespace ondaro {

using Chunk = std::vector<std::uint8_t>;

// A failure of a chunk source; the engine turns it into slate and does not look at the text.
class StreamError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One producer of MPEG-TS bytes for one programme item (or one stretch of slate).
//
// `nextChunk()` blocks the calling thread (never a network thread) until the next block is ready
// and paces itself: it returns an empty block when nothing is ready yet, none when the item is
// finished, and throws StreamError on failure. It is called by one thread at a time.
// `cancel()` may be called from any thread, more than once, also while `nextChunk()` blocks on
// another thread; afterwards `nextChunk()` returns none (or throws) promptly and everything the
// source holds (a child process, a file) is released.
class StreamChunkSource {
public:
    virtual ~StreamChunkSource() = default;
    virtual std::optional<Chunk> nextChunk() = 0;
    virtual void cancel() = 0;

    // For a source that muxes in-process: the program it announced (none before its muxer exists,
    // and for sources such as ffmpeg whose PMT is not ours). Asked on the reading thread only.
    virtual std::optional<TSMuxer::ProgramVersion> programVersion() const { return std::nullopt; }
    // Before the first chunk: the program the same output carried before this source, so that a
    // change of stream types is announced with a new PMT version.
    virtual void followProgram(const TSMuxer::ProgramVersion& previous) { (void)previous; }
};

} // namespace ondaro
