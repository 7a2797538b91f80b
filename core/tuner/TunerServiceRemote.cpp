// Tuning an outside channel: its providers are tried in order by one opener that feeds the shared
// hub, so every viewer of one channel identity shares one upstream connection.
#include "core/common/CurrentException.h"
#include "core/common/Log.h"
#include "core/sources/HLSProxySource.h"
#include "core/sources/RemoteProxySource.h"
#include "core/sources/StreamPlausibility.h"
#include "core/sources/URLLoader.h"
#include "core/stream/ClockStitcher.h"
#include "core/stream/OutputPacer.h"
#include "core/stream/SessionToken.h"
#include "core/stream/ViewerBodyStream.h"
#include "core/tuner/TransportStreamSpan.h"
#include "core/tuner/TunerService.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ondaro {

namespace {

constexpr std::string_view playlistMagic = "#EXTM3U";
// Enough of the start to see two packet sync bytes.
constexpr std::size_t transportHeadBytes = 189;
// A first answer that never reaches two packets is not read forever.
constexpr std::size_t maxHeadReads = 64;

// A relay of either kind behind the one interface the opener uses.
template <typename Source>
class Relay final : public TunerService::OutsideRelay {
public:
    Relay(const std::string& url, const TunerService::RelayContext& context)
        : source_(url, options(context)) {}
    std::optional<Chunk> nextChunk() override { return source_.nextChunk(); }
    void cancel() override { source_.cancel(); }
    std::vector<std::string> trail() const override { return source_.trail(); }

private:
    static typename Source::Options options(const TunerService::RelayContext& context) {
        typename Source::Options options;
        options.headers = context.headers;
        options.refuseConnection = context.refuseConnection;
        return options;
    }

    Source source_;
};

// Segments read as fast as the provider answers would hammer it and flood the viewer (an ended
// playlist, or a live one that lists new segments at every load); they go out at real time by
// their durations instead: a live stream's edge at once, an ended playlist a burst ahead. The
// schedule runs from the first block, so a relay held back (a slow load) sends what is due at once
// until it has caught up; a segment counts what its own clock spans, so no listed duration sends
// it faster or holds the relay longer than the segment plays.
//
// The segments go out on one clock, as a station's items do: an upstream's clock starts again
// where it changes encodings (an advertisement, a restart), said by a discontinuity or not, and a
// player that sees timestamps go back, or continuity counters break, resets or drops what it has.
// Where a segment follows a discontinuity, or its own clock starts again, the stitcher joins what
// follows on as a station's next item; its continuity counters and tables are its own throughout.
// A first segment that is no transport stream goes out as it is, for the opener to refuse.
class PacedHLSRelay final : public TunerService::OutsideRelay {
public:
    PacedHLSRelay(const std::string& url, const TunerService::RelayContext& context,
                  double endedPlaylistBurstSeconds)
        : source_(url, options(context))
        , pacer_(endedPlaylistBurstSeconds) {}

    std::optional<Chunk> nextChunk() override {
        auto chunk = source_.nextChunk();
        if (!chunk) {
            // What the stitcher holds of the last segments goes out before the end (not after a
            // cancel: nothing does).
            if (stitching_ && !ended_ && !isCancelled()) {
                ended_ = true;
                Chunk rest;
                stitcher_.endSource(rest);
                if (!rest.empty()) {
                    return rest;
                }
            }
            return chunk;
        }
        if (!firstBlockAt_) {
            firstBlockAt_ = OutputPacer::Clock::now();
        }
        if (!pacer_.anchored()) {
            // The live edge's seconds are known once the last of its segments is out.
            if (source_.withinLiveEdge()) {
                return stitched(std::move(*chunk));
            }
            if (const auto edge = source_.liveEdgeSeconds()) {
                pacer_.allowBurst(*edge);
            }
            pacer_.anchor(*firstBlockAt_);
        }
        pacer_.waitUntilDue(
            source_.streamSeconds(), 0, true, [] { return OutputPacer::Clock::now(); }, lock_, wake_,
            [this] { return cancelled_; });
        return stitched(std::move(*chunk));
    }
    void cancel() override {
        {
            std::lock_guard guard(lock_);
            cancelled_ = true;
        }
        wake_.notify_all();
        source_.cancel();
    }
    std::vector<std::string> trail() const override { return source_.trail(); }

private:
    static HLSProxySource::Options options(const TunerService::RelayContext& context) {
        HLSProxySource::Options options;
        options.headers = context.headers;
        options.refuseConnection = context.refuseConnection;
        options.measureSegment = transportStreamSeconds;
        return options;
    }

    bool isCancelled() {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

    // The segment's packets on the stream's one clock: possibly none yet, while the stitcher holds
    // a new encoding's first packets until it has seen their timestamps.
    Chunk stitched(Chunk segment) {
        if (!stitching_) {
            if (!TunerService::looksLikeTransportStream(segment)) {
                return segment;
            }
            stitching_ = true;
            stitcher_.beginSource();
        } else if (source_.discontinuity()) {
            Chunk out;
            stitcher_.endSource(out);
            stitcher_.beginSource();
            stitcher_.process(segment, out);
            return out;
        }
        stitcher_.process(segment);
        return segment;
    }

    HLSProxySource source_;
    OutputPacer pacer_;
    ClockStitcher stitcher_;
    bool stitching_ = false;
    bool ended_ = false;
    std::optional<OutputPacer::Clock::time_point> firstBlockAt_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool cancelled_ = false;
};

bool isHLSAddress(std::string url) {
    std::transform(url.begin(), url.end(), url.begin(), [](unsigned char c) { return std::tolower(c); });
    return url.find(".m3u8") != std::string::npos;
}

// Cancels the relay when its first bytes take longer than the limit, so that a blocked read
// returns; `timedOut` then tells the cause.
class FirstChunkWatch {
public:
    FirstChunkWatch(TunerService::OutsideRelay& relay, std::chrono::milliseconds limit)
        : thread_([this, &relay, limit] {
            std::unique_lock guard(lock_);
            if (!wake_.wait_for(guard, limit, [this] { return done_; })) {
                timedOut_ = true;
                guard.unlock();
                relay.cancel();
            }
        }) {}
    ~FirstChunkWatch() { finish(); }
    FirstChunkWatch(const FirstChunkWatch&) = delete;
    FirstChunkWatch& operator=(const FirstChunkWatch&) = delete;

    // True when the limit passed first.
    bool finish() {
        {
            std::lock_guard guard(lock_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return timedOut_;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    bool timedOut_ = false;
    std::thread thread_;
};

// The chunk read ahead of the body, handed out once before the rest.
struct FirstChunkBox {
    std::mutex lock;
    std::optional<Chunk> chunk;

    std::optional<Chunk> take() {
        std::lock_guard guard(lock);
        auto taken = std::move(chunk);
        chunk.reset();
        return taken;
    }
};

RemoteGuideSplicer::Parsed::ScheduleState providerScheduleState(const std::shared_ptr<RemoteSources>& store,
                                                                const RemoteChannelRecord& provider,
                                                                Date at) {
    using State = RemoteGuideSplicer::Parsed::ScheduleState;
    if (!store || !provider.tvgId || provider.tvgId->empty()) {
        return State{};
    }
    const auto guide = store->parsedGuide(provider.sourceId);
    if (!guide) {
        return State{};
    }
    return guide->scheduleState(*provider.tvgId, at);
}

std::string joined(const std::vector<std::string>& reasons) {
    std::string out;
    for (const std::string& reason : reasons) {
        if (!out.empty()) {
            out += "; ";
        }
        out += reason;
    }
    return out;
}

} // namespace

struct TunerService::FailureLog {
    std::mutex lock;
    std::vector<std::string> reasons;

    void append(std::string reason) {
        std::lock_guard guard(lock);
        reasons.push_back(std::move(reason));
    }
    std::vector<std::string> all() {
        std::lock_guard guard(lock);
        return reasons;
    }
};

struct TunerService::OpeningFeeds {
    std::mutex lock;
    std::map<std::string, std::weak_ptr<FailureLog>> logs;

    void remember(const std::string& key, const std::shared_ptr<FailureLog>& log) {
        std::lock_guard guard(lock);
        std::erase_if(logs, [](const auto& entry) { return entry.second.expired(); });
        logs[key] = log;
    }
    std::shared_ptr<FailureLog> find(const std::string& key) {
        std::lock_guard guard(lock);
        const auto found = logs.find(key);
        return found == logs.end() ? nullptr : found->second.lock();
    }
};

std::shared_ptr<TunerService::OpeningFeeds> TunerService::newOpeningFeeds() {
    return std::make_shared<OpeningFeeds>();
}

TunerService::RelayFactory TunerService::defaultRelayFactory(double endedPlaylistBurstSeconds) {
    return [endedPlaylistBurstSeconds](const std::string& url,
                                       const RelayContext& context) -> std::unique_ptr<OutsideRelay> {
        if (!URLText::isHTTP(url)) {
            return nullptr;
        }
        if (isHLSAddress(url)) {
            return std::make_unique<PacedHLSRelay>(url, context, endedPlaylistBurstSeconds);
        }
        return std::make_unique<Relay<RemoteProxySource>>(url, context);
    };
}

std::string TunerService::feedKey(const RemoteChannelRecord& primary) {
    if (primary.tvgId && !primary.tvgId->empty()) {
        return "remote-tvg:" + *primary.tvgId;
    }
    return "remote-number:" + primary.guideNumber;
}

bool TunerService::looksLikeTransportStream(std::span<const std::uint8_t> head) {
    return head.size() >= transportHeadBytes && head[0] == 0x47 && head[188] == 0x47;
}

std::optional<SharedUpstreamHub::Upstream>
TunerService::openUpstream(const std::vector<RemoteChannelRecord>& providers,
                           const std::shared_ptr<FailureLog>& log,
                           const std::shared_ptr<RemoteSources>& store, const RelayFactory& relays,
                           const RelayContext& context, OutsideTuneLimits limits, std::stop_token stop) {
    using Kind = RemoteGuideSplicer::Parsed::ScheduleState::Kind;
    const Date now = currentDate();
    for (const RemoteChannelRecord& provider : providers) {
        if (stop.stop_requested()) {
            return std::nullopt;
        }
        std::unique_ptr<OutsideRelay> relay = relays ? relays(provider.streamURL, context) : nullptr;
        if (!relay) {
            log->append(provider.name + ": bad URL");
            continue;
        }
        const auto schedule = providerScheduleState(store, provider, now);
        if (schedule.kind == Kind::nothingScheduled) {
            log->append(provider.name + ": nothing is scheduled right now");
            continue;
        }

        // Read until two packets' worth of bytes are in, within the first-chunk limit; a stop of
        // the feed cancels the attempt as well.
        Chunk head;
        std::optional<std::string> failure;
        {
            std::stop_callback onStop(stop, [&relay] { relay->cancel(); });
            FirstChunkWatch watch(*relay, limits.firstRelayChunk);
            try {
                for (std::size_t reads = 0; head.size() < transportHeadBytes && reads < maxHeadReads;
                     ++reads) {
                    auto chunk = relay->nextChunk();
                    if (!chunk) {
                        break;
                    }
                    head.insert(head.end(), chunk->begin(), chunk->end());
                    if (head.size() >= playlistMagic.size() &&
                        std::string_view(reinterpret_cast<const char*>(head.data()), playlistMagic.size()) ==
                            playlistMagic) {
                        break;
                    }
                }
            } catch (...) {
                failure = currentExceptionText();
            }
            if (watch.finish()) {
                failure = "timed out waiting for the stream to start";
            }
        }
        if (stop.stop_requested()) {
            relay->cancel();
            return std::nullopt;
        }
        const auto refuse = [&](const std::string& reason) {
            relay->cancel();
            log->append(provider.name + ": " + reason);
        };
        if (failure) {
            refuse(*failure);
            continue;
        }
        if (head.empty()) {
            refuse("no data");
            continue;
        }
        if (head.size() >= playlistMagic.size() &&
            std::string_view(reinterpret_cast<const char*>(head.data()), playlistMagic.size()) ==
                playlistMagic) {
            refuse("playlist, not media");
            continue;
        }
        if (!looksLikeTransportStream(head)) {
            refuse("not an MPEG transport stream");
            continue;
        }
        const auto trail = relay->trail();
        if (const auto marker = StreamPlausibility::demoMarker(trail)) {
            refuse("provider served a demo clip (" + *marker + "), not the channel");
            continue;
        }
        if (schedule.kind == Kind::airing && !schedule.identifiers.empty()) {
            if (RemoteGuideSplicer::matchesAiring(trail, schedule.identifiers) == std::optional(false)) {
                refuse("serving something other than the scheduled programme");
                continue;
            }
        }

        auto box = std::make_shared<FirstChunkBox>();
        box->chunk = std::move(head);
        std::shared_ptr<OutsideRelay> shared = std::move(relay);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        // The viewers see only that their stream ended; the log says why.
        return SharedUpstreamHub::Upstream{
            [box, shared, cancelled, name = provider.name]() -> std::optional<Chunk> {
                if (auto first = box->take()) {
                    return first;
                }
                try {
                    auto chunk = shared->nextChunk();
                    if (!chunk && !*cancelled) {
                        logger(logCategory::shared)
                            ->info("Feed of {} ended: the provider closed the stream", name);
                    }
                    return chunk;
                } catch (...) {
                    if (!*cancelled) {
                        logger(logCategory::shared)
                            ->warn("Feed of {} ended: {}", name, currentExceptionText());
                    }
                    throw;
                }
            },
            [shared, cancelled] {
                *cancelled = true;
                shared->cancel();
            }};
    }
    return std::nullopt;
}

StreamOpenResult TunerService::openRemoteChannel(const std::string& guideNumber,
                                                 const std::string& clientAddress,
                                                 const std::vector<std::string>& hops,
                                                 std::stop_token stop) const {
    if (!remoteStore_) {
        return StreamOpenResult::notFound();
    }
    std::vector<RemoteChannelRecord> providers;
    try {
        providers = remoteStore_->failoverChannels(guideNumber);
    } catch (const std::exception&) {
        // Counts as no providers.
    }
    if (providers.empty()) {
        return StreamOpenResult::notFound();
    }
    const RemoteChannelRecord primary = providers.front();
    const std::string key = feedKey(primary);
    const auto slot = slotManager_->acquire(primary.id ? -*primary.id : 0, primary.guideNumber, primary.name,
                                            clientAddress);
    if (!slot) {
        return StreamOpenResult::busy();
    }
    const auto slots = slotManager_;
    const auto slotID = slot->id;

    RelayContext context;
    context.headers.push_back(RelayHops::headerLine(hops, discoverInfo().deviceID));
    if (const TunerIdentity me = remoteStore_->tunerIdentity(); !me.hostPorts.empty()) {
        context.refuseConnection = [me](std::string_view address, int port) {
            return me.isSelfConnection(address, port);
        };
    }

    std::shared_ptr<FailureLog> log;
    std::optional<SharedUpstreamHub::Subscription> subscription;
    bool joined = false;
    if (!hub_->isOpening(key)) {
        subscription = hub_->joinFeed(key);
        joined = subscription.has_value();
    }
    if (!subscription) {
        // A new feed, or one still opening: both wait for the first block.
        if (hub_->isOpening(key)) {
            subscription = hub_->joinFeed(key);
            log = openingFeeds_->find(key);
        }
        if (!subscription) {
            log = std::make_shared<FailureLog>();
            openingFeeds_->remember(key, log);
            subscription = hub_->subscribeFeed(key, primary.name,
                                               [providers, log, store = remoteStore_, relays = relayFactory_,
                                                context, limits = outsideLimits_](std::stop_token stop) {
                                                   return openUpstream(providers, log, store, relays, context,
                                                                       limits, std::move(stop));
                                               });
        }
    }
    auto stream = subscription->stream;
    auto cancelSubscription = subscription->cancel;

    std::optional<Chunk> first;
    if (!joined) {
        std::optional<SharedUpstreamHub::Block> block;
        {
            // The tuner's stop ends the wait at once: the viewer leaves the feed.
            const std::stop_callback onStop(stop, [cancelSubscription] { cancelSubscription(); });
            block = stream->next(outsideLimits_.firstFeedChunk);
        }
        if (stop.stop_requested()) {
            cancelSubscription();
            slots->release(slotID);
            return StreamOpenResult::unavailable("the tuner stopped before " + primary.name + " began");
        }
        if (!block || !*block) {
            cancelSubscription();
            slots->release(slotID);
            const auto reasons = log ? log->all() : std::vector<std::string>{};
            return StreamOpenResult::unavailable(
                "No provider could serve " + primary.name + " — " +
                (reasons.empty() ? "no provider responded" : ::ondaro::joined(reasons)));
        }
        first = Chunk(**block);
    }
    const std::size_t viewers = hub_->viewerCount(key);
    if (joined) {
        slots->updateDetail(slotID,
                            fmt::format("Shared feed — {} — 1 upstream serving {}", primary.name, viewers));
    } else {
        slots->updateDetail(slotID, viewers >= 2 ? fmt::format("Remote proxy — {} — 1 upstream serving {}",
                                                               primary.name, viewers)
                                                 : "Remote proxy — " + primary.name);
    }

    // The viewer's body reads the feed's blocks as they come, with no thread of its own.
    return StreamOpenResult::stream(std::make_unique<ViewerBodyStream>(
        stream, std::move(first), SessionToken::make([cancelSubscription, slots, slotID] {
            cancelSubscription();
            slots->release(slotID);
        }),
        [slots, slotID](std::int64_t byteCount) { slots->recordBytes(slotID, byteCount); }));
}

} // namespace ondaro
