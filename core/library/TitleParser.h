#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The display fields of a media file, read from its name alone: a film's title and year, or an
// episode's show, season, episode and title. Pure functions, safe from any thread; the regular
// expressions (ICU syntax) are compiled once per process. Text in and out is UTF-8; invalid
// sequences in a name read as U+FFFD. Nothing here throws on any input.
//
// Some results look odd and are kept on purpose, because stored titles and their readers rely on
// them: a name that is only an episode code gets the code twice ("S01E01 S01E01"), and the first
// year-like number wins. A release tag is cut only where it stands as a word of its own, never
// inside one ("Improper", "Property", "Remuxed" keep their letters).
namespace ondaro::TitleParser {

struct Parsed {
    // Always set; may be empty.
    std::string title;
    // Absent for films and when the text before the episode code is empty.
    std::optional<std::string> showTitle;
    // Both set or both absent.
    std::optional<std::int64_t> seasonNumber;
    std::optional<std::int64_t> episodeNumber;
    // From 1900 to 2099.
    std::optional<std::int64_t> year;

    bool operator==(const Parsed&) const = default;
};

// Cut from a title at their first occurrence, ignoring case, in this order.
inline constexpr std::array<std::string_view, 20> releaseTags = {
    "1080p",  "2160p",  "720p",  "480p",   "x264", "x265", "h264",   "h265",  "hevc",   "bluray",
    "webrip", "web-dl", "webdl", "web dl", "hdtv", "sdtv", "dvdrip", "remux", "proper", "repack"};

// The patterns. Group 1 is the season and group 2 the episode; the season-episode pattern ignores
// case, the cross pattern takes only a lower-case "x".
inline constexpr std::string_view seasonEpisodeRegex = R"((?i)\bS(\d{1,2})[ ._-]?E(\d{1,3})\b)";
inline constexpr std::string_view crossEpisodeRegex = R"(\b(\d{1,2})x(\d{2,3})\b)";
// Group 1 is the year; a delimiter must stand before it.
inline constexpr std::string_view yearRegex = R"([(\[. _-]((?:19|20)\d{2})[)\]. _-]?)";
// Group 1 is the name and group 2 the year at its end. It is matched by hand (matchTrailingYear):
// run through a backtracking engine it takes time quadratic in a run of brackets or spaces.
inline constexpr std::string_view trailingYearRegex = R"(^(.*?)[\s(\[]+((?:19|20)\d{2})[)\]]?\s*$)";

// `fileName` is the last path component, extension included.
Parsed parse(std::string_view fileName);

// Dots and underscores to spaces, everything from the first release tag on cut off, runs of white
// space to one space, and " -–—[]()" trimmed from both ends.
std::string cleanTitle(std::string_view text);

// What trailingYearRegex captures, or nothing when it does not match: the same result as the
// pattern's first match, in time linear in the text.
struct TrailingYear {
    std::string name;
    std::string year;

    bool operator==(const TrailingYear&) const = default;
};
std::optional<TrailingYear> matchTrailingYear(std::string_view text);

} // namespace ondaro::TitleParser
