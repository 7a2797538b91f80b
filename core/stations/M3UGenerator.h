#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// Writes the IPTV-style playlist: a header naming the guide, then two lines per channel (the
// EXTINF line with its attributes and title, then the tune URL). No value can start a line of its
// own or close an attribute early.
namespace ondaro::M3UGenerator {

struct Entry {
    std::string guideNumber;
    std::string name;
    std::optional<std::string> logoURL;
    std::string streamURL;

    bool operator==(const Entry&) const = default;
};

std::string generate(std::span<const Entry> entries, std::string_view guideURL);

} // namespace ondaro::M3UGenerator
