// libFuzzer target for the discovery packet codec and request filter. Any input must be rejected
// or decoded without a crash, and whatever decodes must survive re-encoding unchanged.

#include "core/common/HDHRPacket.h"
#include "core/tuner/DiscoveryProtocolHandler.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    const std::span<const std::uint8_t> datagram(data, size);

    if (auto packet = HDHRPacket::decode(datagram)) {
        // Lengths may arrive in a longer form than the encoder writes, so the re-encoding can be
        // shorter than the input, never longer.
        const auto again = packet->encoded();
        if (again.size() > size || HDHRPacket::decode(again) != packet) {
            std::abort();
        }
    }

    const DiscoveryProtocolHandler::DeviceInfo info{0x12345674, 4, "http://127.0.0.1:5004",
                                                    "http://127.0.0.1:5004/lineup.json"};
    if (auto reply = DiscoveryProtocolHandler::handle(datagram, info)) {
        if (*reply != DiscoveryProtocolHandler::reply(info)) {
            std::abort();
        }
    }
    return 0;
}
