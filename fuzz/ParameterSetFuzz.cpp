// libFuzzer target for the readers of length-prefixed video: avcC and hvcC records, in-band HEVC
// parameter sets, the Annex B conversion and the MPEG-4 Visual configuration search. Any input
// must be refused or read without a crash, and nothing read may be larger than the input allows.

#include "core/media/Bitstream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    const std::span<const std::uint8_t> input(data, size);

    // Each unit costs at least three record bytes (two of length, one of data) and four bytes of
    // start code in the bundle.
    for (const auto& bundle : {annexBParameterSetsFromAVCC(input), annexBParameterSetsFromHVCC(input)}) {
        if (bundle && (bundle->annexB.empty() || bundle->annexB.size() > 2 * size ||
                       bundle->nalLengthSize < 1 || bundle->nalLengthSize > 4)) {
            std::abort();
        }
    }

    MediaFormat hevc;
    hevc.codecType = fourCC("dvhe");
    hevc.extensionAtoms["hvcC"].assign(input.begin(), input.end());
    const auto raw = hevcParameterSets(hevc);
    const auto bundle = hevcAnnexBParameterSets(hevc);
    if (raw.has_value() != bundle.has_value()) {
        std::abort();
    }

    if (size == 0) {
        return 0;
    }
    // The first byte picks the NAL length size (0 to 7, out-of-range sizes included) and the flags.
    const int nalLengthSize = input[0] & 0x07;
    const bool delimiter = (input[0] & 0x08) != 0;
    const auto accessUnit = input.subspan(1);
    const Bytes converted = annexB(accessUnit, nalLengthSize, std::nullopt, delimiter);
    if (converted.size() > 4 * accessUnit.size() + 6) {
        std::abort();
    }
    if (auto sets = inBandHEVCParameterSets(accessUnit, nalLengthSize);
        sets && sets->size() > converted.size()) {
        std::abort();
    }
    if (auto config = mpeg4VisualConfig(input); config && (config->empty() || config->size() + 4 > size)) {
        std::abort();
    }
    return 0;
}
