#pragma once

#include <cstddef>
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

// What the bounds of stored text changed.
struct TextCuts {
    std::size_t shortened = 0; // texts cut to their bound, or control characters dropped
    std::size_t dropped = 0;   // channels left out: a stream address over its bound, or none left

    bool any() const { return shortened > 0 || dropped > 0; }
};

// Bounds on what an outside channel may store, in bytes.
inline constexpr std::size_t maxNameBytes = 256;
inline constexpr std::size_t maxNumberBytes = 64;
inline constexpr std::size_t maxLogoURLBytes = 2048;
inline constexpr std::size_t maxStreamURLBytes = 8192;

// Drops C0 control characters from the texts, cuts names, ids and group titles to their bound
// (at a character boundary) and forgets a logo address over its bound. False when the stream
// address is over its bound: such a channel is not kept.
bool bound(Channel& channel, TextCuts& cuts);
// The text without C0 control characters and DEL, cut to at most `maxBytes` at a UTF-8 character
// boundary; counts into `shortened` when it changed anything.
std::string boundedText(std::string_view text, std::size_t maxBytes, std::size_t& shortened);

// Never fails; text without channels gives none. Lines end at a line feed only (a carriage return
// at the end of a line is trimmed); every channel is bounded as above.
std::vector<Channel> parse(std::string_view text, TextCuts* cuts = nullptr);
// One trimmed line beginning with "#EXTINF".
Extinf parseExtinf(std::string_view line);

} // namespace M3UParser

} // namespace ondaro
