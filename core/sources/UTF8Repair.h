#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ondaro {

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string repairedUTF8(std::span<const std::uint8_t> bytes);

} // namespace ondaro
