// libFuzzer target for the clock survey of a transport stream file. The input is the file; the
// first byte picks how it is surveyed (read whole, or sampled at a few positions with few bytes).
// A crash, a sanitizer report, a hang or an out-of-memory is a finding, and so is a broken
// invariant: the line's points lie in file order within the file, their seconds rise from 0 and
// are finite, no more breaks than points, and a position told of lies within the file.

#include "core/media/TSFileClock.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ondaro::TSFileClock;
    if (size < 1) {
        return 0;
    }
    const std::span<const std::uint8_t> file(data + 1, size - 1);
    const std::array<std::size_t, 2> strides{188, 192};
    const auto sync = TSFileClock::detectSync(file.first(std::min<std::size_t>(file.size(), 4096)), strides);
    if (!sync) {
        return 0;
    }
    const TSFileClock::ReadAt read = [&](std::uint64_t at, std::span<std::uint8_t> into) {
        const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(at, file.size()));
        const std::size_t taken = std::min(into.size(), file.size() - from);
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(from), taken, into.begin());
        return taken;
    };
    TSFileClock::SurveyOptions options;
    if (data[0] & 1) {
        options = {.edgeBytes = (data[0] & 2) != 0 ? 1024u : 16384u,
                   .samples = static_cast<std::size_t>(data[0] % 7),
                   .mostBytes = (data[0] & 4) != 0 ? 8192u : 65536u};
    }
    const auto found = TSFileClock::survey(read, {file.size(), *sync, std::nullopt, {}, {}}, options);
    double seconds = 0;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < found.points.size(); ++i) {
        const auto& point = found.points[i];
        if (point.at >= file.size() || (i > 0 && point.at <= at) || !std::isfinite(point.seconds) ||
            point.seconds < seconds || (i == 0 && point.seconds != 0)) {
            std::abort();
        }
        at = point.at;
        seconds = point.seconds;
    }
    if (found.breaks > found.points.size()) {
        std::abort();
    }
    if (const auto position = found.positionAt(found.seconds() / 2); position && *position >= file.size()) {
        std::abort();
    }
    return 0;
}
