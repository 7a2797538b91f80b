#pragma once

#include "core/database/DatabasePool.h"
#include "core/database/RemoteSourceRecords.h"
#include "core/sources/HDHomeRunSource.h"
#include "core/sources/M3UParser.h"
#include "core/sources/RemoteAddress.h"
#include "core/sources/RemoteGuideSplicer.h"
#include "core/sources/RemoteSources.h"
#include "core/sources/URLLoader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ondaro {

class TaskQueue;

// Why a tuner cannot be added, with the text shown to the user.
class RemoteSourceError : public std::runtime_error {
public:
    enum class Kind {
        alreadyAdded, // "that tuner is already added"
        thisTuner,    // "that address is this tuner itself"
    };

    explicit RemoteSourceError(Kind kind);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

struct RemoteSourceStoreOptions {
    // Asked at every refresh, since the tuner's addresses may change while it runs; none means no
    // address is refused as the tuner's own.
    std::function<TunerIdentity()> identity;

    // The text that the forms of one channel number share, as the lineup tells numbers apart: the
    // station layer's rule, by value ("5", "05" and "5.0" share one). Every check of whether a
    // number is free or names a channel keys numbers by it. None keys a number by its text.
    std::function<std::string(std::string_view)> numberIdentity;

    // The tuner client's addresses, time limits and caps.
    HDHomeRunSource::Options hdhomerun;

    // Tries per download and per tuner probe, and the unit of the waits between them: unit × 2,
    // then unit × 4, …
    int downloadAttempts = 3;
    std::chrono::milliseconds retryWaitUnit{1000};
    // After a background guide download that stored nothing, the next background try waits this long.
    std::chrono::milliseconds guideFailureBackoff{300'000};

    std::chrono::milliseconds connectTimeout{30'000};
    // No byte for this long ends a download.
    std::chrono::milliseconds idleTimeout{30'000};
    std::chrono::milliseconds totalTimeout{120'000};
    std::size_t maxPlaylistBytes = 32 * 1024 * 1024;
    std::size_t maxGuideBytes = 256 * 1024 * 1024;

    // Parsed guides kept in memory, by their approximate size; the least recently used go first.
    // The guide just parsed is always kept.
    std::size_t parseCacheBytes = 256 * 1024 * 1024;
    // What a parsed guide keeps: programmes that end after `guideHistory` ago and start before
    // `guideHorizon` from the time of the parse; none keeps everything.
    std::optional<std::chrono::seconds> guideHistory = std::chrono::hours(2);
    std::optional<std::chrono::seconds> guideHorizon = std::chrono::hours(24 * 31);
    // The store's idea of now, for the window above (tests set their own).
    std::function<Date()> clock = currentDate;
    int guideWorkers = 2;
};

// The one store of outside sources and their channels: reads for the tuner service, the user's
// edits, the refresh of a source's channels and guide, and the cache of downloaded guides.
//
// Threading: every operation may be called from any thread. Reads and writes block on the
// database; `refresh` and `refreshGuide` block on the network (bounded by the options' time limits
// and tries) and belong off threads that must not block. `refreshGuideIfStale` returns at once and
// downloads on the store's own workers, one download per source at a time. `cancelAll` (and the
// destructor) stops every download and retry wait, then waits for them to end.
class RemoteSourceStore final : public RemoteSources {
public:
    RemoteSourceStore(std::shared_ptr<DatabasePool> dbQueue, std::filesystem::path guideCacheDirectory,
                      RemoteSourceStoreOptions options = {});
    ~RemoteSourceStore() override;
    RemoteSourceStore(const RemoteSourceStore&) = delete;
    RemoteSourceStore& operator=(const RemoteSourceStore&) = delete;

    // MARK: reads (DatabaseError on failure)

    // Ordered by id.
    std::vector<RemoteSourceRecord> allSources();
    // Enabled or not, ordered by sortOrder.
    std::vector<RemoteChannelRecord> channels(std::int64_t sourceID);
    std::vector<RemoteChannelRecord> enabledChannels();

    // Inside an access the caller holds.
    static std::vector<RemoteChannelRecord> fetchChannels(Connection& db, std::int64_t sourceID);
    // The published outside channels: enabled channels of enabled sources with an http(s) stream,
    // ordered by sortOrder.
    static std::vector<RemoteChannelRecord> fetchEnabledChannels(Connection& db);
    // The channels able to serve a guide number, in the order to try them: the published channel
    // carrying the number (in any of its forms; of several, the one the lineup keeps: numbered by
    // hand, then lowest source, sort order and id), then the published channels of other sources
    // with its tvg id, lowest source id first.
    std::vector<RemoteChannelRecord> fetchProviders(Connection& db, const std::string& guideNumber) const;

    // MARK: edits (DatabaseError on failure)

    // Numbers are compared by the options' `numberIdentity`, against every station and every other
    // outside channel, enabled or not: a hidden channel keeps its number.

    // False when the trimmed number is empty, not made of ASCII digits with at most one dot, the
    // channel is missing, or a station or another outside channel already has the number.
    bool renumberChannel(std::int64_t id, const std::string& number);
    // False when showing a hidden channel is refused because a station or another outside channel
    // has its number by now; nothing changes then. A missing channel is no error.
    bool setChannelEnabled(std::int64_t id, bool enabled);
    // Shows or hides every channel of a source; gives how many hidden channels stay hidden because
    // their numbers are taken (always 0 when hiding).
    std::int64_t setAllChannelsEnabled(std::int64_t sourceID, bool enabled);
    // Writes the source back, then refreshes it.
    void updateSource(const RemoteSourceRecord& source);
    // Inserts a playlist source and refreshes it; returns the record as inserted (no status yet).
    RemoteSourceRecord addSource(const std::string& name, const std::string& m3uURL,
                                 const std::optional<std::string>& guideURL,
                                 std::optional<std::int64_t> numberBase);
    // The source, its channels, its guide file and its parsed guide.
    void deleteSource(std::int64_t id);
    // Probes the tuner once, inserts it as a source of kind "hdhr" named after it and refreshes it;
    // returns the record as inserted. The guide address is the caller's, else the vendor's guide of
    // the tuner's DeviceAuth. Throws HDHomeRunSource::DiscoveryError when the probe fails,
    // RemoteSourceError for a tuner already added or for this tuner itself (also another address
    // of it), DatabaseError; nothing is stored then.
    RemoteSourceRecord addHDHomeRun(const std::string& address, std::optional<std::int64_t> numberBase,
                                    const std::optional<std::string>& guideURL,
                                    const std::shared_ptr<URLCancellation>& cancellation = {});

    // MARK: refresh (never fails; outcomes go to the source's status)

    // Downloads the channel list, merges it, writes the status, then downloads the guide.
    // `cancellation` ends the downloads and the retries; a cancelled refresh writes no status.
    void refresh(std::int64_t sourceID, const std::shared_ptr<URLCancellation>& cancellation = {});
    // Downloads the guide into the source's guide file and adopts its logos.
    void refreshGuide(std::int64_t sourceID, const std::shared_ptr<URLCancellation>& cancellation = {});

    // Replaces the stored channels of a source with the fetched ones; the whole body of one write.
    void mergeChannels(Connection& db, std::int64_t sourceID,
                       std::span<const M3UParser::Channel> channels) const;
    // Sets the status and the refresh time of a source; a missing source is no error.
    static void setStatus(Connection& db, std::int64_t sourceID, const std::string& status);
    // Stores what a probe and the tuner status said of a tuner source; a missing source is no error.
    static void recordDevice(Connection& db, std::int64_t sourceID, const HDHomeRunSource::Device& device,
                             std::optional<std::int64_t> tunersInUse);
    // Probes a tuner, trying again while it is unreachable (waits as for downloads). The last
    // failure is `unreachable` for `address` itself; `notAnHDHomeRun` is not tried again.
    HDHomeRunSource::Device probeWithRetry(const std::string& address, int attempts,
                                           const std::shared_ptr<URLCancellation>& cancellation = {});
    // Whether the first 2048 bytes hold "<tv" or "<TV".
    static bool looksLikeXMLTV(std::span<const std::uint8_t> body);

    // MARK: guide cache

    // Bounds on what a parsed guide keeps of one element: a longer channel or programme element is
    // passed over, a longer title or description cut.
    static constexpr std::size_t maxGuideElementBytes = 64 * 1024;
    static constexpr std::size_t maxGuideTitleBytes = 512;
    static constexpr std::size_t maxGuideDescriptionBytes = 8192;

    // "remote-guide-<id>.xml" in the guide folder.
    std::filesystem::path guideCacheURL(std::int64_t sourceID) const;
    // Channels without a logo take their guide channel's icon. Never fails.
    void adoptGuideLogos(std::int64_t sourceID);

    // MARK: RemoteSources

    std::vector<RemoteChannelRecord> failoverChannels(const std::string& guideNumber) override;
    void refreshGuideIfStale(std::int64_t sourceID, double maxAge) override;
    std::shared_ptr<const RemoteGuideSplicer::Parsed> parsedGuide(std::int64_t sourceID) override;
    std::uint64_t guideGeneration() const override { return guideGeneration_; }
    TunerIdentity tunerIdentity() const override { return identity(); }

    // MARK: shutdown

    // Cancels every download and retry wait, refuses new ones and returns once all have ended.
    void cancelAll();
    // Returns once no background guide download is queued or running.
    void waitUntilIdle();

private:
    class Operation;
    struct CacheEntry {
        std::string stamp;
        std::shared_ptr<const RemoteGuideSplicer::Parsed> parsed;
        std::size_t bytes = 0;
        std::list<std::int64_t>::iterator recency;
    };
    // A parse in progress, for the callers that ask for the same file meanwhile.
    struct PendingParse {
        std::string stamp;
        std::shared_future<std::shared_ptr<const RemoteGuideSplicer::Parsed>> result;
    };
    std::shared_ptr<const RemoteGuideSplicer::Parsed>
    readGuideFile(std::int64_t sourceID, const std::filesystem::path& path, std::size_t size);

    // A source's channels as fetched, or why they could not be.
    struct Fetched {
        std::vector<M3UParser::Channel> channels;
        std::optional<std::string> failure;
    };
    Fetched playlistChannels(const std::string& address, const TunerIdentity& me,
                             const std::shared_ptr<URLCancellation>& cancellation);
    // Also stores the tuner's facts, before the channels are judged.
    Fetched tunerChannels(std::int64_t sourceID, const std::string& address, const TunerIdentity& me,
                          const std::shared_ptr<URLCancellation>& cancellation);

    // The body, tried again after transient failures; throws URLLoadError.
    std::vector<std::uint8_t> fetchData(const std::string& url, std::size_t maxBytes,
                                        const std::shared_ptr<URLCancellation>& cancellation);
    // The same, with the body handed to `sink` as it arrives, never held; `restart` runs before
    // each try after the first.
    void fetchStreamed(const std::string& url, std::size_t maxBytes, const URLLoader::BodySink& sink,
                       const std::function<void()>& restart,
                       const std::shared_ptr<URLCancellation>& cancellation);
    // False when cancelled during the wait.
    bool waitBeforeRetry(std::chrono::milliseconds wait,
                         const std::shared_ptr<URLCancellation>& cancellation);
    TunerIdentity identity() const;
    // By the options' rule, else the text itself.
    std::string numberIdentity(std::string_view number) const;
    // Whether a station, or an outside channel other than `channelID`, has the number.
    bool numberTaken(Connection& db, std::string_view number, std::int64_t channelID) const;
    // The hop header naming this tuner, and the refusal of connections that reach it.
    URLRequest selfAware(URLRequest request, const TunerIdentity& me) const;
    // True when a stored file replaced the old one.
    bool downloadGuide(std::int64_t sourceID, const std::shared_ptr<URLCancellation>& cancellation);
    void writeStatus(std::int64_t sourceID, const std::string& status);
    // A status about the guide, in place of the channel refresh's "OK — …" (kept to be put back
    // once a guide is stored) unless that refresh failed.
    void writeGuideStatus(std::int64_t sourceID, const std::string& status);
    // Puts back the channel refresh's status that a guide not stored, or one with programmes left
    // out, replaced.
    void clearGuideStatus(std::int64_t sourceID);
    // Logs that the guide could not be written, and says why in the source's status.
    void reportGuideNotStored(std::int64_t sourceID, const std::string& reason);
    // After a guide is stored: says in the source's status how many of its programmes will never
    // be published for their markup, or clears what an earlier guide said.
    void reportUnusableProgrammes(std::int64_t sourceID);
    void forgetParsedGuide(std::int64_t sourceID);

    std::shared_ptr<DatabasePool> dbQueue_;
    std::filesystem::path guideCacheDirectory_;
    RemoteSourceStoreOptions options_;

    std::atomic<std::uint64_t> guideGeneration_{0};
    std::mutex parseCacheLock_;
    std::unordered_map<std::int64_t, CacheEntry> parseCache_;
    std::list<std::int64_t> parseRecency_; // most recent first
    std::size_t parseCacheBytes_ = 0;
    std::map<std::int64_t, PendingParse> pendingParses_;

    // Guards everything below.
    std::mutex workLock_;
    std::condition_variable workChanged_;
    bool stopping_ = false;
    std::set<URLCancellation*> activeLoads_;
    int activeOperations_ = 0;
    std::set<std::int64_t> guidesInFlight_;
    std::map<std::int64_t, std::chrono::steady_clock::time_point> guideRetryNotBefore_;
    // The "OK — …" statuses that a guide not stored replaced, by source.
    std::map<std::int64_t, std::string> statusesBeforeGuideFailure_;

    std::unique_ptr<TaskQueue> guideWorkers_;
};

} // namespace ondaro
