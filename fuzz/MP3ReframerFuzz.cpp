// libFuzzer target for the MPEG audio reframer. The input is appended in pieces whose sizes come
// from the input itself; every frame that comes out must be a whole Layer III frame, nothing may
// come out twice, and what stays buffered stays below one frame.

#include "core/media/MP3Reframer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    if (size == 0) {
        return 0;
    }
    // The longest Layer III frame: 320 kbit/s at 32000 Hz with padding, 1441 bytes.
    constexpr std::size_t longestFrame = 1441;
    const std::size_t piece = std::size_t{data[0]} * 8 + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    MP3Reframer reframer;
    std::size_t out = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        reframer.append(stream.subspan(at, std::min(piece, stream.size() - at)));
        while (auto frame = reframer.nextFrame()) {
            const auto header = MP3Reframer::FrameHeader::decode(*frame);
            if (!header || header->frameLength != frame->size() ||
                header->samplesPerFrame != reframer.samplesPerFrame()) {
                std::abort();
            }
            out += frame->size();
        }
        if (reframer.buffered().size() >= longestFrame) {
            std::abort();
        }
    }
    if (out + reframer.buffered().size() > stream.size()) {
        std::abort();
    }
    return 0;
}
