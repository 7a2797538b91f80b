#pragma once

#include "core/sources/HLSPlaylist.h"
#include "core/sources/URLLoader.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// The relay's own failures, each with the text the tuner shows after the channel's name.
class HLSError : public std::runtime_error {
public:
    enum class Kind {
        badStatus,                // "upstream returned HTTP 404"
        notAPlaylist,             // also a fifth master playlist in a row, or playlists nested in segments
        unsupportedSegmentFormat, // fMP4: an "#EXT-X-MAP", or a segment opening with an MP4 box
        packedAudio,              // segments of bare audio (ID3 or ADTS first)
        encrypted,                // "#EXT-X-KEY" with a METHOD other than NONE
        unsupportedAddress,       // a variant or segment that is not http or https
        stalled,
    };

    explicit HLSError(Kind kind, long status = 0);

    Kind kind() const { return kind_; }
    long status() const { return status_; }

private:
    Kind kind_;
    long status_;
};

// Relays one outside HLS stream of MPEG-TS segments: each block is one whole segment, unchanged.
// Follows a master playlist to its highest-bandwidth variant (the first listed among equals), starts
// a live stream 3 segments from its edge, polls the media playlist when the queue runs dry, and
// gives up when the upstream stops publishing. A media playlist is loaded again no sooner than
// pollPause() after its last load, whether or not that load brought anything new: an upstream that
// changes its playlist at every load is polled at the same pace as one that does not. The relay
// itself does not pace its blocks; it tells where each one ends on the stream's own clock
// (streamSeconds()), for the consumer to send them no faster than real time. A segment counts what
// its own timestamps span where they tell it, else its listed duration, either bounded by its
// playlist's target duration (segmentSeconds()): a listed duration that lies, however short or
// long, neither lets the consumer run ahead of the media nor holds it longer than the media plays.
//
// Threading: nextChunk() is called by one consumer, one call at a time, and does its loads on the
// calling thread. cancel() and trail() may be called from any thread at any time; cancel() wakes a
// load in flight and a pause between polls.
class HLSProxySource {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout{15'000};
        // No byte for this long, once connected, fails a load.
        std::chrono::milliseconds idleTimeout{15'000};
        // The most one playlist or segment transfer may take.
        std::chrono::milliseconds transferTimeout{60'000};
        // No segment delivered for this long while polling a live playlist: `stalled`. Counted from
        // the later of the last block handed out and the moment the consumer asked again, so a
        // consumer that was busy elsewhere does not count against the upstream.
        std::chrono::milliseconds stallTimeout{45'000};
        // The pause between polls is half the target duration, but at least this.
        std::chrono::milliseconds minimumPollPause{1'000};
        // A playlist's target duration is taken as at least this.
        std::chrono::milliseconds minimumTargetDuration{1'000};
        // A segment whose playlist gives no target duration and whose own timestamps tell nothing
        // counts at most this; such a playlist is polled as if this were its target.
        std::chrono::milliseconds untimedSegmentDuration{1'000};
        // The seconds a segment's own timestamps span; none when they tell nothing. Given by whoever
        // reads the segments' format; without it a segment is judged by its playlist alone.
        std::function<std::optional<double>(std::span<const std::uint8_t> segment)> measureSegment{};
        std::size_t maxPlaylistBytes = 4 * 1024 * 1024;
        std::size_t maxSegmentBytes = 64 * 1024 * 1024;
        // Segments waiting for download: a live playlist keeps its newest, an ended one its oldest
        // (the rest follow from a later load of the same playlist).
        std::size_t maxQueuedSegments = 64;
        int maxMasterHops = 4;
        // Segments that turned out to be playlists, followed within one nextChunk().
        int maxSegmentSwitches = 4;
        std::size_t maxTrailEntries = 16;
        // Sent with every request, and the judge of every connection (see URLRequest).
        std::vector<std::string> headers{};
        std::function<bool(std::string_view address, int port)> refuseConnection{};
    };

    // Two constructors rather than a default argument: g++ cannot default a nested aggregate with
    // member initializers inside its enclosing class. Neither touches the network.
    explicit HLSProxySource(std::string url);
    HLSProxySource(std::string url, Options options);
    // Cancels. Nothing runs on a thread of its own, so there is nothing else to wait for.
    ~HLSProxySource();
    HLSProxySource(const HLSProxySource&) = delete;
    HLSProxySource& operator=(const HLSProxySource&) = delete;

    // The next segment's bytes; none at the end of an ended playlist or once cancelled. The first
    // call does everything needed to reach the first segment. Throws HLSError or URLLoadError;
    // never throws once cancelled. After a failure a further call goes on from where it stopped.
    std::optional<std::vector<std::uint8_t>> nextChunk();
    void cancel();

    // The playlists fetched and the first segment of each media playlist loaded, each once, in the
    // order first seen, percent-escapes decoded (as written when they cannot be). It stops growing
    // once the first block is out, and at `maxTrailEntries`.
    std::vector<std::string> trail() const;

    // Where the segment last handed out ends on the stream's own clock: the segmentSeconds() of
    // every segment handed out so far.
    double streamSeconds() const { return streamSeconds_; }
    // Whether the segment last handed out may not follow the one before it on one clock, as far
    // as the upstream tells: listed after an "#EXT-X-DISCONTINUITY" (or after a segment passed
    // over that was), or the first from another media playlist or after the upstream started its
    // numbering again. Its own timestamps tell the rest.
    bool discontinuity() const { return discontinuity_; }
    // Whether the segment last handed out belongs to the live-edge start, which may go out at once:
    // the segments the first load of a live media playlist queued before any block went out.
    bool withinLiveEdge() const { return withinLiveEdge_; }
    // The seconds of the live-edge start handed out so far (all of it once a block beyond it is
    // out). None when none of it went out, as when the stream began with an ended playlist.
    std::optional<double> liveEdgeSeconds() const { return liveEdgeSeconds_; }

    // The pause between two polls of a playlist with this target duration.
    static std::chrono::milliseconds pollPause(double targetDuration, const Options& options);
    // The seconds a segment counts on the stream's clock: what its own timestamps span
    // (`measured`) where that is a number above 0, shorter or longer than listed, but at most half a
    // second past its playlist's target duration where it has one. Otherwise its listed duration
    // where that is a number above 0, but at most the target duration, or `untimedSegmentDuration`
    // without one; a segment listed without a usable duration counts that bound. Never more than
    // `stallTimeout`.
    static double segmentSeconds(double listed, std::optional<double> targetDuration,
                                 std::optional<double> measured, const Options& options);

private:
    enum class Step { goOn, stop };

    // Loads the media playlist (through master playlists on the first load) until new segments
    // are queued or the playlist has ended. `stop` when cancelled.
    Step refresh(std::chrono::steady_clock::time_point stallSince);
    void record(const std::string& url);
    bool isCancelled() const;
    // False when cancelled during the pause.
    bool pauseUntil(std::chrono::steady_clock::time_point until);
    // A segment waiting for download, with what its playlist said of it when it was queued.
    struct Queued {
        HLSPlaylist::Segment segment;
        std::optional<double> targetDuration;
        bool liveEdge = false;
    };

    // Queues the segments a load brings; false when there are none.
    bool queueSelected(const HLSPlaylist& playlist);
    std::optional<URLResponse> load(const std::string& url, std::size_t maxBytes);

    const std::string initialURL_;
    const Options options_;
    const std::shared_ptr<URLCancellation> cancellation_ = std::make_shared<URLCancellation>();

    mutable std::mutex lock_; // guards `cancelled_` and the trail
    std::condition_variable wake_;
    bool cancelled_ = false;
    std::vector<std::string> trail_;
    bool trailClosed_ = false;

    // The consumer's alone.
    std::optional<std::string> mediaPlaylistURL_;
    std::deque<Queued> queue_;
    // The newest sequence queued from the current media playlist; none before its first load.
    std::optional<std::int64_t> lastQueued_;
    // The first sequence of the last load; a later load wholly below it is an upstream restart.
    std::optional<std::int64_t> windowStart_;
    // The last media playlist's, at least `minimumTargetDuration`; none where it gives none.
    std::optional<double> targetDuration_;
    bool finished_ = false;
    // When the last load of `mediaPlaylistURL_` began; none before its first load.
    std::optional<std::chrono::steady_clock::time_point> lastMediaLoad_;
    double streamSeconds_ = 0;
    bool handedOut_ = false; // a block went out
    bool withinLiveEdge_ = false;
    bool discontinuity_ = false;
    // A discontinuity whose segment did not go out: the next one that does carries it.
    bool pendingDiscontinuity_ = false;
    std::optional<double> liveEdgeSeconds_;
};

} // namespace ondaro
