#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// One HLS playlist text: a master playlist listing variant streams, or a media playlist listing
// segments. Only what the relay needs is read; every other tag is passed over. Parsing never fails:
// text that is not a playlist gives none, and lines that cannot be understood are skipped.
struct HLSPlaylist {
    struct Variant {
        std::int64_t bandwidth = 0;
        std::string url; // absolute

        bool operator==(const Variant&) const = default;
    };

    struct Segment {
        // The media-sequence number in force plus the segment's position in this text; it stops at
        // the largest value rather than wrapping.
        std::int64_t sequence = 0;
        std::string url; // absolute
        double duration = 0;
        // Listed under an "#EXT-X-KEY" whose METHOD is anything but NONE.
        bool encrypted = false;
        // Listed after an "#EXT-X-DISCONTINUITY": its timestamps need not follow those of the
        // segment before it (another encoding, an advertisement, an encoder that started again).
        bool discontinuity = false;

        bool operator==(const Segment&) const = default;
    };

    std::vector<Variant> variants;
    std::vector<Segment> segments;
    // From "#EXT-X-TARGETDURATION:": the longest a segment may be. None when the tag is missing or
    // its value is not a number above 0; nothing stands in for it, since a guess would be trusted
    // as the stream's pace.
    std::optional<double> targetDuration;
    bool hasEndList = false;
    // An "#EXT-X-MAP" line: the segments need an initialisation section, so they are not MPEG-TS.
    bool hasInitSection = false;

    bool operator==(const HLSPlaylist&) const = default;

    // `text` must begin with "#EXTM3U" at its very first byte. URI lines are resolved against
    // `baseURL` (RFC 3986); a line that does not resolve to a URL is skipped. Any scheme is kept:
    // the relay decides what it may load.
    static std::optional<HLSPlaylist> parse(std::string_view text, std::string_view baseURL);
};

} // namespace ondaro
