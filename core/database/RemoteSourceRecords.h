/*
 * Maps rows of two tables, remote sources and the channels that carry a source id, onto plain
 * structs. The RecordTraits specialisations pair each column name with a member, and the templates
 * of Record.h build their SELECT, INSERT and UPDATE texts from those tuples. A new column
 * therefore needs a member, a tuple entry and a matching column in the table.
 */
#pragma once

#include "core/database/Record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace ondaro {

enum class RemoteSourceKind { m3u, hdhr };
std::string_view rawValue(RemoteSourceKind kind);
std::optional<RemoteSourceKind> remoteSourceKindFromRaw(std::string_view raw);

// An outside source: an M3U playlist (with an optional guide) or a real HDHomeRun tuner. A
// `kind` text that names no case is kept as stored and treated as a playlist source.
struct RemoteSourceRecord {
    // Empty until insertRecord has written the row and copied back the id the database assigned.
    std::optional<std::int64_t> id;
    std::string name;
    std::string m3uURL;
    std::optional<std::string> guideURL;
    bool isEnabled = true;
    std::optional<Date> lastRefreshAt;
    std::optional<std::string> lastStatus;
    std::optional<std::int64_t> numberBase;
    std::string kind = "m3u";
    std::optional<std::string> deviceID;
    std::optional<std::string> deviceModel;
    std::optional<std::string> firmware;
    std::optional<std::int64_t> tunerCount;
    std::optional<std::int64_t> tunersInUse;

    bool isHDHomeRun() const { return kind == "hdhr"; }

    // Compares member by member, id included, so a record copied before its first insert differs
    // from the same record afterwards.
    bool operator==(const RemoteSourceRecord&) const = default;
};

struct RemoteChannelRecord {
    std::optional<std::int64_t> id;
    std::int64_t sourceId = 0;
    std::string guideNumber;
    std::optional<std::string> tvgId;
    std::string name;
    std::optional<std::string> logoURL;
    std::string streamURL;
    std::optional<std::string> groupTitle;
    std::int64_t sortOrder = 0;
    bool isEnabled = true;
    bool numberIsManual = false;

    bool operator==(const RemoteChannelRecord&) const = default;
};

template <>
struct RecordTraits<RemoteSourceRecord> {
    using R = RemoteSourceRecord;
    static constexpr const char* table = "remoteSource";
    // The id must stay first: Record.h takes element 0 as the primary key, leaves it out of the
    // SET list and binds it last, for the WHERE. The other entries may change order freely, since
    // values are read back by column name.
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("name", &R::name), field("m3uURL", &R::m3uURL),
        field("guideURL", &R::guideURL), field("isEnabled", &R::isEnabled),
        field("lastRefreshAt", &R::lastRefreshAt), field("lastStatus", &R::lastStatus),
        field("numberBase", &R::numberBase), field("kind", &R::kind), field("deviceID", &R::deviceID),
        field("deviceModel", &R::deviceModel), field("firmware", &R::firmware),
        field("tunerCount", &R::tunerCount), field("tunersInUse", &R::tunersInUse));
};

template <>
struct RecordTraits<RemoteChannelRecord> {
    using R = RemoteChannelRecord;
    static constexpr const char* table = "remoteChannel";
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("sourceId", &R::sourceId), field("guideNumber", &R::guideNumber),
        field("tvgId", &R::tvgId), field("name", &R::name), field("logoURL", &R::logoURL),
        field("streamURL", &R::streamURL), field("groupTitle", &R::groupTitle),
        field("sortOrder", &R::sortOrder), field("isEnabled", &R::isEnabled),
        field("numberIsManual", &R::numberIsManual));
};

} // namespace ondaro
