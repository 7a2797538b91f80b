// libFuzzer target for the ADTS header reader: a stream is split into frames the way a reader of
// ADTS files would, and every frame length read must stay inside what it came from.

#include "core/media/ADTS.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    std::span<const std::uint8_t> rest(data, size);
    while (auto header = ADTSHeader::parse(rest)) {
        if (header->frameLength < header->headerLength || header->frameLength > ADTS_MAX_FRAME_LENGTH ||
            header->sampleRate == 0 || header->channelConfiguration > 7) {
            std::abort();
        }
        if (header->frameLength > rest.size()) {
            break;
        }
        rest = rest.subspan(header->frameLength);
    }

    // Whatever the payload, a frame written is read back with its own length.
    if (size > 0) {
        const auto payload = std::span<const std::uint8_t>(data, size).subspan(1);
        if (const auto frame = adtsFramed(payload, 48000, data[0] & 0x0F)) {
            const auto header = ADTSHeader::parse(*frame);
            if (!header || header->frameLength != frame->size() || header->sampleRate != 48000) {
                std::abort();
            }
        }
    }
    return 0;
}
