#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ondaro {

// The limit on open descriptors of this process. Desktop sessions start programs with a soft limit
// of 1,024 under a far higher hard limit, and a tuner holds a descriptor for every connection, every
// stream's file and every ffmpeg pipe: at 1,024 it stops accepting clients long before it is busy.
// Nothing here uses select(), so the soft limit may go as high as the hard one allows.
struct DescriptorLimit {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    // Why the soft limit could not be raised; none when it was, or was already at the hard limit.
    std::optional<std::string> failure;
};

// Raises the soft limit to the hard one; called once at start, before any thread exists.
DescriptorLimit raiseDescriptorLimit();

// The soft limit as it stands; none when it cannot be read or there is none.
std::optional<std::uint64_t> openFileLimit();

} // namespace ondaro
