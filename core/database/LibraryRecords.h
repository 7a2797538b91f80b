/*
 * Holds plain structs for rows of the library tables and, for each, a RecordTraits specialisation
 * that ties column names to members. Apart from id, an optional member stands for a nullable
 * column, and member defaults agree with the column defaults in the migrations. A new column needs
 * a migration, a member and an entry in the fields tuple, since the tuple is what links the two.
 */
#pragma once

#include "core/database/Record.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

namespace ondaro {

// MediaItemRecord keeps the status as text, so a row may hold a word that is none of these;
// probeStatusFromRaw then returns nullopt.
enum class ProbeStatus { pending, ok, failed };
std::string_view rawValue(ProbeStatus status);
std::optional<ProbeStatus> probeStatusFromRaw(std::string_view raw);

struct MediaFolderRecord {
    // Optional although the column is the primary key, so a record can exist before it has a row.
    std::optional<std::int64_t> id;
    Bytes bookmarkData;
    std::string displayPath;
    std::optional<Date> lastScanAt;
    bool isStale = false;

    bool operator==(const MediaFolderRecord&) const = default;
};

struct MediaItemRecord {
    std::optional<std::int64_t> id;
    // AUTOINCREMENT ids start at 1, so the default 0 names no folder. It has to be set before the
    // row is stored, or the foreign key refuses it.
    std::int64_t folderId = 0;
    std::string relativePath;
    std::int64_t fileSize = 0;
    Date modifiedAt{};
    std::optional<double> duration;
    std::optional<std::string> videoCodec;
    std::optional<std::string> audioCodec;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<std::string> container;
    std::string title;
    std::optional<std::string> showTitle;
    std::optional<std::int64_t> seasonNumber;
    std::optional<std::int64_t> episodeNumber;
    std::optional<std::int64_t> year;
    std::string probeStatus = "pending";
    std::optional<std::string> artworkPath;
    std::int64_t proberVersion = 0;
    std::int64_t artworkVersion = 0;
    // When a scan first failed to find the file; absent while it is there.
    std::optional<Date> missingSince;
    // The file's device and inode as last seen (their bits as signed numbers).
    std::optional<std::int64_t> fileDevice;
    // An inode number is unique only within its device, so the two values identify a file only
    // together.
    std::optional<std::int64_t> fileInode;

    // An episode has a series (an empty title counts), a season and an episode number.
    bool isEpisode() const { return showTitle && seasonNumber && episodeNumber; }

    // Compares id as well, so a stored row differs from the same content without an id.
    bool operator==(const MediaItemRecord&) const = default;
};

struct StationRecord {
    std::optional<std::int64_t> id;
    // Text, and unique in the table: a second station with the same number is refused.
    std::string guideNumber;
    std::string name;
    std::optional<std::string> logoPath;
    std::string orderingMode = "ordered";
    std::int64_t shuffleSeed = 0;
    Date anchorDate{};
    bool padToHalfHour = false;
    bool alwaysTranscode = false;
    bool isEnabled = true;
    bool isSmart = false;
    std::optional<std::string> rulesJSON;
    std::optional<std::string> excludedJSON;

    // The items excluded from a smart station, kept as a sorted JSON array of ids in
    // `excludedJSON`; unreadable JSON reads as the empty set, the empty set is stored as NULL.
    std::set<std::int64_t> excludedItemIDs() const;
    // Changes only this struct; the row keeps its old value until the record is stored.
    void setExcludedItemIDs(const std::set<std::int64_t>& ids);

    // Compares excludedJSON as text, so [1,2] and [1, 2] differ although they name the same ids.
    bool operator==(const StationRecord&) const = default;
};

// Places one item in one station. The table does not require the pair to be unique, so an item may
// stand in a station more than once.
struct StationItemRecord {
    std::optional<std::int64_t> id;
    std::int64_t stationId = 0;
    std::int64_t mediaItemId = 0;
    std::int64_t sortOrder = 0;

    bool operator==(const StationItemRecord&) const = default;
};

// Has no id: the key is the primary key, so a key has at most one value.
struct SettingRecord {
    std::string key;
    std::string value;

    bool operator==(const SettingRecord&) const = default;
};

// The compiler checks the member pointers but not the column names, so a misspelt name shows only
// when SQL runs against the table.
template <>
struct RecordTraits<MediaFolderRecord> {
    static constexpr const char* table = "mediaFolder";
    static constexpr auto fields = std::make_tuple(
        field("id", &MediaFolderRecord::id), field("bookmarkData", &MediaFolderRecord::bookmarkData),
        field("displayPath", &MediaFolderRecord::displayPath),
        field("lastScanAt", &MediaFolderRecord::lastScanAt), field("isStale", &MediaFolderRecord::isStale));
};

// The table also has the columns actors and genres from the second migration. They have no member
// here, so this record does not carry them.
template <>
struct RecordTraits<MediaItemRecord> {
    using R = MediaItemRecord;
    static constexpr const char* table = "mediaItem";
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("folderId", &R::folderId), field("relativePath", &R::relativePath),
        field("fileSize", &R::fileSize), field("modifiedAt", &R::modifiedAt), field("duration", &R::duration),
        field("videoCodec", &R::videoCodec), field("audioCodec", &R::audioCodec), field("width", &R::width),
        field("height", &R::height), field("container", &R::container), field("title", &R::title),
        field("showTitle", &R::showTitle), field("seasonNumber", &R::seasonNumber),
        field("episodeNumber", &R::episodeNumber), field("year", &R::year),
        field("probeStatus", &R::probeStatus), field("artworkPath", &R::artworkPath),
        field("proberVersion", &R::proberVersion), field("artworkVersion", &R::artworkVersion),
        field("missingSince", &R::missingSince), field("fileDevice", &R::fileDevice),
        field("fileInode", &R::fileInode));
};

// Maps excludedJSON as raw text; the set of ids is parsed anew at each call of excludedItemIDs.
template <>
struct RecordTraits<StationRecord> {
    using R = StationRecord;
    static constexpr const char* table = "station";
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("guideNumber", &R::guideNumber), field("name", &R::name),
        field("logoPath", &R::logoPath), field("orderingMode", &R::orderingMode),
        field("shuffleSeed", &R::shuffleSeed), field("anchorDate", &R::anchorDate),
        field("padToHalfHour", &R::padToHalfHour), field("alwaysTranscode", &R::alwaysTranscode),
        field("isEnabled", &R::isEnabled), field("isSmart", &R::isSmart), field("rulesJSON", &R::rulesJSON),
        field("excludedJSON", &R::excludedJSON));
};

template <>
struct RecordTraits<StationItemRecord> {
    using R = StationItemRecord;
    static constexpr const char* table = "stationItem";
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("stationId", &R::stationId),
                        field("mediaItemId", &R::mediaItemId), field("sortOrder", &R::sortOrder));
};

template <>
struct RecordTraits<SettingRecord> {
    static constexpr const char* table = "setting";
    static constexpr auto fields =
        std::make_tuple(field("key", &SettingRecord::key), field("value", &SettingRecord::value));
};

} // namespace ondaro
