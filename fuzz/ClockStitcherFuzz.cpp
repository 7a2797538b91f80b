// libFuzzer target for the clock stitcher. The first input byte picks a piece size, the second
// where a second source starts; each source is fed in pieces of that size, through both ways in
// (into an output, and rewritten in place). A crash, a sanitizer report, a hang or an
// out-of-memory is a finding, and so is a broken invariant: the output is whole packets, each
// starting with the sync byte, and the stitcher's own packets of a PCR alone stay bounded by
// what came in.

#include "core/media/MPEGTS.h"
#include "core/stream/ClockStitcher.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using ondaro::Chunk;
using ondaro::ClockStitcher;
using namespace ondaro::mpegts;

void feed(ClockStitcher& stitcher, std::span<const std::uint8_t> source, std::size_t piece, Chunk& out) {
    stitcher.beginSource();
    bool inPlace = false;
    for (std::size_t at = 0; at < source.size(); at += piece) {
        const auto part = source.subspan(at, std::min(piece, source.size() - at));
        if (inPlace) {
            Chunk chunk(part.begin(), part.end());
            stitcher.process(chunk);
            out.insert(out.end(), chunk.begin(), chunk.end());
        } else {
            stitcher.process(part, out);
        }
        inPlace = !inPlace;
    }
    stitcher.endSource(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t piece = (std::size_t{data[0]} + 1) * 8;
    const std::span<const std::uint8_t> input(data + 2, size - 2);
    const std::size_t split = input.size() * data[1] / 256;
    ClockStitcher stitcher(ClockStitcher::Limits{.maxHeldBytes = 64 * 1024});
    Chunk out;
    feed(stitcher, input.first(split), piece, out);
    feed(stitcher, input.subspan(split), piece, out);
    if (out.size() % TS_PACKET_SIZE != 0) {
        std::abort();
    }
    for (std::size_t at = 0; at < out.size(); at += TS_PACKET_SIZE) {
        if (out[at] != TS_SYNC_BYTE) {
            std::abort();
        }
    }
    // Each packet in may bring the PCRs of a 10-s step in front of it, 100 ms apart.
    if (out.size() / TS_PACKET_SIZE > (input.size() / TS_PACKET_SIZE + 1) * 102) {
        std::abort();
    }
    stitcher.outputSeconds();
    return 0;
}
