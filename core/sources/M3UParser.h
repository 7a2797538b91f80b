#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// Reads an extended M3U playlist ("#EXTINF" lines followed by address lines) into channels.
namespace M3UParser {

// Optional fields are absent, never empty.
struct Channel {
    std::string name;
    std::optional<std::string> tvgId;
    std::optional<std::string> logoURL;
    std::optional<std::string> channelNumber;
    std::optional<std::string> groupTitle;
    std::string streamURL;

    bool operator==(const Channel&) const = default;
};

struct Extinf {
    std::map<std::string, std::string> attributes; // lower-cased name → value as written
    std::string title;
};

// Never fails; text without channels gives none.
std::vector<Channel> parse(std::string_view text);
// One trimmed line beginning with "#EXTINF".
Extinf parseExtinf(std::string_view line);

} // namespace M3UParser

} // namespace ondaro
