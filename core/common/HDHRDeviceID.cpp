/*
 * Builds, checks and prints 32-bit device ids. generate draws the random parts, make places them
 * and fills in the check digit with the same checksum that isValid later expects to be 0.
 */
#include "core/common/HDHRDeviceID.h"

#include "core/common/SystemRandom.h"

#include <fmt/format.h>

#include <array>

namespace ondaro::HDHRDeviceID {

namespace {

constexpr std::array<std::uint8_t, 16> checkTable{0xA, 0x5, 0xF, 0x6, 0x7, 0xC, 0x1, 0xB,
                                                  0x9, 0x2, 0x8, 0xD, 0x4, 0x3, 0xE, 0x0};
constexpr std::uint32_t wildcardID = 0xFFFFFFFF;

std::uint8_t nibble(std::uint32_t id, int shift) {
    return static_cast<std::uint8_t>((id >> shift) & 0xF);
}

} // namespace

std::uint8_t checksum(std::uint32_t id) {
    std::uint8_t sum = 0;
    for (int shift = 28; shift >= 4; shift -= 8) {
        sum ^= checkTable[nibble(id, shift)];
        sum ^= nibble(id, shift - 4);
    }
    return sum;
}

bool isValid(std::uint32_t id) {
    return id != 0 && id != wildcardID && checksum(id) == 0;
}

std::uint32_t make(std::uint32_t r1, std::uint32_t r2) {
    // The last digit stays 0 here: r1 = 2 and r2 = 0xABCDE give 0x12ABCDE0. It enters the checksum
    // unpermuted, so putting the checksum of this base there cancels the XOR to 0.
    const std::uint32_t base = ((0x10u + (r1 & 0x3u)) << 24) | ((r2 & 0xFFFFFu) << 4);
    return base | checksum(base);
}

std::uint32_t generate() {
    return make(static_cast<std::uint32_t>(randomInRange(0, 3)),
                static_cast<std::uint32_t>(randomInRange(0, 0xFFFFF)));
}

std::string hexString(std::uint32_t id) {
    return fmt::format("{:08X}", id);
}

} // namespace ondaro::HDHRDeviceID
