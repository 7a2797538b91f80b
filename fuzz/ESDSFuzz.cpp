// libFuzzer target for the esds reader. Any input must be refused or read without a crash, and a
// configuration read from it must survive being written into a new esds and read back.

#include "core/media/Bitstream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    const auto config = readESDS(std::span<const std::uint8_t>(data, size));
    if (!config) {
        return 0;
    }
    if (config->decoderSpecificInfo.size() > size) {
        std::abort();
    }
    const auto format = mpeg4VisualFormatDescription(config->decoderSpecificInfo, 320, 240);
    if (!format) {
        std::abort();
    }
    const auto again = readESDS(format->extensionAtoms.at("esds"));
    if (!again || again->decoderSpecificInfo != config->decoderSpecificInfo) {
        std::abort();
    }
    return 0;
}
