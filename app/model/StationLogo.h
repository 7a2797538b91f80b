#pragma once

// Station logos: any still picture FFmpeg's image decoders read, redrawn as a PNG of at most a
// given size on its longer side (never enlarged, transparency kept) and stored under "Logos" as
// "station-<id>.png".

#include "core/database/Connection.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace ondaro::StationLogo {

inline constexpr int maxDimension = 512;
// Larger files, and pictures of more pixels, are refused before they are decoded.
inline constexpr std::uintmax_t maxFileBytes = 32u << 20;
inline constexpr std::int64_t maxPixels = std::int64_t{64} << 20;

// The size the picture is drawn at: scaled down so that its longer side is `maxSide`, each side at
// least 1; nothing for a picture without area.
std::optional<std::pair<int, int>> fittedSize(int width, int height, int maxSide);

// The picture in the file as PNG data at its fitted size; nothing when the file is not a picture
// that can be decoded.
std::optional<Bytes> scaledPNGData(const std::filesystem::path& image, int maxSide = maxDimension);

// "station-<id>.png".
std::string fileName(std::int64_t stationID);

} // namespace ondaro::StationLogo
