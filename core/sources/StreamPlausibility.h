#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// Some providers answer for an unavailable channel with a well-known public test clip. The
// addresses a relay went through give that away: a test-stream host, or the file name of one of
// the open films such clips are cut from.
namespace StreamPlausibility {

// The markers in the order they are tried, lower case, each matched as a plain substring.
const std::vector<std::string_view>& markers();

// The first candidate (in list order) that holds any marker decides; within it the earliest marker
// of the table is returned. Candidates are lower-cased first (Unicode default case mapping). None
// when no candidate holds a marker. Pure and offline.
std::optional<std::string> demoMarker(const std::vector<std::string>& candidates);

} // namespace StreamPlausibility

} // namespace ondaro
