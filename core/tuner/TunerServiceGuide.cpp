// The published guide and playlist of the tuner service.

#include "core/common/CurrentException.h"
#include "core/common/Log.h"
#include "core/database/TaskQueue.h"
#include "core/stations/GuideNumber.h"
#include "core/stations/M3UGenerator.h"
#include "core/stations/XMLTVGenerator.h"
#include "core/tuner/TunerService.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <utility>

namespace ondaro {

namespace {

// Builds the tuner's XMLTV guide and M3U playlist from the enabled stations and the outside
// channels. readGuideParts gathers settings, stations and timelines, prepareOutsideGuide picks the
// outside listings, and writeGuideParts turns the two into text through a sink. guideSnapshot runs
// that on a background queue, once to measure and once to write, and shares the result through
// GuideCache while the cache key still matches the service's state. Hours of an outside channel
// without listings are filled with placeholders cut at whole hours. spliceOutsideGuides adds the
// same outside part to a document that is already in memory.
constexpr double secondsPerHour = 3600;
// Whole hours are counted from 2001-01-01 00:00:00 UTC, itself a whole UTC hour.
constexpr double referenceEpoch = 978'307'200;

bool isFinite(Date date) {
    return std::isfinite(date.time_since_epoch().count());
}

// The next whole UTC hour strictly after `date`.
Date nextWholeHour(Date date) {
    const double sinceReference = unixSeconds(date) - referenceEpoch;
    // Floor plus one, not a ceiling, so that a date exactly on the hour moves on and the loop in
    // appendGapPlaceholders makes progress. 7200 s after the reference gives 10800, and so does
    // 7250 s. Before the reference it still rounds up: -100 s gives floor(-0.03) + 1 = 0.
    const double hour = (std::floor(sinceReference / secondsPerHour) + 1) * secondsPerHour;
    return dateFromUnixSeconds(referenceEpoch + hour);
}

// Appends placeholders from `from` to `to`, each ending at the next whole hour or at `to`.
void appendGapPlaceholders(Date from, Date to, const TunerService::PlaceholderChannel& channel,
                           std::string& out, std::size_t& budget) {
    // An infinite bound would give a stop that does not advance, and the loop would spend the
    // whole budget on useless entries.
    if (!isFinite(from) || !isFinite(to)) {
        return;
    }
    // An empty or reversed gap writes nothing, which lets gapPlaceholders call this without
    // checking whether there is a gap. The budget is taken by reference, so it is shared by the
    // gaps of one channel and not renewed for the next gap.
    while (from < to && budget > 0) {
        // A gap from 10:20 to 12:10 becomes 10:20-11:00, 11:00-12:00 and 12:00-12:10.
        const Date stop = std::min(nextWholeHour(from), to);
        XMLTVGenerator::appendPlaceholderProgramme(out, channel.id, channel.title, channel.category, from,
                                                   stop);
        --budget;
        from = stop;
    }
}

void insertBefore(std::string& document, std::string_view marker, const std::string& text) {
    const auto at = document.find(marker);
    // When the marker is missing the text goes to the end of the document instead of being
    // dropped.
    document.insert(at == std::string::npos ? document.size() : at, text);
}

} // namespace

// The outside half of one guide: what to publish, read once, written in two parts.
class TunerService::OutsideGuide {
public:
    struct SourceData {
        std::int64_t id = 0;
        // May be null when the source has no parsed guide. The source is then kept in the list but
        // offers no listings, and its channels get placeholders.
        std::shared_ptr<const RemoteGuideSplicer::Parsed> parsed;
        // Outside-guide channel id to the guide number of the source's own channel. That number
        // can differ from the one in `chosen` when the channel was merged into an entry published
        // under another number.
        std::map<std::string, std::string> idMap;
        // Outside-guide channel id → the published guide number its programmes are listed under.
        std::map<std::string, std::string> chosen;
    };

    GuideWindow window;
    bool strict = false;
    std::string base;
    std::vector<SourceData> perSource;
    std::vector<PublishedLineup::Entry> published;

    // A programme is published when its times make sense and it touches the window.
    bool publishable(const RemoteGuideSplicer::Parsed::Entry& e) const {
        // The finite checks come before the arithmetic, because comparisons with NaN or infinite
        // times would not give a usable answer. The window test treats both ends as exclusive: a
        // programme that stops exactly at the window's start, or starts exactly at its end, is
        // out.
        return e.usableMarkup() && isFinite(e.start) && isFinite(e.stop) && e.stop > e.start &&
               e.stop - e.start <= Seconds(maxOutsideProgrammeSeconds) && e.stop > window.start &&
               e.start < window.end;
    }

    void writeChannels(const TextSink& out) const {
        std::string line;
        for (const PublishedLineup::Entry& entry : published) {
            const GuideChannel channel{entry.channel.guideNumber, entry.channel.name, entry.channel.logoURL};
            line.clear();
            XMLTVGenerator::appendOutsideChannel(line, channel, base, strict);
            out(line);
        }
    }

    // Works in three steps: the accepted programmes of the chosen guides are written, a second
    // pass over the same entries records which hours they cover, and then the remaining hours of
    // the published channels get placeholders. Both passes must use the same `publishable` test,
    // or hours would be marked as covered by a programme that was not written.
    void writeProgrammes(const TextSink& out) const {
        std::map<std::string, std::vector<GuideWindow>> covered;
        std::map<std::string, Date> latestStop;
        std::size_t leftOut = 0;
        for (const SourceData& source : perSource) {
            // `chosen` is empty when no published entry took its listings from this source, so
            // there is nothing to write or to count as left out.
            if (source.chosen.empty() || !source.parsed) {
                continue;
            }
            RemoteGuideSplicer::writeProgrammeFragment(*source.parsed, source.chosen, strict, out,
                                                       [this](const auto& e) { return publishable(e); });
            for (const auto& e : source.parsed->entries) {
                const auto mapped = source.chosen.find(source.parsed->channelID(e));
                if (mapped == source.chosen.end()) {
                    continue;
                }
                // A programme left out leaves its hours to the placeholders.
                if (!publishable(e)) {
                    ++leftOut;
                    continue;
                }
                // Programmes that run on from the last one join it: a large guide would otherwise
                // leave a window here for each of its programmes.
                const GuideWindow span{std::max(e.start, window.start), e.stop};
                auto& spans = covered[mapped->second];
                // A span that touches or overlaps the last one widens it: 10:00-11:00 followed by
                // 11:00-12:00 leaves one span, 10:00-12:00. Others are appended as they come,
                // since gapPlaceholders sorts and merges them again. This step saves memory and is
                // not needed for a correct result.
                if (!spans.empty() && span.start <= spans.back().end && span.end >= spans.back().start) {
                    spans.back() = {std::min(spans.back().start, span.start),
                                    std::max(spans.back().end, span.end)};
                } else {
                    spans.push_back(span);
                }
                // try_emplace stores the first stop seen for a number. For later programmes it
                // leaves the stored value alone, and the comparison below raises it when needed.
                auto [latest, inserted] = latestStop.try_emplace(mapped->second, e.stop);
                if (!inserted && e.stop > latest->second) {
                    latest->second = e.stop;
                }
            }
        }
        if (leftOut > 0) {
            logger(logCategory::http)
                ->info("Left {} outside programmes out of the guide: malformed or nested too deep, with a "
                       "stop not after their start, longer than 7 days or outside the guide window",
                       leftOut);
        }

        for (const PublishedLineup::Entry& entry : published) {
            const std::string& guideNumber = entry.channel.guideNumber;
            Date gapEnd = window.end;
            if (const auto latest = latestStop.find(guideNumber); latest != latestStop.end()) {
                // With a window ending at 20:00 and a last programme ending at 20:45, the range
                // handed to gapPlaceholders ends at 20:45, level with the end of the listings, and
                // no placeholder follows them.
                gapEnd = std::max(gapEnd, latest->second);
            }
            const auto intervals = covered.find(guideNumber);
            // Runs for the published entries, not for the covered ones, so a channel without a
            // single listing still gets placeholders from the window's start.
            out(gapPlaceholders({guideNumber, entry.channel.name, entry.channel.groupTitle},
                                intervals == covered.end() ? std::vector<GuideWindow>{} : intervals->second,
                                {window.start, gapEnd}));
        }
    }
};

// Turns one slot of a station's timeline into a guide listing. A slot without a media item is an
// intermission, and one whose item is not in `metadata` falls back to the station's name. Both are
// marked as flex and return early, so the item's fields are read only when a record was found.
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
    // The show title is dereferenced without a check, so isEpisode() has to imply that it is set.
    // The item's own title becomes the subtitle here, whereas for other items it is the main
    // title.
    if (item.isEpisode()) {
        listing.title = *item.showTitle;
        listing.subtitle = item.title;
        listing.category = "Series";
    } else {
        listing.title = item.title;
        // An item that is neither an episode nor has a year keeps the listing's default category.
        if (item.year) {
            listing.category = "Movie";
        }
    }
    listing.seasonNumber = item.seasonNumber;
    listing.episodeNumber = item.episodeNumber;
    listing.year = item.year;
    // The URL is built from the item's id, not from its artwork path, which only decides whether
    // there is an icon at all. Item 42 gets the base followed by /art/42.
    if (artworkBaseURL && item.artworkPath && !item.artworkPath->empty()) {
        listing.iconURL = *artworkBaseURL + "/art/" + std::to_string(*mediaItemID);
    }
    listing.runtimeSeconds = item.duration;
    listing.width = item.width;
    listing.height = item.height;
    listing.audioCodec = item.audioCodec;
    return listing;
}

// Everything a guide is written from, gathered before the first byte goes out. writeGuideParts
// takes it as const, so the same parts can be written twice: guideSnapshot relies on this to
// measure a document and then write it.
struct TunerService::GuideParts {
    // A station's programmes are listed from its timeline as they are written, never kept: a
    // station of clips lasting seconds has hundreds of thousands over the window.
    struct Station {
        StationRecord record;
        StationSchedule timeline;
        std::map<std::int64_t, MediaItemRecord> metadata;
    };
    AppSettings settings;
    std::string base;
    GuideWindow window;
    std::vector<GuideChannel> channels;
    std::vector<Station> stations;
    std::unique_ptr<OutsideGuide> outside;
    // False when outside channels were left out because they could not be read.
    bool complete = true;
};

// The window runs from one hour before `now` to the configured number of hours after it, so at
// 12:00 with 24 hours it is 11:00 to 12:00 the next day. The starting hour keeps programmes
// already under way in the guide.
TunerService::GuideParts TunerService::readGuideParts(Date now) const {
    GuideParts parts;
    parts.settings = settingsProvider_();
    parts.base = baseURL();
    parts.window =
        GuideWindow{now - Seconds(secondsPerHour),
                    now + Seconds(static_cast<double>(parts.settings.xmltvWindowHours) * secondsPerHour)};
    std::vector<std::string> stationNumbers;
    // One snapshot for every station, its timeline and its items.
    dbQueue_->read([&](Connection& db) {
        for (StationRecord& station : fetchEnabledStations(db)) {
            // Done before the checks below: a station without a timeline is still listed as a
            // channel, and its number still reaches prepareOutsideGuide among the numbers already
            // in use.
            parts.channels.push_back(
                {station.guideNumber, station.name, stationLogoURL(db, station, parts.base)});
            stationNumbers.push_back(station.guideNumber);
            if (!station.id) {
                continue;
            }
            auto timeline = scheduleIn(db, *station.id, station);
            if (!timeline) {
                continue;
            }
            auto metadata = metadataIn(db, *station.id);
            // The record is moved from here, so its id, number and name must be read before this
            // line.
            parts.stations.push_back({std::move(station), std::move(*timeline), std::move(metadata)});
        }
    });
    parts.outside =
        prepareOutsideGuide(parts.window, parts.settings, parts.base, stationNumbers, parts.complete);
    return parts;
}

void TunerService::writeGuideParts(const GuideParts& parts, const TextSink& out) const {
    // Written in pages, so that the document is never whole in memory: the outside channels
    // stand where the first station programme begins (after its indentation), the outside
    // programmes before the closing tag.
    std::string page;
    // Hands the page over once it has reached guidePageBytes, or at once when `always` is set. The
    // page is cleared right after the call, so a sink that needs the text later must copy it
    // before returning.
    const auto flush = [&](bool always) {
        if (always || page.size() >= guidePageBytes) {
            out(page);
            page.clear();
        }
    };
    const TextSink toPage = [&](std::string_view text) {
        page.append(text);
        flush(false);
    };
    XMLTVGenerator::appendHead(page, parts.base);
    for (const GuideChannel& channel : parts.channels) {
        XMLTVGenerator::appendChannel(page, channel, parts.base, parts.settings.strictXMLTV);
        flush(false);
    }
    const OutsideGuide* outside = parts.outside.get();
    constexpr std::string_view programmeIndent = "  ";
    const std::optional<std::string> artworkBase = parts.base;
    bool first = true;
    for (const GuideParts::Station& station : parts.stations) {
        station.timeline.forEachEntry(
            parts.window.start, parts.window.end, [&](const SchedulePosition& position) {
                const GuideProgramme listing =
                    programme(position, station.record, station.metadata, artworkBase);
                // `first` is cleared by the first programme even when there is no outside guide,
                // so the outside channels can be written here at most once.
                if (std::exchange(first, false) && outside) {
                    page.append(programmeIndent);
                    outside->writeChannels(toPage);
                    // Taken after writeChannels, which may flush and clear the page; an earlier
                    // position could lie beyond its end. The indentation was already written ahead
                    // of the channels, so the one that appendProgramme puts at this position is
                    // removed again.
                    const std::size_t at = page.size();
                    XMLTVGenerator::appendProgramme(page, listing);
                    page.erase(at, programmeIndent.size());
                } else {
                    XMLTVGenerator::appendProgramme(page, listing);
                }
                flush(false);
                return true;
            });
    }
    // No station had a programme in the window, so the loop above did not write the outside
    // channels. They still have to come before the outside programmes.
    if (first && outside) {
        outside->writeChannels(toPage);
    }
    if (outside) {
        outside->writeProgrammes(toPage);
    }
    page.append(XMLTVGenerator::documentTail);
    // Sends the last page, which is usually shorter than the flush threshold.
    flush(true);
}

void TunerService::writeXMLTV(Date now, const TextSink& out) const {
    writeGuideParts(readGuideParts(now), out);
}

// Holds one guide build and the key of the state it was made for. `lock` guards the key, the
// snapshot and the directory. `stopping` is atomic because running builds read it without the
// lock.
struct TunerService::GuideCache {
    struct Key {
        std::string changeStamp;
        AppSettings settings;
        std::string base;
        std::uint64_t outsideGuides = 0;
        // Whole hours since the epoch. The guide's window moves with the time, so a snapshot made
        // at 10:59 no longer matches at 11:01 even if nothing else has changed.
        double hour = 0;

        bool operator==(const Key&) const = default;
    };
    // What the build for `now` is made from, as it stands.
    static Key keyOf(const TunerService& service, Date now) {
        std::string changeStamp = service.dbQueue_->changeStamp();
        AppSettings settings = service.settingsProvider_();
        // Computed from the settings read just above, so that the key's base and settings belong
        // together, and before the settings are moved into the key.
        std::string base = service.baseURL(settings);
        return Key{std::move(changeStamp), std::move(settings), std::move(base),
                   service.remoteStore_ ? service.remoteStore_->guideGeneration() : 0,
                   std::floor(unixSeconds(now) / secondsPerHour)};
    }

    std::mutex lock;
    Key key;
    std::shared_ptr<GuideSnapshot> snapshot;
    std::filesystem::path directory = std::filesystem::temp_directory_path();
    std::atomic<bool> stopping{false};
    // Shared ownership, because guideBody passes it to the bodies it makes, and those may still be
    // in use when the cache is gone.
    std::shared_ptr<TaskQueue> readers = std::make_shared<TaskQueue>(1);
    // Last, so that it is joined first: a build that is running uses the rest. Two, so that a
    // build for a change need not wait for one that is still serving the state before it.
    TaskQueue builders{2};
};

void TunerService::GuideCacheDeleter::operator()(GuideCache* cache) const {
    // Set before the delete: destroying the cache waits for its running builds, and the flag makes
    // them throw at their next piece of text instead of writing the guide to its end.
    cache->stopping = true;
    delete cache;
}

std::unique_ptr<TunerService::GuideCache, TunerService::GuideCacheDeleter> TunerService::newGuideCache() {
    return std::unique_ptr<GuideCache, GuideCacheDeleter>(new GuideCache);
}

TunerService::~TunerService() {
    // Builds still running read the other members: they end before anything else goes.
    guideCache_.reset();
}

void TunerService::setGuideDirectory(std::filesystem::path directory) {
    // The directory is not part of the key, so the cached snapshot goes on being served and the
    // new directory is used from the next build on.
    std::lock_guard guard(guideCache_->lock);
    guideCache_->directory = std::move(directory);
}

// Looks up the build for the present state without starting one. Returns null when nothing is
// cached, when the key has changed, or when the build has not started to give out text, and the
// caller then has to go through guideSnapshot.
std::shared_ptr<const GuideSnapshot> TunerService::currentGuideSnapshot(Date now) const {
    GuideCache& cache = *guideCache_;
    const GuideCache::Key key = GuideCache::keyOf(*this, now);
    std::lock_guard guard(cache.lock);
    if (cache.snapshot && cache.key == key && cache.snapshot->hasStarted()) {
        return cache.snapshot;
    }
    return nullptr;
}

// Returns the snapshot shared by requests for the same state, starting its build if there is none
// or the last one failed. It does not wait for the build: the snapshot is filled on a builder
// thread while callers already hold it, and errors reach them through the snapshot.
std::shared_ptr<const GuideSnapshot> TunerService::guideSnapshot(Date now) const {
    GuideCache& cache = *guideCache_;
    // Taken before the build reads its data. If something changes the key in between, the build
    // may already contain the change, but the next request sees a different key and builds again,
    // so the cost is an extra build and not an old guide.
    GuideCache::Key key = GuideCache::keyOf(*this, now);
    std::filesystem::path directory;
    {
        std::lock_guard guard(cache.lock);
        if (cache.snapshot && cache.key == key && !cache.snapshot->failed()) {
            return cache.snapshot;
        }
        directory = cache.directory;
    }
    // The file is made outside the lock, which the network threads take to find the current build.
    std::shared_ptr<GuideSnapshot> snapshot;
    try {
        snapshot = std::make_shared<GuideSnapshot>(directory);
    } catch (const GuideSnapshot::NoRoom& error) {
        // A failure made here is returned without being stored in the cache, so the next request
        // tries to make the file again.
        return GuideSnapshot::failure(error.what(), true);
    } catch (const std::exception& error) {
        return GuideSnapshot::failure(error.what());
    }
    // The build it replaces is let go after the lock: its file may take a while to free.
    std::shared_ptr<const GuideSnapshot> replaced;
    {
        std::lock_guard guard(cache.lock);
        // A request for the same state may have started its build meanwhile: one build per state.
        if (cache.snapshot && cache.key == key && !cache.snapshot->failed()) {
            return cache.snapshot;
        }
        // Key and snapshot change under the same lock, so that currentGuideSnapshot cannot pair
        // the new key with the old build.
        cache.key = std::move(key);
        replaced = std::exchange(cache.snapshot, snapshot);
    }
    // The cache itself, not `guideCache_`: while the service goes, that pointer is already null
    // and the cache's deleter waits for this build.
    cache.builders.post([this, &cache, snapshot, now] {
        const auto stopping = [&cache] {
            if (cache.stopping) {
                throw std::runtime_error("the tuner is stopping");
            }
        };
        try {
            // Read once for both passes. Reading again between them could give a document of
            // another length than the one reserved.
            const GuideParts parts = readGuideParts(now);
            if (!parts.complete) {
                // Answered to the requests that share this build, never kept as if whole: the
                // next request reads the outside channels again. Known before a byte is readable,
                // so the network threads never send it at once.
                std::lock_guard guard(cache.lock);
                // A newer build may have replaced this one meanwhile, and that one must stay in
                // the cache.
                if (cache.snapshot == snapshot) {
                    cache.snapshot.reset();
                }
            }
            // Measured before a byte is written, so that a client is never sent the start of a
            // document the disk cannot hold to its end.
            std::uint64_t size = 0;
            writeGuideParts(parts, [&](std::string_view text) {
                stopping();
                size += text.size();
            });
            snapshot->reserve(size);
            writeGuideParts(parts, [&](std::string_view text) {
                stopping();
                snapshot->append(text);
            });
            snapshot->finish();
        } catch (const GuideSnapshot::NoRoom& noRoom) {
            snapshot->fail(noRoom.what(), true);
        } catch (...) {
            // Catches the exception thrown on stopping as well, so requests waiting on this
            // snapshot are told that it failed instead of being left with an unfinished one.
            snapshot->fail(currentExceptionText());
        }
    });
    return snapshot;
}

std::unique_ptr<HTTPBodyStream> TunerService::guideBody(std::shared_ptr<const GuideSnapshot> snapshot) const {
    return GuideSnapshot::body(std::move(snapshot), guideCache_->readers);
}

std::string TunerService::xmltv(Date now) const {
    std::string document;
    // Collects the pages into one string and bypasses the cache, so each call reads and writes the
    // guide anew and holds all of it in memory.
    writeXMLTV(now, [&document](std::string_view text) { document.append(text); });
    return document;
}

std::string TunerService::m3u() const {
    return lineupSnapshot()->m3u;
}

// Builds rows for the stations first and then for the published outside channels, and sorts them
// together. A channel numbered 5.1 is given the stream path /auto/v5.1 under the base.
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
    // Compares parsed guide numbers, because as text "10" would come before "9". The sort is
    // stable, so rows with equal numbers keep their order, with stations ahead of outside
    // channels.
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
    // The caller's choice replaces the stored one in this local copy, so the added lines follow
    // the same strictness as the document they go into.
    settings.strictXMLTV = strict;
    std::vector<std::string> stationNumbers;
    try {
        dbQueue_->read([&](Connection& db) {
            for (StationRecord& station : fetchEnabledStations(db)) {
                stationNumbers.push_back(std::move(station.guideNumber));
            }
        });
    } catch (const std::exception& error) {
        logger(logCategory::http)
            ->warn("Could not read the stations: the guide leaves the outside channels out until they "
                   "can be read ({})",
                   error.what());
        return;
    }
    bool complete = true;
    const auto outside = prepareOutsideGuide(window, settings, baseURL(), stationNumbers, complete);
    if (!outside) {
        return;
    }
    std::string channelLines;
    outside->writeChannels([&](std::string_view text) { channelLines.append(text); });
    std::string programmeText;
    outside->writeProgrammes([&](std::string_view text) { programmeText.append(text); });
    // XMLTV wants the channels ahead of the programmes, so they go before the first programme or,
    // without one, before the closing tag. The outside programmes are inserted after this step: in
    // a document without programmes both go before the closing tag, and the order of the two calls
    // keeps the channels first.
    if (document.find("<programme") != std::string::npos) {
        insertBefore(document, "<programme", channelLines);
    } else {
        insertBefore(document, "</tv>", channelLines);
    }
    insertBefore(document, "</tv>", programmeText);
}

// Reads the enabled outside sources, resolves which of their channels are published, and decides
// for each published entry which source's guide it uses. Returns null when there is no remote
// store, the sources cannot be read or nothing is published. `complete` is set to false on a
// failed read and is not set to true here, so the caller must initialise it.
std::unique_ptr<TunerService::OutsideGuide>
TunerService::prepareOutsideGuide(GuideWindow window, const AppSettings& settings, const std::string& base,
                                  std::span<const std::string> stationNumbers, bool& complete) const {
    if (!remoteStore_) {
        return nullptr;
    }
    auto guide = std::make_unique<OutsideGuide>();
    guide->window = window;
    guide->strict = settings.strictXMLTV;
    guide->base = base;
    auto& perSource = guide->perSource;

    std::vector<RemoteSourceRecord> sources;
    try {
        sources = dbQueue_->read([](Connection& db) { return fetchEnabledSources(db); });
    } catch (const std::exception& error) {
        logger(logCategory::http)
            ->warn("Could not read the outside sources: the guide leaves their channels out until they "
                   "can be read ({})",
                   error.what());
        complete = false;
        return nullptr;
    }

    std::map<std::int64_t, std::size_t> sourceIndex;
    std::vector<RemoteChannelRecord> allEnabled;
    // One line for every source that cannot be read: they usually fail together.
    std::vector<std::string> unread;
    for (const RemoteSourceRecord& source : sources) {
        if (!source.id) {
            continue;
        }
        remoteStore_->refreshGuideIfStale(*source.id, guideRefreshTTL);
        std::vector<RemoteChannelRecord> channels;
        // Caught per source, so that one whose channels cannot be read leaves the others in the
        // guide.
        try {
            channels = dbQueue_->read([&](Connection& db) { return fetchChannels(db, *source.id); });
        } catch (const std::exception& error) {
            unread.push_back(fmt::format("\"{}\" ({})", source.name, error.what()));
            continue;
        }
        std::erase_if(channels, [](const RemoteChannelRecord& c) { return !c.isEnabled; });
        if (channels.empty()) {
            continue;
        }
        OutsideGuide::SourceData data;
        data.id = *source.id;
        data.parsed = remoteStore_->parsedGuide(*source.id);
        // Needs the channels as they are, so it has to run before they are moved into `allEnabled`
        // below.
        data.idMap = RemoteGuideSplicer::channelMap(channels, data.parsed.get());
        // perSource.size() is the position the next line fills. An index is kept instead of a
        // pointer, because the vector may move its elements while it grows.
        sourceIndex.try_emplace(data.id, perSource.size());
        perSource.push_back(std::move(data));
        allEnabled.insert(allEnabled.end(), std::make_move_iterator(channels.begin()),
                          std::make_move_iterator(channels.end()));
    }
    if (!unread.empty()) {
        logger(logCategory::http)
            ->warn("Could not read the channels of outside {} {}: the guide leaves them out until they can "
                   "be read",
                   unread.size() == 1 ? "source" : "sources", fmt::join(unread, ", "));
        complete = false;
    }

    auto resolved =
        PublishedLineup::resolveOwned(std::move(allEnabled), settings.mergeDuplicateStations, stationNumbers);
    reportLeftOut(resolved.leftOut);
    guide->published = std::move(resolved.entries);
    if (guide->published.empty()) {
        return nullptr;
    }

    // Per source: the guide ids of each guide number, and the ids with listings inside the window.
    std::vector<std::multimap<std::string, std::string>> idsByNumber(perSource.size());
    std::vector<std::set<std::string>> currentIDs(perSource.size());
    for (std::size_t i = 0; i < perSource.size(); ++i) {
        const OutsideGuide::SourceData& source = perSource[i];
        if (!source.parsed) {
            continue;
        }
        // Turns the map around, from guide number to guide ids. Several ids can belong to the same
        // number, hence the multimap.
        for (const auto& [guideChannelID, guideNumber] : source.idMap) {
            idsByNumber[i].emplace(guideNumber, guideChannelID);
        }
        for (const auto& e : source.parsed->entries) {
            if (e.stop > window.start && e.start < window.end &&
                source.idMap.contains(source.parsed->channelID(e))) {
                currentIDs[i].insert(source.parsed->channelID(e));
            }
        }
    }

    // Each entry takes the guide of its first candidate with listings inside the window, else of its
    // first candidate with any mapped guide channel.
    for (const PublishedLineup::Entry& entry : guide->published) {
        OutsideGuide::SourceData* chosenSource = nullptr;
        std::vector<std::string> chosenIDs;
        for (const RemoteChannelRecord& candidate : entry.allChannels()) {
            const auto found = sourceIndex.find(candidate.sourceId);
            if (found == sourceIndex.end() || !perSource[found->second].parsed) {
                continue;
            }
            // References and pointers into perSource are valid from here on, because nothing is
            // added to it after the loop over the sources.
            OutsideGuide::SourceData& source = perSource[found->second];
            std::vector<std::string> ids;
            // Looked up by the candidate's own number, while the result is stored under the
            // entry's. If a channel numbered 7.1 was merged into entry 5.1, its ids are found
            // under 7.1 and its programmes are published as 5.1.
            const auto [first, last] = idsByNumber[found->second].equal_range(candidate.guideNumber);
            for (auto it = first; it != last; ++it) {
                ids.push_back(it->second);
            }
            if (ids.empty()) {
                continue;
            }
            const bool current = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
                return currentIDs[found->second].contains(id);
            });
            // Ends the search even when an earlier candidate was remembered. If the first
            // candidate's guide ended yesterday and the second has listings today, the second
            // replaces it.
            if (current) {
                chosenSource = &source;
                chosenIDs = std::move(ids);
                break;
            }
            // Remembers the first candidate with mapped ids as a fallback, and later ones without
            // current listings do not displace it.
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
    return guide;
}

// Sweeps a cursor through the window and fills what the covered intervals leave open. With a
// window of 10:00-14:00 and 11:00-12:30 covered, it writes 10:00-11:00, 12:30-13:00 and
// 13:00-14:00.
std::string TunerService::gapPlaceholders(const PlaceholderChannel& channel, std::vector<GuideWindow> covered,
                                          GuideWindow window) {
    // The merge below compares an interval only with the last merged one, which works only in
    // order of start.
    std::stable_sort(covered.begin(), covered.end(),
                     [](const GuideWindow& a, const GuideWindow& b) { return a.start < b.start; });
    std::vector<GuideWindow> merged;
    for (const GuideWindow& interval : covered) {
        if (!merged.empty() && interval.start <= merged.back().end) {
            // Takes the later end, because an interval may lie inside the one before it:
            // 11:00-12:00 after 10:00-13:00 must leave the end at 13:00.
            merged.back().end = std::max(merged.back().end, interval.end);
        } else {
            merged.push_back(interval);
        }
    }
    std::string out;
    // One budget for the whole channel: once it is used up, the remaining gaps stay empty, which
    // bounds the output for a very long window.
    std::size_t budget = maxPlaceholdersPerChannel;
    Date cursor = window.start;
    for (const GuideWindow& interval : merged) {
        appendGapPlaceholders(cursor, interval.start, channel, out, budget);
        // The cursor does not go backwards, so an interval that ends before the window's start
        // cannot bring placeholders from outside the window.
        cursor = std::max(cursor, interval.end);
    }
    // Fills from the last covered hour to the window's end, or the whole window when nothing is
    // covered.
    appendGapPlaceholders(cursor, window.end, channel, out, budget);
    return out;
}

} // namespace ondaro
