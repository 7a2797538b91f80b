#pragma once

#include "core/common/Date.h"
#include "core/database/LibraryRecords.h"
#include "core/stations/StationSchedule.h"

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {

// A station's programme for the next 14 days as the tuner will play it, grouped by day, for the
// station editor's guide preview. Rows share their texts: a station of a few items repeated every
// few seconds lists hundreds of thousands of rows, but only as many labels as it has items.
struct GuidePreview {
    static constexpr double window = 1'209'600; // 14 days, in seconds

    // What a row shows; a flex row is titled with the station's name and has no picture.
    struct Label {
        std::string title;
        std::optional<std::string> subtitle;
        std::optional<std::filesystem::path> artworkURL;
        bool isFlex = false;
        bool operator==(const Label&) const = default;
    };
    struct Row {
        Date start{};
        Date end{};
        std::uint32_t label = 0;
        // Seconds since 2001-01-01 00:00:00 UTC: the row's identity.
        double id() const;
    };
    // One day of the user's calendar: `id` is its first moment, its rows [firstRow, firstRow + rowCount).
    struct Day {
        Date id{};
        std::string title;
        std::size_t firstRow = 0;
        std::size_t rowCount = 0;
    };

    std::vector<Label> labels;
    std::vector<Row> rows;
    std::vector<Day> sections;

    bool noContent() const { return sections.empty(); }
    const Label& labelOf(const Row& row) const { return labels[row.label]; }

    // The rows of the window [now, now + 14 days) in time order, the first one airing at `now`.
    static GuidePreview build(const StationSchedule& schedule,
                              const std::map<std::int64_t, MediaItemRecord>& items,
                              const StationRecord& station, const std::filesystem::path& artworkDirectory,
                              Date now);
    // Groups the rows by the day (in `zone`) they start on; headings "Today", "Tomorrow", else
    // the full weekday, the abbreviated month and the day in `locale` ("Friday, Dec 11").
    void groupByDay(Date now, const icu::TimeZone& zone, const icu::Locale& locale);
    // The same in the user's time zone and locale.
    void groupByDay(Date now);

    // The label a media row shows for its item (none when the item is unknown to the lookup).
    static Label mediaLabel(const MediaItemRecord* item, const StationRecord& station,
                            const std::filesystem::path& artworkDirectory);
};

} // namespace ondaro
