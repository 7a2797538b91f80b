#pragma once

#include "core/database/Connection.h"

#include <filesystem>
#include <optional>
#include <string>

namespace ondaro {

// Writes through a temporary file beside the target and a rename, so that a crash never leaves a
// half-written file under the final name; an earlier file is replaced. The reason when it fails.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& target, const Bytes& data);

} // namespace ondaro
