#include "core/sources/HLSProxySource.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

namespace ondaro {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view playlistHeader = "#EXTM3U";
constexpr std::size_t liveEdgeSegments = 3;
// An MP4 box header: a 32-bit size, then the four-letter type. Boxes that open an fMP4 segment.
constexpr std::size_t boxTypeOffset = 4;
constexpr std::size_t shortestBoxedSegment = 12;
constexpr std::array<std::string_view, 6> fragmentBoxes = {"ftyp", "styp", "moof", "sidx", "emsg", "prft"};
// Packed audio opens with an ID3 tag (for its timestamp) or straight with an ADTS frame, whose
// 12-bit sync word is followed by a layer of 0.
constexpr std::string_view id3Tag = "ID3";
constexpr std::uint8_t adtsSyncHigh = 0xFF;
constexpr std::uint8_t adtsSyncLowMask = 0xF6;
constexpr std::uint8_t adtsSyncLow = 0xF0;
// No playlist is polled less often than this, whatever target duration it announces.
constexpr double longestTargetDuration = 3600;
// A listed duration rounded to the nearest second must not pass the target duration: a segment
// may play up to this much longer than its target.
constexpr double targetRoundingSeconds = 0.5;

std::string textOf(HLSError::Kind kind, long status) {
    using Kind = HLSError::Kind;
    switch (kind) {
    case Kind::badStatus:
        return fmt::format("upstream returned HTTP {}", status);
    case Kind::notAPlaylist:
        return "URL did not return an HLS playlist";
    case Kind::unsupportedSegmentFormat:
        return "stream uses fMP4 segments (not MPEG-TS)";
    case Kind::packedAudio:
        return "stream uses packed audio segments (not MPEG-TS)";
    case Kind::encrypted:
        return "encrypted HLS is not supported";
    case Kind::unsupportedAddress:
        return "playlist points to an address that is not http or https";
    case Kind::stalled:
        return "upstream stopped publishing new segments";
    }
    return "HLS relay failed";
}

bool startsWith(const std::vector<std::uint8_t>& bytes, std::string_view prefix, std::size_t offset = 0) {
    return bytes.size() >= offset + prefix.size() &&
           std::memcmp(bytes.data() + offset, prefix.data(), prefix.size()) == 0;
}

bool isFragmentedMP4(const std::vector<std::uint8_t>& body) {
    return body.size() >= shortestBoxedSegment &&
           std::any_of(fragmentBoxes.begin(), fragmentBoxes.end(),
                       [&](std::string_view box) { return startsWith(body, box, boxTypeOffset); });
}

bool isPackedAudio(const std::vector<std::uint8_t>& body) {
    return startsWith(body, id3Tag) ||
           (body.size() >= 2 && body[0] == adtsSyncHigh && (body[1] & adtsSyncLowMask) == adtsSyncLow);
}

// UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string decodedText(const std::vector<std::uint8_t>& body) {
    const auto text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(reinterpret_cast<const char*>(body.data()), static_cast<std::int32_t>(body.size())));
    std::string result;
    text.toUTF8String(result);
    return result;
}

} // namespace

HLSError::HLSError(Kind kind, long status)
    : std::runtime_error(textOf(kind, status))
    , kind_(kind)
    , status_(status) {}

HLSProxySource::HLSProxySource(std::string url)
    : HLSProxySource(std::move(url), Options{}) {}

HLSProxySource::HLSProxySource(std::string url, Options options)
    : initialURL_(std::move(url))
    , options_(options) {}

HLSProxySource::~HLSProxySource() {
    cancel();
}

double HLSProxySource::segmentSeconds(double listed, std::optional<double> targetDuration,
                                      std::optional<double> measured, const Options& options) {
    const auto usable = [](std::optional<double> seconds) {
        return seconds && std::isfinite(*seconds) && *seconds > 0;
    };
    // A live playlist that lists nothing new for the stall timeout has stalled: no segment of a
    // stream worth relaying lasts longer.
    const double longest = std::chrono::duration<double>(options.stallTimeout).count();
    if (usable(measured)) {
        // The segment's own clock is its length, whatever the playlist lists. It is believed up to
        // the longest segment the playlist allows (its target, which a listed duration may pass by
        // less than the half second it rounds away), and without a target up to the stall timeout:
        // beyond that the clock itself is broken (damaged PCRs), and the channel is held no longer.
        const double allowed = usable(targetDuration) ? *targetDuration + targetRoundingSeconds : longest;
        return std::min({*measured, allowed, longest});
    }
    const double most = std::min(usable(targetDuration)
                                     ? *targetDuration
                                     : std::chrono::duration<double>(options.untimedSegmentDuration).count(),
                                 longest);
    return usable(listed) ? std::min(listed, most) : most;
}

std::chrono::milliseconds HLSProxySource::pollPause(double targetDuration, const Options& options) {
    const double half = std::clamp(targetDuration, 0.0, longestTargetDuration) * 0.5;
    return std::max(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(half)),
        options.minimumPollPause);
}

std::optional<std::vector<std::uint8_t>> HLSProxySource::nextChunk() {
    const auto stallSince = Clock::now();
    int switches = 0;
    for (;;) {
        if (isCancelled()) {
            return std::nullopt;
        }
        if (!queue_.empty()) {
            const auto [segment, targetDuration, liveEdge] = std::move(queue_.front());
            queue_.pop_front();
            if (!URLText::isHTTP(segment.url)) {
                throw HLSError(HLSError::Kind::unsupportedAddress);
            }
            auto response = load(segment.url, options_.maxSegmentBytes);
            if (!response) {
                return std::nullopt;
            }
            auto& body = response->body;
            pendingDiscontinuity_ = pendingDiscontinuity_ || segment.discontinuity;
            if (body.empty()) {
                continue;
            }
            if (startsWith(body, playlistHeader)) {
                // The segment is itself a playlist: load it afresh, live edge and all.
                if (++switches > options_.maxSegmentSwitches) {
                    throw HLSError(HLSError::Kind::notAPlaylist);
                }
                mediaPlaylistURL_ = segment.url;
                lastMediaLoad_.reset();
                pendingDiscontinuity_ = pendingDiscontinuity_ || handedOut_;
                queue_.clear();
                finished_ = false;
                lastQueued_.reset();
                windowStart_.reset();
                continue;
            }
            if (isFragmentedMP4(body)) {
                throw HLSError(HLSError::Kind::unsupportedSegmentFormat);
            }
            if (isPackedAudio(body)) {
                throw HLSError(HLSError::Kind::packedAudio);
            }
            {
                std::lock_guard guard(lock_);
                trailClosed_ = true;
            }
            const auto measured =
                options_.measureSegment ? options_.measureSegment(body) : std::optional<double>();
            const double seconds = segmentSeconds(segment.duration, targetDuration, measured, options_);
            streamSeconds_ += seconds;
            handedOut_ = true;
            withinLiveEdge_ = liveEdge;
            discontinuity_ = std::exchange(pendingDiscontinuity_, false);
            if (liveEdge) {
                liveEdgeSeconds_ = liveEdgeSeconds_.value_or(0) + seconds;
            }
            return std::move(body);
        }
        if (finished_) {
            return std::nullopt;
        }
        // Segments keep coming but none gives a block (all empty): that is no progress either.
        if (Clock::now() - stallSince > options_.stallTimeout) {
            throw HLSError(HLSError::Kind::stalled);
        }
        if (refresh(stallSince) == Step::stop) {
            return std::nullopt;
        }
    }
}

HLSProxySource::Step HLSProxySource::refresh(Clock::time_point stallSince) {
    std::string url = mediaPlaylistURL_.value_or(initialURL_);
    int hops = 0;
    const double untimedTarget = std::chrono::duration<double>(options_.untimedSegmentDuration).count();
    for (;;) {
        // Whatever the last load brought, the next one waits its turn.
        if (lastMediaLoad_ && mediaPlaylistURL_ && url == *mediaPlaylistURL_ &&
            !pauseUntil(*lastMediaLoad_ +
                        std::min(pollPause(targetDuration_.value_or(untimedTarget), options_),
                                 options_.stallTimeout))) {
            return Step::stop;
        }
        const auto loadStarted = Clock::now();
        record(url);
        auto response = load(url, options_.maxPlaylistBytes);
        if (!response) {
            return Step::stop;
        }
        // Relative addresses resolve against where the text really came from.
        const std::string& base = response->effectiveURL.empty() ? url : response->effectiveURL;
        if (base != url) {
            record(base);
        }
        const auto playlist = HLSPlaylist::parse(decodedText(response->body), base);
        if (!playlist) {
            throw HLSError(HLSError::Kind::notAPlaylist);
        }

        if (!playlist->variants.empty()) {
            // The highest bandwidth; the first listed among equals.
            const auto best =
                std::max_element(playlist->variants.begin(), playlist->variants.end(),
                                 [](const auto& a, const auto& b) { return a.bandwidth < b.bandwidth; });
            if (hops >= options_.maxMasterHops) {
                throw HLSError(HLSError::Kind::notAPlaylist);
            }
            if (!URLText::isHTTP(best->url)) {
                throw HLSError(HLSError::Kind::unsupportedAddress);
            }
            url = best->url;
            ++hops;
            continue;
        }

        if (playlist->hasInitSection) {
            throw HLSError(HLSError::Kind::unsupportedSegmentFormat);
        }
        mediaPlaylistURL_ = url;
        lastMediaLoad_ = loadStarted;
        const auto& segments = playlist->segments;
        if (!segments.empty()) {
            record(segments.front().url);
        }
        const double shortest = std::chrono::duration<double>(options_.minimumTargetDuration).count();
        targetDuration_ = playlist->targetDuration
                              ? std::optional(std::max(*playlist->targetDuration, shortest))
                              : std::nullopt;

        // A window wholly below the last one's start means the upstream restarted its numbering.
        if (lastQueued_ && windowStart_ && !segments.empty() && segments.back().sequence < *windowStart_) {
            lastQueued_.reset();
            pendingDiscontinuity_ = pendingDiscontinuity_ || handedOut_;
        }
        if (!segments.empty()) {
            windowStart_ = segments.front().sequence;
        }
        if (queueSelected(*playlist)) {
            return Step::goOn;
        }
        if (playlist->hasEndList) {
            finished_ = true;
            return Step::goOn;
        }
        if (Clock::now() - stallSince > options_.stallTimeout) {
            throw HLSError(HLSError::Kind::stalled);
        }
    }
}

bool HLSProxySource::queueSelected(const HLSPlaylist& playlist) {
    const auto& segments = playlist.segments;
    std::vector<HLSPlaylist::Segment> selected;
    // The stream starts with the live edge of a first load, which may go out at once.
    const bool liveEdge = !handedOut_ && !lastQueued_ && !playlist.hasEndList;
    if (!lastQueued_) {
        const bool whole = playlist.hasEndList || segments.size() <= liveEdgeSegments;
        selected.assign(whole ? segments.begin() : segments.end() - liveEdgeSegments, segments.end());
    } else {
        std::copy_if(segments.begin(), segments.end(), std::back_inserter(selected),
                     [last = *lastQueued_](const auto& segment) { return segment.sequence > last; });
    }
    if (selected.empty()) {
        return false;
    }
    if (std::any_of(selected.begin(), selected.end(),
                    [](const auto& segment) { return segment.encrypted; })) {
        throw HLSError(HLSError::Kind::encrypted);
    }
    // An ended playlist is read from its start, the rest on a later load; a live one keeps its edge.
    bool whole = true;
    if (selected.size() > options_.maxQueuedSegments) {
        whole = false;
        const auto excess = static_cast<std::ptrdiff_t>(selected.size() - options_.maxQueuedSegments);
        if (playlist.hasEndList) {
            selected.erase(selected.end() - excess, selected.end());
        } else {
            // What a dropped segment said of the clock holds for the first one kept.
            selected[static_cast<std::size_t>(excess)].discontinuity =
                std::any_of(selected.begin(), selected.begin() + excess + 1,
                            [](const auto& segment) { return segment.discontinuity; });
            selected.erase(selected.begin(), selected.begin() + excess);
        }
    }
    lastQueued_ = std::max_element(selected.begin(), selected.end(), [](const auto& a, const auto& b) {
                      return a.sequence < b.sequence;
                  })->sequence;
    for (auto& segment : selected) {
        queue_.push_back({std::move(segment), targetDuration_, liveEdge});
    }
    if (playlist.hasEndList && whole) {
        finished_ = true;
    }
    return true;
}

std::optional<URLResponse> HLSProxySource::load(const std::string& url, std::size_t maxBytes) {
    const URLRequest request{
        .url = url,
        .connectTimeout = options_.connectTimeout,
        .idleTimeout = options_.idleTimeout,
        .totalTimeout = options_.transferTimeout,
        .maxBodyBytes = maxBytes,
        .headers = options_.headers,
        .refuseConnection = options_.refuseConnection,
    };
    try {
        return URLLoader::fetch(request, cancellation_);
    } catch (const URLLoadError& error) {
        if (isCancelled()) {
            return std::nullopt;
        }
        if (error.kind() == URLLoadError::Kind::badStatus) {
            throw HLSError(HLSError::Kind::badStatus, error.status());
        }
        throw;
    }
}

void HLSProxySource::cancel() {
    {
        std::lock_guard guard(lock_);
        if (cancelled_) {
            return;
        }
        cancelled_ = true;
    }
    wake_.notify_all();
    cancellation_->cancel();
}

bool HLSProxySource::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

bool HLSProxySource::pauseUntil(Clock::time_point until) {
    std::unique_lock guard(lock_);
    return !wake_.wait_until(guard, until, [this] { return cancelled_; });
}

void HLSProxySource::record(const std::string& url) {
    std::lock_guard guard(lock_);
    if (trailClosed_ || trail_.size() >= options_.maxTrailEntries ||
        std::find(trail_.begin(), trail_.end(), url) != trail_.end()) {
        return;
    }
    trail_.push_back(url);
}

std::vector<std::string> HLSProxySource::trail() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> result;
    result.reserve(trail_.size());
    for (const auto& url : trail_) {
        result.push_back(URLText::percentDecoded(url).value_or(url));
    }
    return result;
}

} // namespace ondaro
