#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ondaro {

// Every load of an outside URL (playlists, guides, streams) goes through libcurl here: http and
// https only, also after a redirect; a bounded number of redirects; a bounded body; time limits;
// and a cancellation that wakes a waiting load at once. The "User-Agent" is "Ondaro".

class URLLoadError : public std::runtime_error {
public:
    enum class Kind {
        badURL,            // not a URL, or no host
        unsupportedScheme, // anything but http and https, also as a redirect target
        tooManyRedirects,
        bodyTooLarge,
        timedOut,
        cannotResolve,
        cannotConnect,
        connectionLost, // reset or closed mid-body
        badStatus,      // an HTTP status outside 200…299; `status` holds it
        cancelled,
        leadsHome, // the connection would reach this tuner itself
        other,
    };

    URLLoadError(Kind kind, std::string message, long status = 0);

    Kind kind() const { return kind_; }
    long status() const { return status_; }
    // Failures worth another try: time-outs, lookups, refused or lost connections.
    bool isTransient() const;

private:
    Kind kind_;
    long status_;
};

// Shared by a load and whoever may stop it; cancel() wakes the load from any thread. One
// cancellation may serve several loads, one after another or at once.
class URLCancellation {
public:
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

    // For the loads themselves: a load in progress registers how to wake it, and unregisters before
    // it lets go of what the wakeup touches (no wakeup runs once removeWakeup has returned).
    std::uint64_t addWakeup(std::function<void()> wakeup);
    void removeWakeup(std::uint64_t id);

private:
    std::atomic<bool> cancelled_{false};
    std::mutex lock_;
    std::uint64_t nextID_ = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wakeups_;
};

struct URLRequest {
    std::string url;
    std::chrono::milliseconds connectTimeout{15'000};
    // No byte for this long, once connected, ends the load with `timedOut`.
    std::chrono::milliseconds idleTimeout{15'000};
    // The whole load; none for a stream.
    std::optional<std::chrono::milliseconds> totalTimeout = std::chrono::milliseconds(60'000);
    std::size_t maxBodyBytes = 64 * 1024 * 1024;
    int maxRedirects = 5;
    // The body of an answer outside 200…299 is delivered instead of failing with `badStatus`: some
    // devices send their JSON with an error status.
    bool acceptAnyStatus = false;
    // Extra request header lines ("Name: value").
    std::vector<std::string> headers{};
    // Asked with the address and port of every connection, redirects included, once it stands
    // and before anything is sent; true ends the load with `leadsHome`. Whatever a name resolves
    // to is judged, so an alias of this machine is caught as well as its numbers.
    std::function<bool(std::string_view address, int port)> refuseConnection{};
};

struct URLResponse {
    long status = 0;
    std::string effectiveURL; // after redirects
    std::string contentType;
    std::vector<std::uint8_t> body;
};

namespace URLText {
// True when the text parses as an absolute http or https URL with a host.
bool isHTTP(std::string_view url);
// The URL for logs and status texts: user name, password and query values replaced by "…".
std::string redacted(std::string_view url);
// Percent-escapes decoded; none when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percentDecoded(std::string_view text);
} // namespace URLText

namespace URLLoader {
// One GET. A status outside 200…299 throws `badStatus` unless the request accepts any status. Blocks the
// calling thread; `cancellation` (may be null) ends it early with `cancelled`.
URLResponse fetch(const URLRequest& request, const std::shared_ptr<URLCancellation>& cancellation = {});

// Takes one block of a body as it arrives; false ends the load with `other`, the sink knowing why.
using BodySink = std::function<bool(std::span<const std::uint8_t> block)>;
// One GET as fetch() makes it, its body handed to `sink` as it arrives and never held whole: the
// response's body stays empty. Only blocks within the request's `maxBodyBytes` reach the sink.
URLResponse fetchInto(const URLRequest& request, const BodySink& sink,
                      const std::shared_ptr<URLCancellation>& cancellation = {});
} // namespace URLLoader

} // namespace ondaro
