#pragma once

#include "core/common/Date.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ondaro {

// One channel of the published guide. The guide number doubles as the XMLTV channel id, because
// clients match it against the lineup and the playlist's tvg-id.
struct GuideChannel {
    std::string guideNumber;
    std::string name;
    std::optional<std::string> iconURL;

    bool operator==(const GuideChannel&) const = default;
};

// One programme of the published guide: a library item on air, or flex filler between items.
struct GuideProgramme {
    std::string channelID;
    Date start{};
    Date stop{};
    std::string title;
    std::optional<std::string> subtitle;
    std::optional<std::string> desc;
    std::optional<std::string> category;
    std::optional<std::int64_t> seasonNumber;
    std::optional<std::int64_t> episodeNumber;
    std::optional<std::int64_t> year;
    bool isFlex = false;
    std::optional<std::string> iconURL;
    std::optional<double> runtimeSeconds;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> audioCodec;

    bool operator==(const GuideProgramme&) const = default;
};

} // namespace ondaro
