// libFuzzer target for the M3U parser: any bytes are a playlist. The parser must not throw, must
// keep its fields' invariants (optional fields never empty, addresses trimmed and single-line), and
// every channel must come from an "#EXTINF" line.

#include "core/sources/M3UParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool presentAndEmpty(const std::optional<std::string>& field) {
    return field && field->empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto channels = M3UParser::parse(text);

    std::size_t extinfLines = 0;
    for (std::size_t at = text.find("#EXTINF"); at != std::string_view::npos;
         at = text.find("#EXTINF", at + 1)) {
        ++extinfLines;
    }
    if (channels.size() > extinfLines) {
        std::abort();
    }
    for (const auto& channel : channels) {
        if (channel.streamURL.empty() || channel.streamURL.front() == '#' ||
            channel.streamURL.find_first_of("\r\n") != std::string::npos ||
            channel.streamURL.front() == ' ' || channel.streamURL.back() == ' ') {
            std::abort();
        }
        if (presentAndEmpty(channel.tvgId) || presentAndEmpty(channel.logoURL) ||
            presentAndEmpty(channel.channelNumber) || presentAndEmpty(channel.groupTitle)) {
            std::abort();
        }
    }
    return 0;
}
