/*
 * Turns a station's schedule into rows with shared labels, then cuts those rows into calendar
 * days. build walks the schedule and fills labels and rows but leaves sections empty; groupByDay
 * reads the rows and rewrites sections, so it has to run after build, and again whenever the rows,
 * the day or the zone change. A row points at its label by index and a section at its rows by
 * index, so neither vector may be reordered on its own. Times go into ICU as milliseconds and come
 * back as Date.
 */
#include "app/model/GuidePreview.h"

#include <fmt/format.h>
#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>

namespace ondaro {

namespace {

// 2001-01-01 00:00:00 UTC in Unix seconds: the origin of a row's identity.
constexpr double referenceDateUnixSeconds = 978'307'200;

// ICU counts milliseconds from 1970 where Date is read in seconds, so second 1.5 becomes 1500.
UDate udate(Date date) {
    return unixSeconds(date) * 1000.0;
}

Date dateOf(UDate value) {
    return dateFromUnixSeconds(value / 1000.0);
}

// The first moment of the day `at` falls on, and of the day after, in the calendar's zone. A day
// across a change of clocks is 23 or 25 hours long; a midnight the change skips starts its day at
// the first moment that exists.
struct DayBounds {
    UDate start = 0;
    UDate next = 0;
};

// Moves the calendar it is given, so a caller must not rely on the calendar's time afterwards. ICU
// calls do nothing once `status` holds a failure, which is why one check after both midnights is
// enough.
DayBounds dayAround(icu::Calendar& calendar, UDate at) {
    UErrorCode status = U_ZERO_ERROR;
    // Each midnight is resolved from its own date: a day that began late (its midnight skipped)
    // must not make the next one begin late too.
    const auto midnight = [&](int days) {
        // Starting again from `at` drops what the previous call left in the calendar's fields.
        calendar.setTime(at, status);
        calendar.add(UCAL_DATE, days, status);
        calendar.set(UCAL_HOUR_OF_DAY, 0);
        calendar.set(UCAL_MINUTE, 0);
        calendar.set(UCAL_SECOND, 0);
        calendar.set(UCAL_MILLISECOND, 0);
        return calendar.getTime(status);
    };
    DayBounds bounds;
    bounds.start = midnight(0);
    bounds.next = midnight(1);
    // Written as a negation so that a bound that is not a number also takes the fallback.
    if (U_FAILURE(status) || !(bounds.next > bounds.start)) {
        // A zone ICU cannot work in: whole UTC days, so that grouping still ends.
        constexpr double day = 86'400'000;
        // Rounding down, not towards zero, keeps times before 1970 in their own day: -1 ms gives
        // the day from -86400000 to 0.
        bounds.start = std::floor(at / day) * day;
        bounds.next = bounds.start + day;
    }
    return bounds;
}

} // namespace

double GuidePreview::Row::id() const {
    return unixSeconds(start) - referenceDateUnixSeconds;
}

GuidePreview::Label GuidePreview::mediaLabel(const MediaItemRecord* item, const StationRecord& station,
                                             const std::filesystem::path& artworkDirectory) {
    Label label;
    // `isFlex` stays false here, which tells an unknown item from flex padding with the same
    // title.
    if (item == nullptr) {
        label.title = station.name;
        return label;
    }
    // All three fields are needed: season 1, episode 2, "Pilot" gives "S01E02 · Pilot". With one
    // of them missing the item is shown like a film, by its own title and year.
    if (item->showTitle && item->seasonNumber && item->episodeNumber) {
        label.title = *item->showTitle;
        label.subtitle =
            fmt::format("S{:02}E{:02} · {}", *item->seasonNumber, *item->episodeNumber, item->title);
    } else {
        label.title = item->title;
        if (item->year) {
            label.subtitle = std::to_string(*item->year);
        }
    }
    // An empty path joined to the directory would give the directory itself as the picture.
    if (item->artworkPath && !item->artworkPath->empty()) {
        label.artworkURL = artworkDirectory / *item->artworkPath;
    }
    return label;
}

GuidePreview GuidePreview::build(const StationSchedule& schedule,
                                 const std::map<std::int64_t, MediaItemRecord>& items,
                                 const StationRecord& station, const std::filesystem::path& artworkDirectory,
                                 Date now) {
    GuidePreview preview;
    std::map<std::int64_t, std::uint32_t> labelOfItem;
    std::optional<std::uint32_t> flexLabel;
    const auto add = [&preview](Label label) {
        preview.labels.push_back(std::move(label));
        // An index stays right while `labels` grows; a reference could dangle after a
        // reallocation.
        return static_cast<std::uint32_t>(preview.labels.size() - 1);
    };
    schedule.forEachEntry(now, now + Seconds(window), [&](const SchedulePosition& position) {
        std::uint32_t label = 0;
        if (const auto itemID = position.entry.mediaItemID()) {
            const auto known = labelOfItem.find(*itemID);
            if (known != labelOfItem.end()) {
                label = known->second;
            } else {
                const auto item = items.find(*itemID);
                label =
                    add(mediaLabel(item == items.end() ? nullptr : &item->second, station, artworkDirectory));
                // Items missing from the lookup are remembered too, so each unknown id also gets
                // just one label.
                labelOfItem.emplace(*itemID, label);
            }
        } else {
            if (!flexLabel) {
                flexLabel = add(Label{station.name, std::nullopt, std::nullopt, true});
            }
            label = *flexLabel;
        }
        preview.rows.push_back(Row{position.slotStart, position.slotEnd, label});
        return true;
    });
    return preview;
}

void GuidePreview::groupByDay(Date now, const icu::TimeZone& zone, const icu::Locale& locale) {
    // Cleared before anything can fail: after an early return noContent() is true even though rows
    // exist.
    sections.clear();
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone it is given, hence the clone.
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone.clone(), locale, status));
    std::unique_ptr<icu::DateTimePatternGenerator> patterns(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status) || !calendar || !patterns) {
        return;
    }
    const icu::UnicodeString pattern = patterns->getBestPattern(icu::UnicodeString("EEEEMMMd"), status);
    icu::SimpleDateFormat heading(pattern, locale, status);
    if (U_FAILURE(status)) {
        return;
    }
    // Must be the calendar's zone: a midnight formatted in a zone further west would name the day
    // before.
    heading.setTimeZone(zone);
    const DayBounds today = dayAround(*calendar, udate(now));
    const UDate tomorrow = today.next;

    DayBounds day{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const UDate start = udate(rows[i].start);
        // Rows are in time order, so only the latest day has to be checked. A row belongs to the
        // day it starts on: one from 23:30 to 00:30 counts for the first day alone.
        if (!sections.empty() && start >= day.start && start < day.next) {
            ++sections.back().rowCount;
            continue;
        }
        day = dayAround(*calendar, start);
        Day section;
        section.id = dateOf(day.start);
        section.firstRow = i;
        section.rowCount = 1;
        // Exact comparison works because both values come from dayAround on the same calendar.
        if (day.start == today.start) {
            section.title = "Today";
        } else if (day.start == tomorrow) {
            section.title = "Tomorrow";
        } else {
            icu::UnicodeString text;
            heading.format(day.start, text);
            text.toUTF8String(section.title);
        }
        sections.push_back(std::move(section));
    }
}

void GuidePreview::groupByDay(Date now) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    groupByDay(now, *zone, icu::Locale::getDefault());
}

} // namespace ondaro
