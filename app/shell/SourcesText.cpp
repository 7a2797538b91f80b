/*
 * Words the Sources screen: ages, counts, captions, status lines and removal questions, worked out
 * from records and a given time without changing them. The status lines follow one pattern: a
 * failure takes the whole line, otherwise the known facts are collected in a list and joined()
 * puts the separators between them. isFailedStatus() and isScanning() hold the tests that both
 * these functions and the presenter use, so rows and summary agree. Apart from the default locale
 * used for grouping digits, results depend on the arguments alone.
 */
#include "app/shell/SourcesText.h"

#include "app/viewkit/TextFormats.h"

#include <fmt/format.h>

#include <QLocale>
#include <QString>
#include <QUrl>
#include <cmath>

namespace ondaro::sourcestext {

namespace {

// Goes through QString because the text is UTF-8: upper-casing byte by byte would miss or damage
// letters such as "é".
std::string upper(std::string text) {
    return QString::fromStdString(text).toUpper().toStdString();
}

// What a status line says first: the channels shown on the sheet that the lineup leaves out.
std::vector<std::string> leftOutParts(std::int64_t leftOut) {
    // An empty list rather than an empty string, so that callers can go on adding parts and no
    // stray separator appears.
    if (leftOut < 1) {
        return {};
    }
    return {fmt::format("{} NOT IN LINEUP — {} TAKEN", leftOut, leftOut == 1 ? "NUMBER" : "NUMBERS")};
}

std::string joined(const std::vector<std::string>& parts) {
    std::string line;
    for (const auto& part : parts) {
        // The separator goes before a part once the line has text, so none leads or trails: "A",
        // "B" gives "A · B".
        line += (line.empty() ? "" : " · ") + part;
    }
    return line;
}

// The host and port of an address as written in it (QUrl lower-cases host names; a tuner's host
// is shown as it was stored). None when the text is not a URL with a host.
struct Authority {
    std::string host;
    std::optional<std::string> port;
};
std::optional<Authority> authorityOf(const std::string& address) {
    // QUrl only judges whether the address is valid and has a host; the pieces are then cut from
    // the original text to keep its letter case.
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return std::nullopt;
    }
    // QUrl also accepts an address that starts with "//" and has no scheme; such a text gives no
    // authority here.
    const auto start = address.find("://");
    if (start == std::string::npos) {
        return std::nullopt;
    }
    std::string authority = address.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Drops a user name and password, which would otherwise be shown on the status line. The last
    // "@" is the one that ends them.
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        authority = authority.substr(at + 1);
    }
    Authority found;
    std::string rest;
    // An IPv6 host contains colons itself, so it is cut at the closing bracket, which stays part
    // of the host: "[::1]:8080" gives "[::1]" and "8080".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        found.host = authority.substr(0, close + 1);
        rest = close == std::string::npos ? "" : authority.substr(close + 1);
    } else {
        const auto colon = authority.find(':');
        found.host = authority.substr(0, colon);
        rest = colon == std::string::npos ? "" : authority.substr(colon);
    }
    // A colon with nothing after it counts as no port.
    if (rest.size() > 1 && rest.front() == ':') {
        found.port = rest.substr(1);
    }
    return found;
}

// Reads the date without checking it, so callers must test that it is set first.
std::string refreshed(const std::optional<Date>& at, Date now) {
    return "REFRESHED " + upper(formatAge(*at, now)) + " AGO";
}

std::string lastComponent(const std::string& path) {
    std::string trimmed = path;
    // Trailing slashes go first, or "/media/tv/" would yield an empty name instead of "tv".
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Picks the whole phrase and not just a plural "s", since the verb changes too: "1 item leaves",
// "2 items leave".
std::string counted(std::int64_t count, const char* one, const char* many) {
    return groupedNumber(count) + " " + (count == 1 ? one : many);
}

} // namespace

std::string formatAge(Date date, Date now) {
    // The bound of 9.2e18 lies just under the largest 64-bit integer, because converting a double
    // beyond that range is undefined behaviour.
    const double seconds = (now - date).count();
    // Truncated toward zero; a date too far off for a whole number reads as the largest one.
    const auto elapsed = std::isfinite(seconds) && std::abs(seconds) < 9.2e18
                             ? static_cast<std::int64_t>(seconds)
                             : (seconds < 0 ? INT64_MIN : INT64_MAX);
    // Negative ages end here as well. The steps cut off the remainder: 59 is "59s", 60 and 119 are
    // "1m", 3600 is "1h", 86399 is "23h" and 86400 is "1d".
    if (elapsed <= 59) {
        return fmt::format("{}s", elapsed);
    }
    if (elapsed <= 3599) {
        return fmt::format("{}m", elapsed / 60);
    }
    if (elapsed < 86400) {
        return fmt::format("{}h", elapsed / 3600);
    }
    return fmt::format("{}d", elapsed / 86400);
}

// True implies that a status is present; attentionText() and the two status line functions rely on
// this when they read it without a check.
bool isFailedStatus(const std::optional<std::string>& lastStatus) {
    return lastStatus && lastStatus->starts_with("Failed");
}

std::string groupedNumber(std::int64_t value) {
    // The locale is taken anew on each call, so a changed default applies from the next text on.
    return QLocale().toString(static_cast<qlonglong>(value)).toStdString();
}

std::string headerSubtitle(std::size_t folders, std::size_t tuners, std::size_t external) {
    std::vector<std::string> parts{
        viewkit::countText(static_cast<std::int64_t>(folders), "FOLDER", "FOLDERS")};
    if (tuners > 0) {
        parts.push_back(fmt::format("{} HDHOMERUN", tuners));
    }
    if (external > 0) {
        parts.push_back(fmt::format("{} EXTERNAL", external));
    }
    return joined(parts);
}

std::string watchStatusText(std::size_t folders, bool watching) {
    // Tested before `watching`: without folders there is nothing to watch, whatever the setting
    // says.
    if (folders == 0) {
        return "ADD A MEDIA FOLDER TO BEGIN";
    }
    if (watching) {
        return "WATCHING " + viewkit::countText(static_cast<std::int64_t>(folders), "FOLDER", "FOLDERS") +
               " FOR CHANGES";
    }
    return "FOLDER WATCHING OFF — ENABLE IN SETTINGS";
}

WatchingText watchingText(std::size_t folders, bool watching) {
    // The status may still ask for a folder while the value reads "On", as with no folders and
    // watching enabled.
    if (watching) {
        return {watchStatusText(folders, true), "On", "new files index automatically"};
    }
    return {watchStatusText(folders, false), "Off", "enable in Settings"};
}

std::optional<std::string> attentionText(const std::vector<MediaFolderRecord>& folders,
                                         const std::vector<RemoteSourceRecord>& sources) {
    // Returns the first match in list order, so one line is shown even if several things are
    // wrong; sources are looked at only when no folder is stale.
    for (const auto& folder : folders) {
        if (folder.isStale) {
            return upper(lastComponent(folder.displayPath)) + " · FOLDER ACCESS LOST";
        }
    }
    for (const auto& source : sources) {
        if (isFailedStatus(source.lastStatus)) {
            return upper(source.name) + " · " + upper(*source.lastStatus);
        }
    }
    return std::nullopt;
}

std::string itemsCaption(std::size_t folders) {
    return "across " + viewkit::countText(static_cast<std::int64_t>(folders), "folder", "folders");
}

std::string folderCountLabel(std::int64_t items, bool stale) {
    // The stale test matters for one item: its count is drawn as a dash, which takes the plural.
    return items == 1 && !stale ? "ITEM" : "ITEMS";
}

std::string channelsCaption(std::int64_t failedSources) {
    return failedSources == 0 ? "all sources healthy"
                              : viewkit::countText(failedSources, "source", "sources") + " failing";
}

std::string lastScanCaption(std::int64_t activeScans) {
    return activeScans < 1 ? "ago" : fmt::format("ago · {} running now", activeScans);
}

std::string tunerCellCaption(const RemoteSourceRecord& tuner) {
    if (!tuner.tunersInUse) {
        return "live count unavailable";
    }
    // Held at zero, because the live count can exceed a tuner count that is missing or out of
    // date: 4 tuners with 1 in use leave 3, an unknown count with 1 in use leaves 0.
    const std::int64_t free = std::max<std::int64_t>(0, tuner.tunerCount.value_or(0) - *tuner.tunersInUse);
    return fmt::format("{} free right now", free);
}

std::string tunerStatusLine(const RemoteSourceRecord& tuner, Date now, std::int64_t leftOut) {
    // A failed refresh replaces the line altogether, so the channels left out are not mentioned
    // either.
    if (isFailedStatus(tuner.lastStatus)) {
        return upper(*tuner.lastStatus);
    }
    std::vector<std::string> parts = leftOutParts(leftOut);
    if (tuner.deviceModel) {
        parts.push_back(upper(*tuner.deviceModel));
    }
    if (tuner.deviceID) {
        parts.push_back(upper(*tuner.deviceID));
    }
    if (const auto authority = authorityOf(tuner.m3uURL)) {
        // Only the host, in its stored case and without the port, unlike the outside source's
        // line.
        parts.push_back(authority->host);
    }
    if (tuner.firmware) {
        parts.push_back("FW " + *tuner.firmware);
    }
    if (tuner.lastRefreshAt) {
        parts.push_back(refreshed(tuner.lastRefreshAt, now));
    }
    return joined(parts);
}

std::string outsideStatusLine(const RemoteSourceRecord& source, Date now, std::int64_t leftOut) {
    if (isFailedStatus(source.lastStatus)) {
        return upper(*source.lastStatus);
    }
    std::vector<std::string> parts = leftOutParts(leftOut);
    if (const auto authority = authorityOf(source.m3uURL)) {
        // The port is added only when the address names one: "Box:5004" gives "BOX:5004", "Box"
        // gives "BOX".
        parts.push_back(upper(authority->host + (authority->port ? ":" + *authority->port : "")));
    }
    if (source.numberBase) {
        parts.push_back(fmt::format("NUMBERING FROM {}", *source.numberBase));
    }
    if (source.lastRefreshAt) {
        parts.push_back(refreshed(source.lastRefreshAt, now));
    }
    return joined(parts);
}

std::string tunerUseText(std::int64_t tunerCount, std::optional<std::int64_t> inUse) {
    if (!inUse) {
        return viewkit::countText(tunerCount, "TUNER", "TUNERS");
    }
    return fmt::format("{} OF {} IN USE", *inUse, tunerCount);
}

// No stage at all counts as not scanning, as does any kind other than these two.
bool isScanning(const std::optional<ScanProgress::Stage>& stage) {
    using Kind = ScanProgress::Stage::Kind;
    return stage && (stage->kind == Kind::enumerating || stage->kind == Kind::probing);
}

std::string folderScanSummary(const MediaFolderRecord& folder, std::int64_t stationCount, Date now) {
    std::vector<std::string> parts;
    parts.push_back(folder.lastScanAt ? "SCANNED " + upper(formatAge(*folder.lastScanAt, now)) + " AGO"
                                      : "NOT SCANNED YET");
    // A folder without an id gets no station text, whatever count is passed.
    if (folder.id && stationCount > 0) {
        parts.push_back(fmt::format("FEEDS {} STATION{}", stationCount, stationCount == 1 ? "" : "S"));
    }
    return joined(parts);
}

FolderLine folderStatusLine(const MediaFolderRecord& folder, const std::optional<ScanProgress::Stage>& stage,
                            std::int64_t stationCount, Date now) {
    using Kind = ScanProgress::Stage::Kind;
    // The order sets the priority: lost access hides any scan stage, and a failure or running scan
    // hides the summary. No stage, or one of another kind, falls through to the time of the last
    // scan.
    if (folder.isStale) {
        return {"FOLDER ACCESS LOST — RE-ADD TO RESTORE", true};
    }
    if (stage && stage->kind == Kind::failed) {
        return {"SCAN FAILED — " + upper(stage->message), true};
    }
    if (stage && stage->kind == Kind::probing) {
        return {"PROBING " + groupedNumber(stage->done) + " OF " + groupedNumber(stage->total), false};
    }
    if (stage && stage->kind == Kind::enumerating) {
        return {"SCANNING…", false};
    }
    return {folderScanSummary(folder, stationCount, now), false};
}

std::string listeningText(bool scanning, std::size_t answered) {
    if (scanning) {
        // The number that answered so far is left out until listening ends.
        return "LISTENING ON UDP 65001…";
    }
    return fmt::format("LISTENING ON UDP 65001 · {} DEVICE{} ANSWERED", answered, answered == 1 ? "" : "S");
}

Confirmation folderRemoval(const MediaFolderRecord& folder, std::int64_t items, std::int64_t stations) {
    Confirmation asked;
    asked.title = "Remove “" + lastComponent(folder.displayPath) + "”?";
    asked.message = "The folder's " + counted(items, "item leaves", "items leave") + " the library";
    // The station clause appears only when some station is affected. With 12 items and 2 stations
    // the message reads "The folder's 12 items leave the library, and 2 stations lose them. The
    // files themselves stay on disk."
    if (stations > 0) {
        asked.message += ", and " + counted(stations, "station loses", "stations lose") + " them";
    }
    asked.message += ". The files themselves stay on disk.";
    asked.action = "Remove Folder";
    return asked;
}

Confirmation sourceRemoval(const RemoteSourceRecord& source, std::optional<std::int64_t> channels) {
    Confirmation asked;
    asked.title = "Remove “" + source.name + "”?";
    // An unknown count gives "Its channels leave", while a known zero is spelled out as "Its 0
    // channels leave".
    asked.message = (channels ? "Its " + counted(*channels, "channel leaves", "channels leave")
                              : std::string("Its channels leave")) +
                    " the lineup, with their hand-set numbers and hidden choices.";
    asked.action = source.isHDHomeRun() ? "Remove Tuner" : "Remove Source";
    return asked;
}

} // namespace ondaro::sourcestext
