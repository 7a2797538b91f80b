// The published guide and playlist of the tuner service.

#include "core/stations/GuideNumber.h"
#include "core/stations/M3UGenerator.h"
#include "core/stations/XMLTVGenerator.h"
#include "core/tuner/TunerService.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace ondaro {

namespace {

constexpr double secondsPerHour = 3600;
// Whole hours are counted from 2001-01-01 00:00:00 UTC, itself a whole UTC hour.
constexpr double referenceEpoch = 978'307'200;

bool isFinite(Date date) {
    return std::isfinite(date.time_since_epoch().count());
}

// The next whole UTC hour strictly after `date`.
Date nextWholeHour(Date date) {
    const double sinceReference = unixSeconds(date) - referenceEpoch;
    const double hour = (std::floor(sinceReference / secondsPerHour) + 1) * secondsPerHour;
    return dateFromUnixSeconds(referenceEpoch + hour);
}

// Appends placeholders from `from` to `to`, each ending at the next whole hour or at `to`.
void appendGapPlaceholders(Date from, Date to, const TunerService::PlaceholderChannel& channel,
                           std::string& out, std::size_t& budget) {
    if (!isFinite(from) || !isFinite(to)) {
        return;
    }
    while (from < to && budget > 0) {
        const Date stop = std::min(nextWholeHour(from), to);
        XMLTVGenerator::appendPlaceholderProgramme(out, channel.id, channel.title, channel.category, from,
                                                   stop);
        --budget;
        from = stop;
    }
}

void insertBefore(std::string& document, std::string_view marker, const std::string& text) {
    const auto at = document.find(marker);
    document.insert(at == std::string::npos ? document.size() : at, text);
}

} // namespace

GuideProgramme TunerService::programme(const SchedulePosition& position, const StationRecord& station,
                                       const std::map<std::int64_t, MediaItemRecord>& metadata,
                                       const std::optional<std::string>& artworkBaseURL) {
    GuideProgramme listing;
    listing.channelID = station.guideNumber;
    listing.start = position.slotStart;
    listing.stop = position.slotEnd;
    const auto mediaItemID = position.entry.mediaItemID();
    if (!mediaItemID) {
        listing.title = station.name;
        listing.desc = "Channel intermission";
        listing.isFlex = true;
        return listing;
    }
    const auto found = metadata.find(*mediaItemID);
    if (found == metadata.end()) {
        listing.title = station.name;
        listing.isFlex = true;
        return listing;
    }
    const MediaItemRecord& item = found->second;
    if (item.isEpisode()) {
        listing.title = *item.showTitle;
        listing.subtitle = item.title;
        listing.category = "Series";
    } else {
        listing.title = item.title;
        if (item.year) {
            listing.category = "Movie";
        }
    }
    listing.seasonNumber = item.seasonNumber;
    listing.episodeNumber = item.episodeNumber;
    listing.year = item.year;
    if (artworkBaseURL && item.artworkPath && !item.artworkPath->empty()) {
        listing.iconURL = *artworkBaseURL + "/art/" + std::to_string(*mediaItemID);
    }
    listing.runtimeSeconds = item.duration;
    listing.width = item.width;
    listing.height = item.height;
    listing.audioCodec = item.audioCodec;
    return listing;
}

std::string TunerService::xmltv(Date now) const {
    const AppSettings settings = settingsProvider_();
    const std::string base = baseURL();
    const GuideWindow window{now - Seconds(secondsPerHour),
                             now + Seconds(static_cast<double>(settings.xmltvWindowHours) * secondsPerHour)};

    std::vector<GuideChannel> channels;
    std::vector<GuideProgramme> programmes;
    std::vector<std::string> stationNumbers;
    // One snapshot for every station, its timeline and its items.
    dbQueue_->read([&](Connection& db) {
        for (const StationRecord& station : fetchEnabledStations(db)) {
            channels.push_back({station.guideNumber, station.name, stationLogoURL(db, station, base)});
            stationNumbers.push_back(station.guideNumber);
            if (!station.id) {
                continue;
            }
            const auto timeline = scheduleIn(db, *station.id, station);
            if (!timeline) {
                continue;
            }
            const auto metadata = metadataIn(db, *station.id);
            for (const SchedulePosition& position : timeline->entries(window.start, window.end)) {
                programmes.push_back(programme(position, station, metadata, base));
            }
        }
    });

    std::string document = XMLTVGenerator::generate(channels, programmes, base, settings.strictXMLTV);
    spliceOutsideGuides(document, window, settings, base, stationNumbers);
    return document;
}

std::string TunerService::m3u() const {
    return lineupSnapshot()->m3u;
}

std::string TunerService::buildM3U(const std::string& base,
                                   const std::vector<PublishedLineup::Entry>& published) const {
    std::vector<M3UGenerator::Entry> rows;
    dbQueue_->read([&](Connection& db) {
        for (const StationRecord& station : fetchEnabledStations(db)) {
            rows.push_back({station.guideNumber, station.name, stationLogoURL(db, station, base),
                            base + "/auto/v" + station.guideNumber});
        }
    });
    for (const PublishedLineup::Entry& entry : published) {
        const RemoteChannelRecord& channel = entry.channel;
        rows.push_back(
            {channel.guideNumber, channel.name, channel.logoURL, base + "/auto/v" + channel.guideNumber});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const M3UGenerator::Entry& a, const M3UGenerator::Entry& b) {
                         return parseGuideNumber(a.guideNumber) < parseGuideNumber(b.guideNumber);
                     });
    return M3UGenerator::generate(rows, base + "/xmltv.xml");
}

void TunerService::spliceOutsideGuides(std::string& document, GuideWindow window, bool strict) const {
    if (!remoteStore_) {
        return;
    }
    AppSettings settings = settingsProvider_();
    settings.strictXMLTV = strict;
    std::vector<std::string> stationNumbers;
    try {
        dbQueue_->read([&](Connection& db) {
            for (StationRecord& station : fetchEnabledStations(db)) {
                stationNumbers.push_back(std::move(station.guideNumber));
            }
        });
    } catch (const std::exception&) {
        return;
    }
    spliceOutsideGuides(document, window, settings, baseURL(), stationNumbers);
}

void TunerService::spliceOutsideGuides(std::string& document, GuideWindow window, const AppSettings& settings,
                                       const std::string& base,
                                       std::span<const std::string> stationNumbers) const {
    if (!remoteStore_) {
        return;
    }
    const bool strict = settings.strictXMLTV;

    struct SourceData {
        std::int64_t id = 0;
        std::shared_ptr<const RemoteGuideSplicer::Parsed> parsed;
        std::map<std::string, std::string> idMap;
        // Outside-guide channel id → the published guide number its programmes are listed under.
        std::map<std::string, std::string> chosen;
    };

    std::vector<RemoteSourceRecord> sources;
    try {
        sources = dbQueue_->read([](Connection& db) { return fetchEnabledSources(db); });
    } catch (const std::exception&) {
        return;
    }

    std::vector<SourceData> perSource;
    std::map<std::int64_t, std::size_t> sourceIndex;
    std::vector<RemoteChannelRecord> allEnabled;
    for (const RemoteSourceRecord& source : sources) {
        if (!source.id) {
            continue;
        }
        remoteStore_->refreshGuideIfStale(*source.id, guideRefreshTTL);
        std::vector<RemoteChannelRecord> channels;
        try {
            channels = dbQueue_->read([&](Connection& db) { return fetchChannels(db, *source.id); });
        } catch (const std::exception&) {
            continue;
        }
        std::erase_if(channels, [](const RemoteChannelRecord& c) { return !c.isEnabled; });
        if (channels.empty()) {
            continue;
        }
        SourceData data;
        data.id = *source.id;
        data.parsed = remoteStore_->parsedGuide(*source.id);
        data.idMap = RemoteGuideSplicer::channelMap(channels, data.parsed.get());
        sourceIndex.try_emplace(data.id, perSource.size());
        perSource.push_back(std::move(data));
        allEnabled.insert(allEnabled.end(), channels.begin(), channels.end());
    }

    const auto published =
        PublishedLineup::resolve(allEnabled, settings.mergeDuplicateStations, stationNumbers);
    if (published.empty()) {
        return;
    }

    // Each entry takes the guide of its first candidate with listings inside the window, else of its
    // first candidate with any mapped guide channel.
    for (const PublishedLineup::Entry& entry : published) {
        SourceData* chosenSource = nullptr;
        std::vector<std::string> chosenIDs;
        for (const RemoteChannelRecord& candidate : entry.allChannels()) {
            const auto found = sourceIndex.find(candidate.sourceId);
            if (found == sourceIndex.end() || !perSource[found->second].parsed) {
                continue;
            }
            SourceData& source = perSource[found->second];
            std::vector<std::string> ids;
            for (const auto& [guideChannelID, guideNumber] : source.idMap) {
                if (guideNumber == candidate.guideNumber) {
                    ids.push_back(guideChannelID);
                }
            }
            if (ids.empty()) {
                continue;
            }
            const std::set<std::string> idSet(ids.begin(), ids.end());
            const bool current =
                std::any_of(source.parsed->entries.begin(), source.parsed->entries.end(), [&](const auto& e) {
                    return idSet.contains(e.channelID) && e.stop > window.start && e.start < window.end;
                });
            if (current) {
                chosenSource = &source;
                chosenIDs = std::move(ids);
                break;
            }
            if (!chosenSource) {
                chosenSource = &source;
                chosenIDs = std::move(ids);
            }
        }
        if (chosenSource) {
            for (const std::string& id : chosenIDs) {
                chosenSource->chosen.insert_or_assign(id, entry.channel.guideNumber);
            }
        }
    }

    std::string channelLines;
    for (const PublishedLineup::Entry& entry : published) {
        const GuideChannel channel{entry.channel.guideNumber, entry.channel.name, entry.channel.logoURL};
        XMLTVGenerator::appendOutsideChannel(channelLines, channel, base, strict);
    }

    std::string programmeText;
    std::map<std::string, std::vector<GuideWindow>> covered;
    std::map<std::string, Date> latestStop;
    for (const SourceData& source : perSource) {
        if (source.chosen.empty() || !source.parsed) {
            continue;
        }
        programmeText += RemoteGuideSplicer::programmeFragment(source.parsed->entries, source.chosen, strict);
        for (const auto& e : source.parsed->entries) {
            const auto mapped = source.chosen.find(e.channelID);
            // A programme left out of the fragment leaves its hours to the placeholders.
            if (mapped == source.chosen.end() || !e.wellFormed || !isFinite(e.start) || !isFinite(e.stop)) {
                continue;
            }
            const Date from = std::max(e.start, window.start);
            if (e.stop > from) {
                covered[mapped->second].push_back({from, e.stop});
                auto [latest, inserted] = latestStop.try_emplace(mapped->second, e.stop);
                if (!inserted && e.stop > latest->second) {
                    latest->second = e.stop;
                }
            }
        }
    }

    for (const PublishedLineup::Entry& entry : published) {
        const std::string& guideNumber = entry.channel.guideNumber;
        Date gapEnd = window.end;
        if (const auto latest = latestStop.find(guideNumber); latest != latestStop.end()) {
            gapEnd = std::max(gapEnd, latest->second);
        }
        const auto intervals = covered.find(guideNumber);
        programmeText +=
            gapPlaceholders({guideNumber, entry.channel.name, entry.channel.groupTitle},
                            intervals == covered.end() ? std::vector<GuideWindow>{} : intervals->second,
                            {window.start, gapEnd});
    }

    if (document.find("<programme") != std::string::npos) {
        insertBefore(document, "<programme", channelLines);
    } else {
        insertBefore(document, "</tv>", channelLines);
    }
    insertBefore(document, "</tv>", programmeText);
}

std::string TunerService::gapPlaceholders(const PlaceholderChannel& channel, std::vector<GuideWindow> covered,
                                          GuideWindow window) {
    std::stable_sort(covered.begin(), covered.end(),
                     [](const GuideWindow& a, const GuideWindow& b) { return a.start < b.start; });
    std::vector<GuideWindow> merged;
    for (const GuideWindow& interval : covered) {
        if (!merged.empty() && interval.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, interval.end);
        } else {
            merged.push_back(interval);
        }
    }
    std::string out;
    std::size_t budget = maxPlaceholdersPerChannel;
    Date cursor = window.start;
    for (const GuideWindow& interval : merged) {
        appendGapPlaceholders(cursor, interval.start, channel, out, budget);
        cursor = std::max(cursor, interval.end);
    }
    appendGapPlaceholders(cursor, window.end, channel, out, budget);
    return out;
}

} // namespace ondaro
