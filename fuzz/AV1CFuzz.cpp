// libFuzzer target for the AV1 codec configuration record reader.

#include "core/media/Bitstream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    const std::span<const std::uint8_t> record(data, size);
    const auto config = readAV1C(record);
    const auto format = av1FormatDescription(record, 1920, 1080);
    if (config.has_value() != format.has_value()) {
        std::abort();
    }
    // The record is a 4-byte header followed by the OBUs, so a 20-byte input must leave 16 bytes
    // in configOBUs. The profile field has three bits and the level field five, which makes 7 and
    // 31 their largest values.
    if (config &&
        (config->configOBUs.size() + 4 != size || config->seqProfile > 7 || config->seqLevelIdx0 > 31)) {
        std::abort();
    }
    if (format && format->extensionAtoms.at("av1C") != Bytes(record.begin(), record.end())) {
        std::abort();
    }
    return 0;
}
