#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace ondaro {

// The seconds a run of 188-byte MPEG-TS packets covers by its own clock: the steps between the
// PCRs of the first PID that carries one, plus one average step for the stretch after the last
// PCR, which runs on to the next run's first. A step back or of more than a second is a
// discontinuity (a new clock), which counts an average step too; damaged packets are passed over.
// None where no two PCRs of that PID a step apart are found.
std::optional<double> transportStreamSeconds(std::span<const std::uint8_t> bytes);

} // namespace ondaro
