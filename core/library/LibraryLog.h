#pragma once

#include "core/common/Log.h"

#include <string_view>

namespace ondaro::logCategory {

// The media scanner's log lines: "ondarotv.Ondaro.library".
inline constexpr std::string_view library = "library";

} // namespace ondaro::logCategory
