// libFuzzer target for the AC-3 and E-AC-3 header reader and splitter: every header read must
// describe a frame at least as long as the header, and the split must give back whole frames that
// lie end to end inside the input in the order they were found.

#include "core/media/AC3Frame.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    const std::span<const std::uint8_t> input(data, size);
    for (std::size_t offset = 0; offset <= std::min<std::size_t>(size, 64); ++offset) {
        if (const auto header = AC3Frame::parseHeader(input, offset)) {
            if (header->frameSize < static_cast<int>(AC3Frame::headerSize) || header->channelCount < 1 ||
                header->channelCount > 6 || header->framesPerPacket != AC3Frame::samplesPerSyncframe ||
                (header->sampleRate != 48000 && header->sampleRate != 44100 && header->sampleRate != 32000)) {
                std::abort();
            }
        }
    }

    const auto split = AC3Frame::split(input);
    if (split.frames.empty() != !split.first) {
        std::abort();
    }
    std::size_t searchFrom = 0;
    for (const auto& frame : split.frames) {
        // Each frame is a copy of bytes found at or after the end of the one before.
        const auto found = std::search(input.begin() + static_cast<std::ptrdiff_t>(searchFrom), input.end(),
                                       frame.begin(), frame.end());
        const auto header = AC3Frame::parseHeader(frame, 0);
        if (found == input.end() || !header || static_cast<std::size_t>(header->frameSize) != frame.size()) {
            std::abort();
        }
        searchFrom = static_cast<std::size_t>(found - input.begin()) + frame.size();
    }
    return 0;
}
