/*
 * Refreshes an outside source: loads its channels from an M3U playlist or an HDHomeRun tuner,
 * filters them, merges them into the database and then downloads the XMLTV guide to the disk.
 * refresh() runs the whole path and refreshGuide() the guide part alone, both only once an
 * Operation admits them. The outcome is stored as a status text whose prefix is read back later,
 * so that a guide problem can replace an OK status and be lifted again. The saved statuses and the
 * guide retry times are shared under `workLock_`.
 */
#include "core/common/CurrentException.h"
#include "core/database/Record.h"
#include "core/database/SettingsStore.h"
#include "core/sources/RemoteSourceStore.h"
#include "core/sources/RemoteSourceStoreInternal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

namespace ondaro {

namespace {

// Some of these prefixes are compared with statuses already in the database, so a changed wording
// would leave older stored statuses unrecognised.
constexpr std::string_view failedPrefix = "Failed";
constexpr std::string_view okPrefix = "OK — ";
constexpr std::string_view notXMLTVStatus = "Channels OK — guide URL did not return XMLTV";
constexpr std::string_view guideNotStoredPrefix = "Channels OK — guide not stored: ";
constexpr std::string_view guideLeftOutPrefix = "Channels OK — guide: left out ";
constexpr std::string_view noChannels = "no channels";
constexpr std::string_view notHTTPPlaylist = "the playlist address is not an http or https URL";
constexpr std::string_view selfPlaylist = "the playlist address is this tuner itself";
constexpr std::string_view notHTTPTuner = "the tuner address is not an http or https URL";
constexpr std::string_view selfTuner = "that address is this tuner itself";
constexpr std::string_view tunerLeadsBack = "that tuner's channels lead back to this tuner";
// Also the most that downloadGuide() keeps of a guide in memory while the body goes to the disk.
constexpr std::size_t xmltvSniffBytes = 2048;
// A cancelled retry wait notices an outside cancellation within this time.
constexpr std::chrono::milliseconds cancellationPoll{20};

// Channels that share a tvg id are published as one while duplicates are merged; the status says
// so rather than promise more channels than the lineup shows.
std::string okStatus(std::span<const M3UParser::Channel> channels, bool merging) {
    std::size_t published = 0;
    std::set<std::string_view> ids;
    for (const auto& channel : channels) {
        // insert() reports whether the id is new; channels without an id count one by one. Ids a,
        // a, b and two channels without an id give 4 published out of 5.
        if (!merging || !channel.tvgId || ids.insert(*channel.tvgId).second) {
            ++published;
        }
    }
    if (published == channels.size()) {
        // Both texts must begin with `okPrefix`, or writeGuideStatus() would not save them for
        // clearGuideStatus() to bring back.
        return fmt::format("OK — {} channels", channels.size());
    }
    return fmt::format("OK — {} channels ({} after merging duplicates)", channels.size(), published);
}

// "1 programme", "2 malformed programmes"
std::string programmes(std::size_t count, std::string_view kind = "") {
    // `kind` brings its own trailing blank, so an empty one leaves no double blank.
    return fmt::format("{} {}{}", count, kind, count == 1 ? "programme" : "programmes");
}

// "2 programmes nested deeper than 32 levels, 1 malformed programme and 1 programme larger than 64 KB"
std::string leftOutProgrammes(const RemoteGuideSplicer::UnusableMarkup& unusable) {
    std::vector<std::string> parts;
    if (unusable.nestedTooDeep > 0) {
        parts.push_back(fmt::format("{} nested deeper than {} levels", programmes(unusable.nestedTooDeep),
                                    RemoteGuideSplicer::maxProgrammeDepth));
    }
    if (unusable.malformed > 0) {
        parts.push_back(programmes(unusable.malformed, "malformed "));
    }
    if (unusable.overLong > 0) {
        parts.push_back(fmt::format("{} larger than {} KB", programmes(unusable.overLong),
                                    RemoteSourceStore::maxGuideElementBytes / 1024));
    }
    // A single part stands alone, and no parts give an empty text; back() below needs at least
    // one.
    if (parts.size() < 2) {
        return fmt::format("{}", fmt::join(parts, ""));
    }
    const std::string last = std::move(parts.back());
    parts.pop_back();
    return fmt::format("{} and {}", fmt::join(parts, ", "), last);
}

std::string failedStatus(std::string_view description) {
    return fmt::format("{}: {}", failedPrefix, description);
}

// Fixed texts: the loader's own messages may quote the address, with its password or token.
std::string describe(const URLLoadError& error) {
    switch (error.kind()) {
    case URLLoadError::Kind::badURL:
        return "unsupported URL";
    case URLLoadError::Kind::unsupportedScheme:
        return "only http and https addresses can be loaded";
    case URLLoadError::Kind::tooManyRedirects:
        return "too many HTTP redirects";
    case URLLoadError::Kind::bodyTooLarge:
        return "the answer is too large";
    case URLLoadError::Kind::timedOut:
        return "The request timed out.";
    case URLLoadError::Kind::cannotResolve:
        return "A server with the specified hostname could not be found.";
    case URLLoadError::Kind::cannotConnect:
        return "Could not connect to the server.";
    case URLLoadError::Kind::connectionLost:
        return "The network connection was lost.";
    case URLLoadError::Kind::badStatus:
        return fmt::format("HTTP {}", error.status());
    case URLLoadError::Kind::cancelled:
        return "cancelled";
    case URLLoadError::Kind::leadsHome:
        return "the address leads back to this tuner";
    // Leaves the switch for the general text below. With no `default`, a compiler can warn when a
    // new kind has no case.
    case URLLoadError::Kind::other:
        break;
    }
    return "the download failed";
}

void logCuts(const std::string& address, const M3UParser::TextCuts& cuts) {
    if (cuts.any()) {
        sourcesLog()->warn("Source {}: cut {} over-long texts or control characters, left out {} channels "
                           "with an over-long stream address",
                           URLText::redacted(address), cuts.shortened, cuts.dropped);
    }
}

// The counts feed only the log. A channel that fails both tests is counted under `notHTTP` alone,
// since that test comes first.
struct Admission {
    std::vector<M3UParser::Channel> channels;
    std::size_t notHTTP = 0;
    std::size_t pointingHome = 0;
};

// Only streams that the relays can load, and none of this tuner's own channels; a logo that is
// not http(s) is dropped rather than handed to clients.
Admission admitted(std::vector<M3UParser::Channel> channels, const TunerIdentity& identity) {
    Admission result;
    result.channels.reserve(channels.size());
    for (auto& channel : channels) {
        if (!URLText::isHTTP(channel.streamURL)) {
            ++result.notHTTP;
            continue;
        }
        if (identity.isSelf(channel.streamURL)) {
            ++result.pointingHome;
            continue;
        }
        if (channel.logoURL && !URLText::isHTTP(*channel.logoURL)) {
            channel.logoURL.reset();
        }
        result.channels.push_back(std::move(channel));
    }
    return result;
}

} // namespace

// MARK: statuses

void RemoteSourceStore::setStatus(Connection& db, std::int64_t sourceID, const std::string& status) {
    // A source deleted in the meantime is passed over. Each status written also moves
    // `lastRefreshAt`, a guide status or a restored one included.
    if (auto source = fetchRecord<RemoteSourceRecord>(db, sourceID)) {
        source->lastStatus = status;
        source->lastRefreshAt = currentDate();
        updateRecord(db, *source);
    }
}

void RemoteSourceStore::writeStatus(std::int64_t sourceID, const std::string& status) {
    // A status that cannot be stored is only logged, so the refresh that reports it goes on.
    try {
        dbQueue_->write([&](Connection& db) { setStatus(db, sourceID, status); });
    } catch (const DatabaseError& error) {
        sourcesLog()->warn("Could not store the status of source {}: {}", sourceID, error.what());
    }
}

void RemoteSourceStore::writeGuideStatus(std::int64_t sourceID, const std::string& status) {
    try {
        dbQueue_->write([&](Connection& db) {
            const auto current = fetchRecord<RemoteSourceRecord>(db, sourceID);
            // A channel refresh that failed since keeps its "Failed" status: it says more.
            if (!current || (current->lastStatus && current->lastStatus->starts_with(failedPrefix))) {
                return;
            }
            // Only an OK status is saved. When a second guide problem follows the first, the
            // current text begins with "Channels OK", so the earlier saved status is kept and not
            // replaced by a problem text.
            if (current->lastStatus && current->lastStatus->starts_with(okPrefix)) {
                // Here `workLock_` is taken inside a database write, so nobody may start a
                // database write while holding it: the two could wait for each other.
                std::lock_guard lock(workLock_);
                statusesBeforeGuideFailure_[sourceID] = *current->lastStatus;
            }
            setStatus(db, sourceID, status);
        });
    } catch (const DatabaseError& error) {
        sourcesLog()->warn("Could not store the status of source {}: {}", sourceID, error.what());
    }
}

void RemoteSourceStore::clearGuideStatus(std::int64_t sourceID) {
    std::optional<std::string> before;
    {
        // The scope ends before the database write below, which keeps to the lock order of
        // writeGuideStatus(). The saved status is removed as it is taken, so it can be restored
        // once at most.
        std::lock_guard lock(workLock_);
        if (const auto found = statusesBeforeGuideFailure_.find(sourceID);
            found != statusesBeforeGuideFailure_.end()) {
            before = std::move(found->second);
            statusesBeforeGuideFailure_.erase(found);
        }
    }
    if (!before) {
        return;
    }
    try {
        dbQueue_->write([&](Connection& db) {
            const auto current = fetchRecord<RemoteSourceRecord>(db, sourceID);
            // The status may have changed since it was saved. A newer result of a channel refresh
            // has neither prefix and stays.
            if (current && current->lastStatus &&
                (current->lastStatus->starts_with(guideNotStoredPrefix) ||
                 current->lastStatus->starts_with(guideLeftOutPrefix))) {
                setStatus(db, sourceID, *before);
            }
        });
    } catch (const DatabaseError& error) {
        sourcesLog()->warn("Could not store the status of source {}: {}", sourceID, error.what());
    }
}

void RemoteSourceStore::reportGuideNotStored(std::int64_t sourceID, const std::string& reason) {
    sourcesLog()->warn("Could not write the guide of source {}: {}", sourceID, reason);
    writeGuideStatus(sourceID, fmt::format("{}{}", guideNotStoredPrefix, reason));
}

void RemoteSourceStore::reportUnusableProgrammes(std::int64_t sourceID) {
    const auto guide = parsedGuide(sourceID);
    // Without a parsed guide the counts are all zero, which takes the same path as a guide with
    // nothing left out.
    const auto unusable =
        guide ? RemoteGuideSplicer::unusableMarkup(*guide) : RemoteGuideSplicer::UnusableMarkup{};
    if (unusable.total() == 0) {
        clearGuideStatus(sourceID);
        return;
    }
    const std::string leftOut = leftOutProgrammes(unusable);
    sourcesLog()->warn("Guide of source {}: left out {}", sourceID, leftOut);
    writeGuideStatus(sourceID, fmt::format("{}{}", guideLeftOutPrefix, leftOut));
}

bool RemoteSourceStore::looksLikeXMLTV(std::span<const std::uint8_t> body) {
    // Searches the first 2048 bytes only, so an XML declaration, a doctype or comments may precede
    // the root element, but one that starts later than that is not found. min() is needed because
    // first() may not ask for more than the body holds.
    const auto head = repairedUTF8(body.first(std::min(body.size(), xmltvSniffBytes)));
    return head.find("<tv") != std::string::npos || head.find("<TV") != std::string::npos;
}

// MARK: downloads

bool RemoteSourceStore::waitBeforeRetry(std::chrono::milliseconds wait,
                                        const std::shared_ptr<URLCancellation>& cancellation) {
    // Returns true when the wait has run its full length and false when the store is stopping or
    // the download was cancelled. A fixed deadline keeps early wake-ups from lengthening the total
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(workLock_);
    for (;;) {
        if (stopping_ || cancellation->isCancelled()) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return true;
        }
        // wait_for() releases `workLock_` during each slice, so other work is not held up by a
        // long retry wait. The loop then asks all conditions again, whatever ended the slice.
        workChanged_.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(deadline - now, cancellationPoll));
    }
}

std::vector<std::uint8_t> RemoteSourceStore::fetchData(const std::string& url, std::size_t maxBytes,
                                                       const std::shared_ptr<URLCancellation>& cancellation) {
    std::vector<std::uint8_t> body;
    // The restart callback empties the body before a further attempt; without it the bytes of a
    // broken attempt would stand in front of the complete answer.
    fetchStreamed(
        url, maxBytes,
        [&body, maxBytes](std::span<const std::uint8_t> block) {
            // Grows by doubling, but never reserves past the cap (the transfer has checked the size).
            if (const std::size_t needed = body.size() + block.size(); needed > body.capacity()) {
                // With 60 bytes held, a capacity of 64, a block of 10 and a cap of 100, 70 bytes
                // are needed; doubling gives 128, which is lowered to 100. `needed` wins when
                // doubling is not enough, as for the first block.
                body.reserve(std::min(std::max(needed, body.capacity() * 2), maxBytes));
            }
            body.insert(body.end(), block.begin(), block.end());
            return true;
        },
        [&body] { body.clear(); }, cancellation);
    return body;
}

void RemoteSourceStore::fetchStreamed(const std::string& url, std::size_t maxBytes,
                                      const URLLoader::BodySink& sink, const std::function<void()>& restart,
                                      const std::shared_ptr<URLCancellation>& cancellation) {
    // At least one attempt is made, even when the option is zero or negative. Each attempt
    // downloads from the beginning, so `restart` is called before every one but the first and must
    // discard what `sink` has received.
    const int attempts = std::max(1, options_.downloadAttempts);
    URLRequest request;
    request.url = url;
    request.connectTimeout = options_.connectTimeout;
    request.idleTimeout = options_.idleTimeout;
    request.totalTimeout = options_.totalTimeout;
    request.maxBodyBytes = maxBytes;
    // Done once before the loop, so every attempt carries the same hop header and the same refusal
    // of connections to this tuner.
    request = selfAware(std::move(request), identity());
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) {
            restart();
        }
        try {
            URLLoader::fetchInto(request, sink, cancellation);
            return;
        } catch (const URLLoadError& error) {
            // Only transient errors are worth another attempt; the rest, and all errors after a
            // cancellation, go to the caller as they are.
            if (!error.isTransient() || cancellation->isCancelled()) {
                throw;
            }
            sourcesLog()->info("Source fetch attempt {} failed transiently: {}", attempt, describe(error));
            if (attempt >= attempts) {
                throw;
            }
            // The wait doubles: 2 units after the first attempt, 4 after the second, 8 after the
            // third. The exponent stops at 20, which keeps the shift within 64 bits for any number
            // of attempts.
            const auto wait = options_.retryWaitUnit * (std::int64_t{1} << std::min(attempt, 20));
            if (!waitBeforeRetry(wait, cancellation)) {
                // The wait was broken off, so the caller sees a cancellation rather than the
                // transient error that led to the wait.
                throw URLLoadError(URLLoadError::Kind::cancelled, "cancelled");
            }
        }
    }
}

URLRequest RemoteSourceStore::selfAware(URLRequest request, const TunerIdentity& me) const {
    // Each part is added only when the identity can support it: no header without a device id, no
    // connection check without known host and port pairs.
    if (!me.deviceID.empty()) {
        request.headers.push_back(RelayHops::headerLine({}, me.deviceID));
    }
    if (!me.hostPorts.empty()) {
        // `me` is captured by copy, because the callback lives as long as the request and may
        // outlast the caller's identity.
        request.refuseConnection = [me](std::string_view address, int port) {
            return me.isSelfConnection(address, port);
        };
    }
    return request;
}

// MARK: channel refresh

void RemoteSourceStore::refresh(std::int64_t sourceID, const std::shared_ptr<URLCancellation>& cancellation) {
    // Held until the refresh returns. The steps below use its cancellation rather than the
    // argument.
    Operation operation(*this, cancellation);
    if (!operation.admitted()) {
        return;
    }
    std::optional<RemoteSourceRecord> source;
    try {
        source =
            dbQueue_->read([&](Connection& db) { return fetchRecord<RemoteSourceRecord>(db, sourceID); });
    } catch (const DatabaseError& error) {
        sourcesLog()->warn("Could not read source {} for a refresh: {}", sourceID, error.what());
        return;
    }
    // Deleted before the refresh began, so there is no record to put a status on.
    if (!source) {
        return;
    }
    const auto fail = [&](std::string_view description) {
        // A refresh stopped from outside has no outcome worth a status.
        if (operation.isCancelled()) {
            sourcesLog()->info("Refresh of source {} cancelled", sourceID);
            return;
        }
        sourcesLog()->info("Refresh of source {} failed: {}", sourceID, description);
        writeStatus(sourceID, failedStatus(description));
    };

    const std::string& address = source->m3uURL;
    const auto me = identity();
    // Both loaders answer in the same form, either a failure text fit for the status or the
    // channels, so everything after this line is common to playlists and tuners.
    auto fetched = source->isHDHomeRun() ? tunerChannels(sourceID, address, me, operation.cancellation())
                                         : playlistChannels(address, me, operation.cancellation());
    if (fetched.failure) {
        fail(*fetched.failure);
        return;
    }
    const auto admission = admitted(std::move(fetched.channels), me);
    if (admission.notHTTP > 0 || admission.pointingHome > 0) {
        sourcesLog()->info("Source {} ({}): left out {} channels without an http(s) stream and {} of this "
                           "tuner's own",
                           sourceID, URLText::redacted(address), admission.notHTTP, admission.pointingHome);
    }
    // Ends before mergeChannels(), so a list with nothing usable in it does not touch the channels
    // already stored.
    if (admission.channels.empty()) {
        fail(noChannels);
        return;
    }
    try {
        dbQueue_->write([&](Connection& db) { mergeChannels(db, sourceID, admission.channels); });
        // The settings are read through the same `dbQueue_`, so this happens between the two
        // writes and not inside one.
        const bool merging = SettingsStore(dbQueue_).load().mergeDuplicateStations;
        // Written before the guide download, because writeGuideStatus() leaves a "Failed" status
        // alone: one left from the previous refresh would hide a guide problem found now.
        dbQueue_->write(
            [&](Connection& db) { setStatus(db, sourceID, okStatus(admission.channels, merging)); });
    } catch (const DatabaseError& error) {
        fail(error.what());
        return;
    }
    sourcesLog()->info("Source {} ({}): {} channels", sourceID, URLText::redacted(address),
                       admission.channels.size());
    // A guide that fails does not undo the channel refresh. Only a stored guide removes the
    // source's entry from `guideRetryNotBefore_`.
    if (downloadGuide(sourceID, operation.cancellation())) {
        std::lock_guard lock(workLock_);
        guideRetryNotBefore_.erase(sourceID);
    }
}

RemoteSourceStore::Fetched
RemoteSourceStore::playlistChannels(const std::string& address, const TunerIdentity& me,
                                    const std::shared_ptr<URLCancellation>& cancellation) {
    // Both address checks come before any request is made; redirects are left to the connection
    // check that fetchStreamed() adds.
    if (!URLText::isHTTP(address)) {
        return {{}, std::string(notHTTPPlaylist)};
    }
    if (me.isSelf(address)) {
        return {{}, std::string(selfPlaylist)};
    }
    try {
        const auto body = fetchData(address, options_.maxPlaylistBytes, cancellation);
        M3UParser::TextCuts cuts;
        // The bytes are made valid UTF-8 before parsing, so the channel texts taken from them can
        // go on to the database and the log.
        auto channels = M3UParser::parse(repairedUTF8(body), &cuts);
        logCuts(address, cuts);
        return {std::move(channels), std::nullopt};
    } catch (const URLLoadError& error) {
        return {{}, describe(error)};
    }
}

// MARK: tuner sources

bool isThisTuner(const HDHomeRunSource::Device& device, const TunerIdentity& me) {
    const auto sameID = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   // The casts matter: std::tolower() is undefined for a negative char, which a
                   // byte above 127 may be.
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    // One match of the three is enough. An empty own id is not compared, because it would equal
    // the empty id of any device that reports none.
    return (!me.deviceID.empty() && sameID(device.deviceID, me.deviceID)) || me.isSelf(device.baseURL) ||
           me.isSelf(device.lineupURL);
}

void RemoteSourceStore::recordDevice(Connection& db, std::int64_t sourceID,
                                     const HDHomeRunSource::Device& device,
                                     std::optional<std::int64_t> tunersInUse) {
    if (auto source = fetchRecord<RemoteSourceRecord>(db, sourceID)) {
        source->deviceID = device.deviceID;
        source->deviceModel = device.modelNumber;
        source->firmware = device.firmwareVersion;
        source->tunerCount = device.tunerCount;
        // Overwritten even when the count is unknown, so an old number does not pass for a current
        // one.
        source->tunersInUse = tunersInUse;
        updateRecord(db, *source);
    }
}

HDHomeRunSource::Device
RemoteSourceStore::probeWithRetry(const std::string& address, int attempts,
                                  const std::shared_ptr<URLCancellation>& cancellation) {
    // A caller may pass no cancellation, but waitBeforeRetry() dereferences it, so a fresh one
    // that nobody cancels takes its place.
    const auto stop = cancellation ? cancellation : std::make_shared<URLCancellation>();
    const int tries = std::max(1, attempts);
    for (int attempt = 1;; ++attempt) {
        try {
            return HDHomeRunSource::probeDevice(address, options_.hdhomerun, stop);
        } catch (const HDHomeRunSource::DiscoveryError& error) {
            // Only an unreachable device may answer on a later try; other discovery errors are
            // final and pass through at once.
            if (error.kind() != HDHomeRunSource::DiscoveryError::Kind::unreachable) {
                throw;
            }
            // A cancellation ends as "unreachable" too. refresh() does not store that as a status,
            // because its `fail` asks the operation first whether it was cancelled.
            if (attempt >= tries || stop->isCancelled()) {
                throw HDHomeRunSource::DiscoveryError::unreachable(address);
            }
            const auto wait = options_.retryWaitUnit * (std::int64_t{1} << std::min(attempt, 20));
            if (!waitBeforeRetry(wait, stop)) {
                throw HDHomeRunSource::DiscoveryError::unreachable(address);
            }
            sourcesLog()->info("HDHomeRun discover retry {} for {}", attempt + 1, URLText::redacted(address));
        }
    }
}

RemoteSourceStore::Fetched
RemoteSourceStore::tunerChannels(std::int64_t sourceID, const std::string& address, const TunerIdentity& me,
                                 const std::shared_ptr<URLCancellation>& cancellation) {
    // The normalized form serves the two checks below; the probe gets the address as it was
    // entered.
    const auto base = HDHomeRunSource::normalizedBase(address);
    if (!URLText::isHTTP(base)) {
        return {{}, std::string(notHTTPTuner)};
    }
    if (me.isSelf(base)) {
        return {{}, std::string(selfTuner)};
    }
    HDHomeRunSource::Device device;
    std::vector<HDHomeRunSource::Channel> lineup;
    try {
        device = probeWithRetry(address, options_.downloadAttempts, cancellation);
        // Relaying ourselves would publish our own channels again under new numbers at every refresh.
        if (isThisTuner(device, me)) {
            return {{}, std::string(selfTuner)};
        }
        // Another instance asked with our hop header lists only its own stations, never the
        // outside channels it republishes (ours among them).
        auto lineupOptions = options_.hdhomerun;
        // An empty request is passed just to obtain the headers and the connection check that
        // fetchStreamed() uses, which are then copied into the tuner options.
        const auto aware = selfAware({}, me);
        lineupOptions.requestHeaders = aware.headers;
        lineupOptions.refuseConnection = aware.refuseConnection;
        lineup = HDHomeRunSource::fetchChannels(device, lineupOptions, cancellation);
    } catch (const HDHomeRunSource::DiscoveryError& error) {
        return {{}, error.what()};
    }
    auto channels = HDHomeRunSource::asM3UChannels(lineup, device.deviceID);
    M3UParser::TextCuts cuts;
    // parse() cuts over-long texts for a playlist, but a lineup does not pass through it. bound()
    // applies the limits here, and the channels it refuses are removed.
    std::erase_if(channels,
                  [&cuts](M3UParser::Channel& channel) { return !M3UParser::bound(channel, cuts); });
    logCuts(address, cuts);
    // A single channel that leads back refuses the whole tuner, where admitted() would merely
    // leave that channel out of a playlist.
    if (std::any_of(channels.begin(), channels.end(),
                    [&](const M3UParser::Channel& channel) { return me.isSelf(channel.streamURL); })) {
        return {{}, std::string(tunerLeadsBack)};
    }
    const auto inUse = HDHomeRunSource::countTunersInUse(device, options_.hdhomerun, cancellation);
    try {
        // If the device cannot be recorded, the refresh fails here and its channels are not
        // merged.
        dbQueue_->write([&](Connection& db) { recordDevice(db, sourceID, device, inUse); });
    } catch (const DatabaseError& error) {
        return {{}, error.what()};
    }
    return {std::move(channels), std::nullopt};
}

// MARK: guide download

void RemoteSourceStore::refreshGuide(std::int64_t sourceID,
                                     const std::shared_ptr<URLCancellation>& cancellation) {
    Operation operation(*this, cancellation);
    // Without admission nothing is downloaded. Unlike refresh(), this leaves the channels and
    // their "Failed" or OK status alone unless the guide itself has something to report.
    if (operation.admitted() && downloadGuide(sourceID, operation.cancellation())) {
        std::lock_guard lock(workLock_);
        guideRetryNotBefore_.erase(sourceID);
    }
}

// True only when a new guide has been committed to the disk. False covers a source without a guide
// address as well as every failure, so callers cannot tell these apart. An unusable address or a
// failed download is only logged; a guide that cannot be stored or is not XMLTV also changes the
// status.
bool RemoteSourceStore::downloadGuide(std::int64_t sourceID,
                                      const std::shared_ptr<URLCancellation>& cancellation) {
    std::optional<RemoteSourceRecord> source;
    try {
        source =
            dbQueue_->read([&](Connection& db) { return fetchRecord<RemoteSourceRecord>(db, sourceID); });
    } catch (const DatabaseError& error) {
        sourcesLog()->warn("Could not read source {} for a guide download: {}", sourceID, error.what());
        return false;
    }
    if (!source || !source->guideURL || source->guideURL->empty()) {
        return false;
    }
    const std::string& address = *source->guideURL;
    if (!URLText::isHTTP(address)) {
        sourcesLog()->info("Guide of source {}: not an http or https address", sourceID);
        return false;
    }
    if (identity().isSelf(address)) {
        sourcesLog()->warn("Guide of source {}: {} is this tuner itself", sourceID,
                           URLText::redacted(address));
        return false;
    }

    // Written to the disk as it arrives: a guide may be large, and several download at once.
    std::optional<GuideDownloadFile> file;
    try {
        file.emplace(guideCacheURL(sourceID));
    } catch (const std::system_error& error) {
        reportGuideNotStored(sourceID, error.code().message());
        return false;
    }
    std::vector<std::uint8_t> head;
    std::uint64_t received = 0;
    std::error_code writeError;
    const auto take = [&](std::span<const std::uint8_t> block) {
        // Collects the sniffed beginning across blocks of any size: with 2000 bytes held, a block
        // of 1000 adds its first 48. The whole block still goes to the file.
        if (head.size() < xmltvSniffBytes) {
            const auto first = block.first(std::min(block.size(), xmltvSniffBytes - head.size()));
            head.insert(head.end(), first.begin(), first.end());
        }
        // After the first failed write nothing more is appended, and the false returned below
        // stops the download instead of fetching a guide that cannot be kept.
        if (!writeError) {
            writeError = file->append(block);
        }
        received += block.size();
        return !writeError;
    };
    // The beginning and the count must go back with the file, or the sniff would judge bytes of a
    // broken attempt. If the file cannot be restarted, `writeError` makes `take` refuse the next
    // block.
    const auto restart = [&] {
        head.clear();
        received = 0;
        writeError = file->restart();
    };
    try {
        fetchStreamed(address, options_.maxGuideBytes, take, restart, cancellation);
    } catch (const URLLoadError& error) {
        // Stopping the transfer from `take` also surfaces as a load error, so the write error is
        // asked first; a full disk would otherwise be logged as a failed download.
        if (writeError) {
            reportGuideNotStored(sourceID, file->reason(writeError));
        } else {
            sourcesLog()->info("Guide of source {} ({}): {}", sourceID, URLText::redacted(address),
                               describe(error));
        }
        return false;
    }
    // An empty answer leaves the status as it is and is not committed.
    if (received == 0) {
        return false;
    }
    // Checked before commit(), so an answer such as an HTML login page is not committed as the
    // guide.
    if (!looksLikeXMLTV(head)) {
        writeGuideStatus(sourceID, std::string(notXMLTVStatus));
        return false;
    }
    // Holds an error code, so it is true when the commit failed and false when it succeeded; the
    // tests below read the opposite way from the name.
    const std::error_code committed = file->commit();
    if (committed) {
        reportGuideNotStored(sourceID, file->reason(committed));
    } else {
        ++guideGeneration_;
    }
    adoptGuideLogos(sourceID);
    // Skipped after a failed commit, because a report on the programmes, or the clearing of an
    // earlier one, would replace the "guide not stored" status just written.
    if (!committed) {
        reportUnusableProgrammes(sourceID);
    }
    return !committed;
}

} // namespace ondaro
