#pragma once

#include <cstdint>
#include <string>

namespace ondaro::HDHRDeviceID {

// An HDHomeRun device id is 32 bits whose last hexadecimal digit is a check digit: the XOR over
// its eight digits, every other one passed through a fixed permutation, is 0 for a valid id.
std::uint8_t checksum(std::uint32_t id);

// Valid: checksum 0 and a real device. 00000000 passes the check digit but names no device, and
// FFFFFFFF is the discovery wildcard, so both are refused.
bool isValid(std::uint32_t id);

// A fresh valid id in 0x10000000…0x13FFFFFF from the system's random source.
std::uint32_t generate();
// The same from caller-supplied draws: r1 in 0…3, r2 in 0…0xFFFFF.
std::uint32_t make(std::uint32_t r1, std::uint32_t r2);

// Eight upper-case hexadecimal digits ("%08X").
std::string hexString(std::uint32_t id);

} // namespace ondaro::HDHRDeviceID
