#pragma once

#include "core/tuner/HTTPServer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ondaro {

class TunerService;

// The tuner's HTTP front: the eleven HDHomeRun routes on every IPv4 interface, answered from the
// tuner service at the moment of each request.
class TunerHTTPServer {
public:
    static constexpr std::chrono::milliseconds requestTimeout{15'000};
    static constexpr std::chrono::milliseconds listenLimit{5'000};
    static constexpr std::chrono::milliseconds stopGrace{1'000};
    static constexpr std::size_t tuneBlockSize = 32768;
    // A tune whose stream has no bytes within this long is refused (806), as an outside feed is.
    static constexpr std::chrono::milliseconds firstBytesLimit{20'000};
    // A tune is refused (806) unless this many descriptors can be had for what its stream opens:
    // an item's file for its pictures and again for its sound, or ffmpeg's pipes.
    static constexpr std::size_t tuneDescriptors = 6;
    // A guide whose stations cannot be read within this long is answered 500.
    static constexpr std::chrono::milliseconds guideStartLimit{60'000};

    explicit TunerHTTPServer(std::shared_ptr<TunerService> service, std::string bindAddress = "0.0.0.0");
    ~TunerHTTPServer();
    TunerHTTPServer(const TunerHTTPServer&) = delete;
    TunerHTTPServer& operator=(const TunerHTTPServer&) = delete;

    // Told of a tune refused with 806 once the channel was found, with the reason, on a worker
    // thread: such a tune may have held a tuner for a while, and its reason belongs beside that.
    // Set before start().
    using TuneFailureListener = std::function<void(const std::string& guideNumber, const std::string& client,
                                                   const std::string& reason)>;
    void setTuneFailureListener(TuneFailureListener listener);

    // Stops any running server first. Throws HTTPServerError when the port cannot be bound or
    // the server does not listen in time.
    void start(std::uint16_t port);
    // Tunes still waiting for their stream's first bytes are refused at once rather than waited
    // for (up to `firstBytesLimit`); then the server stops as HTTPServer::stop does.
    void stop();
    bool isRunning() const;
    // The bound port while running (the kernel's choice for port 0).
    std::uint16_t port() const;
    // Why start(port) would fail to listen now, or nothing; the running server is left alone.
    std::optional<std::string> listenFailure(std::uint16_t port) const {
        return HTTPServer::listenFailure(bindAddress_, port);
    }

    void registerRoutes(HTTPServer& server);

    // The last non-empty piece of a path ("/auto/x/v7/" gives "v7").
    static std::string lastPathSegment(std::string_view path);

private:
    class Tunes;

    std::shared_ptr<TunerService> service_;
    std::string bindAddress_;
    // What the tune route keeps from one request to the next, for as long as this server lives.
    std::shared_ptr<Tunes> tunes_;
    mutable std::mutex mutex_;
    std::unique_ptr<HTTPServer> server_;
};

} // namespace ondaro
