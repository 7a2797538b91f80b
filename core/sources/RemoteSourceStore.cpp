/*
 * Keeps remote sources and their channels in the database, works out which channels are published,
 * and applies edits to them. Reads and edits run in closures handed to the database pool, so a
 * check and the change that relies on it share one write. Adding or updating a source stores the
 * row first and calls refresh once that closure has returned. Adding a tuner also registers an
 * Operation under workLock_, through which cancelAll can cancel it and wait for it. The destructor
 * relies on this: it stops the operations first and drops the guide workers after.
 */
#include "core/sources/RemoteSourceStore.h"

#include "core/database/LibraryRecords.h"
#include "core/database/Record.h"
#include "core/database/TaskQueue.h"
#include "core/sources/RemoteSourceStoreInternal.h"
#include "core/sources/SourceText.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <tuple>
#include <unordered_map>

namespace ondaro {

namespace fs = std::filesystem;

namespace {

// Channels whose stream cannot be loaded are never published, whatever an older version stored.
std::vector<RemoteChannelRecord> withHTTPStreams(std::vector<RemoteChannelRecord> channels) {
    // Filters the list in hand; the rows stay in the database and still hold their numbers there.
    std::erase_if(channels, [](const RemoteChannelRecord& c) { return !URLText::isHTTP(c.streamURL); });
    return channels;
}

// The views point at string literals, so they outlive the call. The text after the switch covers a
// value outside the named kinds.
std::string_view errorText(RemoteSourceError::Kind kind) {
    switch (kind) {
    case RemoteSourceError::Kind::alreadyAdded:
        return "that tuner is already added";
    case RemoteSourceError::Kind::thisTuner:
        return "that address is this tuner itself";
    }
    return "the tuner cannot be added";
}

// The published channels: enabled channels of enabled sources.
constexpr std::string_view publishedChannelsFrom =
    "FROM remoteChannel\n"
    "JOIN remoteSource ON remoteSource.id = remoteChannel.sourceId\n"
    "WHERE remoteSource.isEnabled = 1 AND remoteChannel.isEnabled = 1";

} // namespace

RemoteSourceError::RemoteSourceError(Kind kind)
    : std::runtime_error(std::string(errorText(kind)))
    , kind_(kind) {}

// MARK: operations in flight

RemoteSourceStore::Operation::Operation(RemoteSourceStore& store,
                                        std::shared_ptr<URLCancellation> cancellation)
    : store_(store)
    , cancellation_(cancellation ? std::move(cancellation) : std::make_shared<URLCancellation>()) {
    // Testing stopping_ and registering happen under one lock: either cancelAll finds this
    // operation in the set, or this constructor sees stopping_ and stays unadmitted. With two
    // separate locks a load could slip in between.
    std::lock_guard lock(store_.workLock_);
    if (store_.stopping_) {
        return;
    }
    admitted_ = true;
    ++store_.activeOperations_;
    // The set holds a raw pointer; cancellation_ keeps the object alive until the destructor has
    // erased it. A caller that passed no cancellation got a fresh one above, so there is something
    // to register either way.
    store_.activeLoads_.insert(cancellation_.get());
}

RemoteSourceStore::Operation::~Operation() {
    // A refused operation was never counted. Decrementing for it would push the count below the
    // real number, and cancelAll waits for exactly zero.
    if (!admitted_) {
        return;
    }
    {
        std::lock_guard lock(store_.workLock_);
        store_.activeLoads_.erase(cancellation_.get());
        --store_.activeOperations_;
    }
    store_.workChanged_.notify_all();
}

// MARK: construction

RemoteSourceStore::RemoteSourceStore(std::shared_ptr<DatabasePool> dbQueue, fs::path guideCacheDirectory,
                                     RemoteSourceStoreOptions options)
    : dbQueue_(std::move(dbQueue))
    , guideCacheDirectory_(std::move(guideCacheDirectory))
    , options_(std::move(options))
    , guideWorkers_(std::make_unique<TaskQueue>(std::max(1, options_.guideWorkers))) {
    // The worker count is read from options_, not from the moved-from parameter, so options_ must
    // be declared before guideWorkers_ in the class. A setting of 0 or -4 still gives one worker.
    std::error_code ignored; // a missing folder only means no guide is ever cached
    fs::create_directories(guideCacheDirectory_, ignored);
    // What a run that ended mid-download left beside the guides holds disk for nothing.
    std::error_code error;
    // With the error_code forms, a folder that cannot be opened gives an iterator equal to end,
    // and a failed increment ends the loop, so neither throws out of the constructor.
    for (fs::directory_iterator it(guideCacheDirectory_, error), end; !error && it != end;
         it.increment(error)) {
        if (GuideDownloadFile::isLeftOver(it->path().filename().string())) {
            fs::remove(it->path(), ignored);
        }
    }
}

// The order matters: stopping_ must be set before the queue is drained, and the drain happens in
// the body, while the members that jobs may use still exist.
RemoteSourceStore::~RemoteSourceStore() {
    cancelAll();
    // Drains the queue: jobs still waiting see the store stopping and return at once.
    guideWorkers_.reset();
}

// Blocks until the admitted operations are destroyed, so a thread that itself holds an Operation
// must not call it: the count could never reach zero. Operations created afterwards are not
// admitted.
void RemoteSourceStore::cancelAll() {
    std::unique_lock lock(workLock_);
    stopping_ = true;
    // The lock is held throughout, and an Operation must take it to erase its pointer, so no entry
    // can die while it is being cancelled.
    for (auto* load : activeLoads_) {
        load->cancel();
    }
    workChanged_.notify_all();
    // The wait releases the lock while it sleeps, which is what lets the Operation destructors in
    // to lower the count.
    workChanged_.wait(lock, [&] { return activeOperations_ == 0; });
}

// Waits for the guides in flight only; it neither cancels anything nor looks at activeOperations_.
void RemoteSourceStore::waitUntilIdle() {
    std::unique_lock lock(workLock_);
    workChanged_.wait(lock, [&] { return guidesInFlight_.empty(); });
}

TunerIdentity RemoteSourceStore::identity() const {
    return options_.identity ? options_.identity() : TunerIdentity{};
}

// MARK: reads

std::vector<RemoteSourceRecord> RemoteSourceStore::allSources() {
    return dbQueue_->read([](Connection& db) { return fetchRecords<RemoteSourceRecord>(db, "ORDER BY id"); });
}

std::vector<RemoteChannelRecord> RemoteSourceStore::channels(std::int64_t sourceID) {
    return dbQueue_->read([&](Connection& db) { return fetchChannels(db, sourceID); });
}

std::vector<RemoteChannelRecord> RemoteSourceStore::enabledChannels() {
    return dbQueue_->read([](Connection& db) { return fetchEnabledChannels(db); });
}

std::vector<RemoteChannelRecord> RemoteSourceStore::fetchChannels(Connection& db, std::int64_t sourceID) {
    // The id settles ties in sortOrder, so channels with equal positions come back in the same
    // order each time.
    return fetchRecords<RemoteChannelRecord>(db, "WHERE sourceId = ? ORDER BY sortOrder, id", sourceID);
}

std::vector<RemoteChannelRecord> RemoteSourceStore::fetchEnabledChannels(Connection& db) {
    return withHTTPStreams(fetchRecordsSQL<RemoteChannelRecord>(
        db,
        fmt::format("SELECT remoteChannel.* {}\nORDER BY remoteChannel.sortOrder", publishedChannelsFrom)));
}

std::vector<RemoteChannelRecord> RemoteSourceStore::fetchProviders(Connection& db,
                                                                   const std::string& guideNumber) const {
    // Only a published channel can carry the number: a hidden one, or one of a disabled source,
    // must not shadow a published channel with the same number. Of published channels that share
    // it, the lineup publishes the one it prefers; the tune reaches that one.
    const std::string wanted = numberIdentity(guideNumber);
    // Done in two passes because numbers are compared through numberIdentity, which is C++ code
    // rather than SQL: first ids and numbers, then full records for the matches alone.
    std::vector<std::int64_t> carrierIDs;
    db.forEachRow(fmt::format("SELECT remoteChannel.id AS id, remoteChannel.guideNumber AS guideNumber\n{}",
                              publishedChannelsFrom),
                  [&](const Row& row) {
                      if (numberIdentity(readColumn<std::string>(row, "guideNumber")) == wanted) {
                          carrierIDs.push_back(readColumn<std::int64_t>(row, "id"));
                      }
                  });
    std::vector<RemoteChannelRecord> carriers;
    for (const std::int64_t id : carrierIDs) {
        if (auto channel = fetchRecord<RemoteChannelRecord>(db, id)) {
            carriers.push_back(std::move(*channel));
        }
    }
    carriers = withHTTPStreams(std::move(carriers));
    // Reached too when the number exists but its carriers have no HTTP stream; the result is then
    // empty, with no search by tvgId.
    if (carriers.empty()) {
        return {};
    }
    // False sorts before true, so a manual number wins: a manual channel of source 7 beats an
    // automatic one of source 2. Among equals the lower sourceId decides, then sortOrder, then id.
    const auto carrier = std::min_element(carriers.begin(), carriers.end(), [](const auto& a, const auto& b) {
        return std::make_tuple(!a.numberIsManual, a.sourceId, a.sortOrder, a.id) <
               std::make_tuple(!b.numberIsManual, b.sourceId, b.sortOrder, b.id);
    });
    std::vector<RemoteChannelRecord> providers{std::move(*carrier)};
    const auto& first = providers.front();
    // Without an identifier there is nothing to match alternatives by, and an empty one would
    // match every published channel whose tvgId is empty as well.
    if (!first.tvgId || first.tvgId->empty()) {
        return providers;
    }
    // The carrier is excluded by id because it already stands first. Another channel with the same
    // number is included only if it shares the tvgId.
    auto others = withHTTPStreams(fetchRecordsSQL<RemoteChannelRecord>(
        db,
        fmt::format("SELECT remoteChannel.* {} AND remoteChannel.tvgId = ? AND remoteChannel.id != ?\n"
                    "ORDER BY remoteChannel.sourceId, remoteChannel.sortOrder, remoteChannel.id",
                    publishedChannelsFrom),
        *first.tvgId, *first.id));
    // Inserting may reallocate the vector, so the reference to its first element must not be used
    // after this.
    providers.insert(providers.end(), std::make_move_iterator(others.begin()),
                     std::make_move_iterator(others.end()));
    return providers;
}

std::vector<RemoteChannelRecord> RemoteSourceStore::failoverChannels(const std::string& guideNumber) {
    return dbQueue_->read([&](Connection& db) { return fetchProviders(db, guideNumber); });
}

// MARK: edits

std::string RemoteSourceStore::numberIdentity(std::string_view number) const {
    // With no function configured the text itself is the identity, and "05" and "5" then count as
    // different numbers.
    return options_.numberIdentity ? options_.numberIdentity(number) : std::string(number);
}

// Hidden channels and those of disabled sources count as holders too. The channel's own row is
// left out, so it is never blocked by the number it already has.
bool RemoteSourceStore::numberTaken(Connection& db, std::string_view number, std::int64_t channelID) const {
    // Compared as the lineup compares them: a number a station holds in another form ("05"
    // beside "5") would be left out of the lineup, and two channels of one value published.
    const std::string wanted = numberIdentity(number);
    const auto same = [&](const std::string& other) { return numberIdentity(other) == wanted; };
    const auto stations = db.fetchColumn<std::string>("SELECT guideNumber FROM station");
    const auto channels =
        db.fetchColumn<std::string>("SELECT guideNumber FROM remoteChannel WHERE id != ?", channelID);
    return std::any_of(stations.begin(), stations.end(), same) ||
           std::any_of(channels.begin(), channels.end(), same);
}

bool RemoteSourceStore::renumberChannel(std::int64_t id, const std::string& number) {
    const std::string wanted(trimmedSpacesAndTabs(number));
    if (wanted.empty()) {
        return false;
    }
    return dbQueue_->write([&](Connection& db) {
        auto channel = fetchRecord<RemoteChannelRecord>(db, id);
        if (!channel) {
            return false;
        }
        // The same text succeeds without a write, so numberIsManual keeps its value and neither
        // the format nor other holders are checked.
        if (channel->guideNumber == wanted) {
            return true;
        }
        if (!isPlainChannelNumber(wanted) || numberTaken(db, wanted, id)) {
            return false;
        }
        channel->guideNumber = wanted;
        // Gives this channel precedence in fetchProviders over channels whose number was not set
        // by hand.
        channel->numberIsManual = true;
        updateRecord(db, *channel);
        return true;
    });
}

bool RemoteSourceStore::setChannelEnabled(std::int64_t id, bool enabled) {
    return dbQueue_->write([&](Connection& db) {
        auto channel = fetchRecord<RemoteChannelRecord>(db, id);
        // An unknown id counts as done, like a channel already in the wanted state; false is kept
        // for a number held elsewhere.
        if (!channel || channel->isEnabled == enabled) {
            return true;
        }
        // Hidden, it kept its number; shown, it must not meet one that took the number meanwhile.
        if (enabled && numberTaken(db, channel->guideNumber, id)) {
            return false;
        }
        channel->isEnabled = enabled;
        updateRecord(db, *channel);
        return true;
    });
}

std::int64_t RemoteSourceStore::setAllChannelsEnabled(std::int64_t sourceID, bool enabled) {
    return dbQueue_->write([&](Connection& db) -> std::int64_t {
        // Hiding cannot create a clash, so one statement does it and nothing is refused.
        if (!enabled) {
            db.execute("UPDATE remoteChannel SET isEnabled = ? WHERE sourceId = ?", enabled, sourceID);
            return 0;
        }
        // How many channels, of any source, hold each number, and which stations do.
        std::unordered_map<std::string, std::int64_t> holders;
        for (const auto& number : db.fetchColumn<std::string>("SELECT guideNumber FROM station")) {
            ++holders[numberIdentity(number)];
        }
        for (const auto& number : db.fetchColumn<std::string>("SELECT guideNumber FROM remoteChannel")) {
            ++holders[numberIdentity(number)];
        }
        std::int64_t refused = 0;
        // Enabling changes no number, so the counts stay right through the loop. Two hidden
        // channels that both hold "7" each see 2 and are both refused; a channel alone on "8" sees
        // 1 and is shown.
        for (auto& channel : fetchChannels(db, sourceID)) {
            if (channel.isEnabled) {
                continue;
            }
            // Its own number counts once among the holders.
            if (holders[numberIdentity(channel.guideNumber)] > 1) {
                ++refused;
                continue;
            }
            channel.isEnabled = true;
            updateRecord(db, channel);
        }
        return refused;
    });
}

void RemoteSourceStore::updateSource(const RemoteSourceRecord& source) {
    dbQueue_->write([&](Connection& db) { updateRecord(db, source); });
    // Runs after the write has returned, so the new values are already stored when the refresh
    // starts.
    if (source.id) {
        refresh(*source.id);
    }
}

RemoteSourceRecord RemoteSourceStore::addSource(const std::string& name, const std::string& m3uURL,
                                                const std::optional<std::string>& guideURL,
                                                std::optional<std::int64_t> numberBase) {
    RemoteSourceRecord source;
    source.name = name;
    source.m3uURL = m3uURL;
    source.guideURL = guideURL;
    source.numberBase = numberBase;
    source.kind = std::string(rawValue(RemoteSourceKind::m3u));
    // The insert has to fill in source.id, which is dereferenced right after. The returned record
    // is the one inserted here; what refresh changes in the database does not appear in it.
    dbQueue_->write([&](Connection& db) { insertRecord(db, source); });
    refresh(*source.id);
    return source;
}

RemoteSourceRecord RemoteSourceStore::addHDHomeRun(const std::string& address,
                                                   std::optional<std::int64_t> numberBase,
                                                   const std::optional<std::string>& guideURL,
                                                   const std::shared_ptr<URLCancellation>& cancellation) {
    // Lives until the function ends, so cancelAll waits for the probe, the insert and the refresh
    // together.
    Operation operation(*this, cancellation);
    // A store that is stopping reports the address as unreachable, without sending a request.
    if (!operation.admitted()) {
        throw HDHomeRunSource::DiscoveryError::unreachable(address);
    }
    const auto me = identity();
    // Refused before any request: asking ourselves would only find ourselves.
    if (me.isSelf(HDHomeRunSource::normalizedBase(address))) {
        throw RemoteSourceError(RemoteSourceError::Kind::thisTuner);
    }
    const auto device = HDHomeRunSource::probeDevice(address, options_.hdhomerun, operation.cancellation());
    // The address may name this tuner in a form the first check did not recognise, so the device's
    // own answer is compared as well.
    if (isThisTuner(device, me)) {
        throw RemoteSourceError(RemoteSourceError::Kind::thisTuner);
    }

    RemoteSourceRecord source;
    source.name = device.friendlyName;
    // For this kind the field holds the device's base address, not a playlist address given by the
    // user.
    source.m3uURL = device.baseURL;
    source.guideURL = guideURL ? guideURL : HDHomeRunSource::guideURL(device, options_.hdhomerun.guideHost);
    source.numberBase = numberBase;
    source.kind = std::string(rawValue(RemoteSourceKind::hdhr));
    source.deviceID = device.deviceID;
    source.deviceModel = device.modelNumber;
    source.firmware = device.firmwareVersion;
    source.tunerCount = device.tunerCount;
    // Checked in the insert's own transaction, so that two adds of one tuner cannot both pass.
    const bool inserted = dbQueue_->write([&](Connection& db) {
        // Case is ignored, so "10AB" and "10ab" count as the same device.
        const auto existing = db.fetchValue<std::int64_t>(
            "SELECT COUNT(*) FROM remoteSource WHERE deviceID = ? COLLATE NOCASE", device.deviceID);
        if (existing.value_or(0) > 0) {
            return false;
        }
        insertRecord(db, source);
        return true;
    });
    if (!inserted) {
        throw RemoteSourceError(RemoteSourceError::Kind::alreadyAdded);
    }
    sourcesLog()->info("HDHomeRun {} ({}) added as source {}", device.deviceID, device.modelNumber,
                       *source.id);
    // Passes on the same cancellation, so a caller who cancels during the add reaches the refresh
    // too.
    refresh(*source.id, operation.cancellation());
    return source;
}

void RemoteSourceStore::deleteSource(std::int64_t id) {
    dbQueue_->write([&](Connection& db) {
        // Channels left behind would go on blocking their numbers, because numberTaken reads
        // remoteChannel without joining remoteSource.
        db.execute("DELETE FROM remoteChannel WHERE sourceId = ?", id);
        deleteRecord<RemoteSourceRecord>(db, id);
    });
    std::error_code ignored; // a guide never downloaded leaves nothing to remove
    fs::remove(guideCacheURL(id), ignored);
    forgetParsedGuide(id);
    std::lock_guard lock(workLock_);
    // Both are keyed by source id; leftovers would apply to a later source if the id were used
    // again. Erasing an absent key does nothing.
    guideRetryNotBefore_.erase(id);
    statusesBeforeGuideFailure_.erase(id);
}

} // namespace ondaro
