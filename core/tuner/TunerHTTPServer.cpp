#include "core/tuner/TunerHTTPServer.h"

#include "core/common/DescriptorRoom.h"
#include "core/common/Log.h"
#include "core/database/SettingsStore.h"
#include "core/stations/GuideValidator.h"
#include "core/tuner/HDHRModels.h"
#include "core/tuner/ThrottledReport.h"
#include "core/tuner/TunerService.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stop_token>

namespace ondaro {

namespace {

constexpr double guideCheckCoverageHours = 24;
const char* const jsonType = "application/json";

HTTPResponse empty(int status) {
    HTTPResponse response;
    response.status = status;
    return response;
}

HTTPResponse withBody(std::string type, std::string body) {
    HTTPResponse response;
    response.headers.emplace_back("Content-Type", std::move(type));
    response.body = std::move(body);
    return response;
}

// JSON routes answer a fallback body rather than fail when encoding does.
template <typename Value>
HTTPResponse json(const Value& value, const char* fallback) {
    try {
        nlohmann::ordered_json encoded = value;
        return withBody(jsonType, encoded.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception&) {
        return withBody(jsonType, fallback);
    }
}

// A body kept ready elsewhere (a snapshot's text), sent without a copy.
HTTPResponse withSharedBody(std::string type, std::shared_ptr<const std::string> body) {
    HTTPResponse response;
    response.headers.emplace_back("Content-Type", std::move(type));
    response.sharedBody = std::move(body);
    return response;
}

template <typename Snapshot>
std::shared_ptr<const std::string> textOf(std::shared_ptr<const Snapshot> snapshot,
                                          std::string Snapshot::*member) {
    const std::string& text = (*snapshot).*member;
    return std::shared_ptr<const std::string>(std::move(snapshot), &text);
}

// The text a JSON route answers for the last value it was given, so that the same value is not
// encoded again for every request. The lock is held only to compare and to hand the text out.
template <typename Value>
class EncodedJSON {
public:
    explicit EncodedJSON(const char* fallback)
        : fallback_(fallback) {}

    std::shared_ptr<const std::string> text(const Value& value) {
        {
            std::lock_guard guard(lock_);
            if (text_ && value_ == value) {
                return text_;
            }
        }
        auto text = std::make_shared<const std::string>(std::move(json(value, fallback_).body));
        std::lock_guard guard(lock_);
        value_ = value;
        text_ = text;
        return text;
    }

private:
    const char* fallback_;
    std::mutex lock_;
    Value value_{};
    std::shared_ptr<const std::string> text_;
};

// A quick answer that cannot be made is left to the route's handler on the worker pool, which
// answers (or fails) as it always has.
template <typename Make>
HTTPQuickHandler quickly(Make make) {
    return [make = std::move(make)](const HTTPRequest& request) -> std::optional<HTTPResponse> {
        try {
            return make(request);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
}

HTTPResponse tuneError(int status, const char* error) {
    HTTPResponse response = empty(status);
    response.headers.emplace_back("X-HDHomeRun-Error", error);
    return response;
}

// A shortage of descriptors is the process's, and refuses every tune while it lasts: it is logged
// once a minute, with the count of tunes refused meanwhile, whether the tune was refused before
// it opened anything or its stream ran short opening its item (`reason` then says which file).
void reportTuneWithoutDescriptors(ThrottledReport& refusals, spdlog::logger& log,
                                  const std::string& guideNumber,
                                  std::string_view reason = DescriptorRoom::streamShortage) {
    const auto earlier = refusals.due();
    if (earlier && *earlier > 0) {
        log.error("Tune failed for {}: {} ({} more tunes refused for want of descriptors since the last "
                  "report)",
                  guideNumber, reason, *earlier);
    } else if (earlier) {
        log.error("Tune failed for {}: {}", guideNumber, reason);
    }
}

// The devices a request came through, when another instance sent it.
std::optional<std::vector<std::string>> relayHops(const HTTPRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (name.size() == RelayHops::headerName.size() &&
            std::equal(name.begin(), name.end(), RelayHops::headerName.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return RelayHops::parse(value);
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> segmentInteger(std::string_view path) {
    return settingText::decimal(TunerHTTPServer::lastPathSegment(path));
}

// One text of the lineup snapshot: sent at once while the snapshot is current, else from the worker
// pool, which builds it (`unreadable` answers when it cannot). Another instance asking (with the
// hops header) gets `stationsOnly`.
using LineupText = std::string TunerService::LineupSnapshot::*;
void addLineupDocument(HTTPServer& server, const std::shared_ptr<TunerService>& service, std::string path,
                       std::string type, LineupText text, LineupText stationsOnly,
                       HTTPResponse (*unreadable)()) {
    const auto textFor = [text, stationsOnly](const HTTPRequest& request) {
        return relayHops(request) ? stationsOnly : text;
    };
    server.addRoute(
        "GET", std::move(path),
        [service, type, textFor, unreadable](const HTTPRequest& request) {
            try {
                return withSharedBody(type, textOf(service->lineupSnapshot(), textFor(request)));
            } catch (const std::exception&) {
                return unreadable();
            }
        },
        quickly([service, type, textFor](const HTTPRequest& request) -> std::optional<HTTPResponse> {
            if (auto snapshot = service->currentLineupSnapshot()) {
                return withSharedBody(type, textOf(std::move(snapshot), textFor(request)));
            }
            return std::nullopt;
        }));
}

} // namespace

// The tune route's own state. The tunes refused for want of descriptors are reported through one
// count, once a minute. The tunes whose worker waits for their stream's first bytes are known, so
// that a stop ends those waits at once, and refuses those that begin afterwards, until the next
// start: the workers are then free to be joined, where a stream whose item is slow to open would
// hold the stop for up to `firstBytesLimit`.
class TunerHTTPServer::Tunes {
public:
    // Set before the server starts.
    TuneFailureListener failed;
    ThrottledReport shortages;

    // False when the server is stopping: the tune is not to wait.
    bool addWaiting(HTTPBodyStream& body) {
        std::lock_guard guard(lock_);
        if (stopping_) {
            return false;
        }
        waiting_.insert(&body);
        return true;
    }
    void removeWaiting(HTTPBodyStream& body) {
        std::lock_guard guard(lock_);
        waiting_.erase(&body);
    }
    bool stopping() const {
        std::lock_guard guard(lock_);
        return stopping_;
    }
    // Stopped by the server's stop: an outside tune waiting for its feed's first block is refused.
    std::stop_token stopToken() const {
        std::lock_guard guard(lock_);
        return stopSource_.get_token();
    }
    // The lock is held while the bodies are cancelled, so that none is removed (and destroyed)
    // meanwhile; a cancel only wakes the wait and stops the stream, and never blocks.
    void stop() {
        std::lock_guard guard(lock_);
        stopping_ = true;
        stopSource_.request_stop();
        for (HTTPBodyStream* body : waiting_) {
            body->cancel();
        }
    }
    void start() {
        std::lock_guard guard(lock_);
        stopping_ = false;
        stopSource_ = std::stop_source();
    }

private:
    mutable std::mutex lock_;
    std::set<HTTPBodyStream*> waiting_;
    bool stopping_ = false;
    std::stop_source stopSource_;
};

TunerHTTPServer::TunerHTTPServer(std::shared_ptr<TunerService> service, std::string bindAddress)
    : service_(std::move(service))
    , bindAddress_(std::move(bindAddress))
    , tunes_(std::make_shared<Tunes>()) {}

void TunerHTTPServer::setTuneFailureListener(TuneFailureListener listener) {
    tunes_->failed = std::move(listener);
}

TunerHTTPServer::~TunerHTTPServer() {
    stop();
}

std::string TunerHTTPServer::lastPathSegment(std::string_view path) {
    std::string_view last;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto piece =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) {
            last = piece;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return std::string(last);
}

void TunerHTTPServer::start(std::uint16_t port) {
    stop();
    tunes_->start();
    auto server = std::make_unique<HTTPServer>(bindAddress_, port, requestTimeout);
    registerRoutes(*server);
    std::lock_guard lock(mutex_);
    server->start();
    server_ = std::move(server);
    if (!server_->waitUntilListening(listenLimit)) {
        throw HTTPServerError("the server did not start listening in time");
    }
    logger(logCategory::http)->info("ZU Vizuv listening on port {}", server_->port());
}

void TunerHTTPServer::stop() {
    std::unique_ptr<HTTPServer> server;
    {
        std::lock_guard lock(mutex_);
        server = std::move(server_);
    }
    tunes_->stop();
    if (server) {
        server->stop(stopGrace);
    }
}

bool TunerHTTPServer::isRunning() const {
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
}

std::uint16_t TunerHTTPServer::port() const {
    std::lock_guard lock(mutex_);
    return server_ ? server_->port() : 0;
}

void TunerHTTPServer::registerRoutes(HTTPServer& server) {
    auto service = service_;
    auto log = logger(logCategory::http);

    // The fixed documents are answered on the network thread while what they are made from is
    // current: working that out reads no database and waits for nothing. Else they are (re)made on
    // the worker pool.
    auto discover = std::make_shared<EncodedJSON<DiscoverInfo>>("{}");
    auto discoverJSON = [service, discover](const HTTPRequest&) {
        return withSharedBody(jsonType, discover->text(service->discoverInfo()));
    };
    server.addRoute("GET", "/discover.json", discoverJSON, quickly(discoverJSON));

    // Another instance is given only our stations: the outside channels we republish may be its
    // own, and taking them back would make a loop.
    addLineupDocument(server, service, "/lineup.json", jsonType, &TunerService::LineupSnapshot::lineupJSON,
                      &TunerService::LineupSnapshot::stationLineupJSON,
                      // An unreadable lineup is answered as an empty one.
                      [] { return withBody(jsonType, "[]"); });

    auto lineupStatus = std::make_shared<const std::string>(std::move(json(LineupStatus{}, "{}").body));
    auto lineupStatusJSON = [lineupStatus](const HTTPRequest&) {
        return withSharedBody(jsonType, lineupStatus);
    };
    server.addRoute("GET", "/lineup_status.json", lineupStatusJSON, lineupStatusJSON);

    server.addRoute("POST", "/lineup.post", [](const HTTPRequest&) { return empty(200); });

    // Sent from the current snapshot as it is written, once it has room for its whole size, so
    // that the document is never whole in memory. Its reads run on the guide reader, never here.
    const auto guideResponse = [service](std::shared_ptr<const GuideSnapshot> snapshot) {
        HTTPResponse response;
        response.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
        response.stream = service->guideBody(std::move(snapshot));
        response.blockSize = TunerService::guidePageBytes;
        return response;
    };
    server.addRoute(
        "GET", "/xmltv.xml",
        [service, log, guideResponse](const HTTPRequest&) {
            auto snapshot = service->guideSnapshot(currentDate());
            if (const auto failure = snapshot->waitUntilStarted(guideStartLimit)) {
                log->error("xmltv generation failed: {}", *failure);
                // A disk without room for the document may have it later.
                return empty(snapshot->failedForRoom() ? 503 : 500);
            }
            return guideResponse(std::move(snapshot));
        },
        quickly([service, guideResponse](const HTTPRequest&) -> std::optional<HTTPResponse> {
            if (auto snapshot = service->currentGuideSnapshot(currentDate())) {
                return guideResponse(std::move(snapshot));
            }
            return std::nullopt;
        }));

    server.addRoute("GET", "/guide-check.json", [service, log](const HTTPRequest&) {
        // The guide is checked as it is written, never whole in memory.
        GuideValidator::StreamValidation check;
        std::string playlist;
        try {
            service->writeXMLTV(currentDate(), [&check](std::string_view text) { check.feed(text); });
            playlist = service->m3u();
        } catch (const std::exception& e) {
            log->error("guide check failed: {}", e.what());
            return empty(500);
        }
        const auto report = check.finish(playlist, currentDate(), guideCheckCoverageHours);
        try {
            return withBody(jsonType, GuideValidator::jsonText(report));
        } catch (const std::exception&) {
            return withBody(jsonType, "{}");
        }
    });

    addLineupDocument(server, service, "/playlist.m3u", "audio/x-mpegurl", &TunerService::LineupSnapshot::m3u,
                      &TunerService::LineupSnapshot::stationM3U, [] { return empty(500); });

    server.addRoute("GET", "/logo/*", [service](const HTTPRequest& request) {
        const auto id = segmentInteger(request.path);
        if (!id) {
            return empty(404);
        }
        const auto bytes = service->logoData(*id);
        if (!bytes) {
            return empty(404);
        }
        const bool jpeg = bytes->size() >= 2 && (*bytes)[0] == 0xFF && (*bytes)[1] == 0xD8;
        return withBody(jpeg ? "image/jpeg" : "image/png", std::string(bytes->begin(), bytes->end()));
    });

    server.addRoute("GET", "/art/*", [service](const HTTPRequest& request) {
        const auto id = segmentInteger(request.path);
        if (!id) {
            return empty(404);
        }
        // Read through the service, which keeps the stored path inside the artwork folder.
        auto bytes = service->artworkData(*id);
        if (!bytes) {
            return empty(404);
        }
        return withBody("image/jpeg", std::string(bytes->begin(), bytes->end()));
    });

    server.addRoute("GET", "/auto/*", [service, log, tunes = tunes_](const HTTPRequest& request) {
        const auto segment = lastPathSegment(request.path);
        if (segment.size() < 2 || segment.front() != 'v') {
            return tuneError(404, "801 Unknown Channel");
        }
        const std::string guideNumber = segment.substr(1);
        const std::string client = request.remoteAddress.empty() ? "unknown" : request.remoteAddress;
        log->info("Tune request for channel {} from {}", guideNumber, client);
        const auto hops = relayHops(request).value_or(std::vector<std::string>{});
        if (const auto refusal = RelayHops::refusal(hops, service->discoverInfo().deviceID)) {
            log->error("Tune refused for {}: {}", guideNumber, *refusal);
            return tuneError(503, "806 Tune Failed");
        }
        // The files and pipes a stream opens must be there to be had: a tune that could open only
        // some of them would play without its sound, or without its pictures.
        if (!DescriptorRoom::available(tuneDescriptors)) {
            reportTuneWithoutDescriptors(tunes->shortages, *log, guideNumber);
            return tuneError(503, "806 Tune Failed");
        }
        auto result = service->openStream(guideNumber, client, hops, tunes->stopToken());
        switch (result.kind()) {
        case StreamOpenResult::Kind::stream: {
            // The answer goes out with the first bytes, so that a stream that cannot make any (an
            // ffmpeg that exits at once, no slate) is refused instead of answered with nothing.
            auto body = result.takeBody();
            bool started = false;
            if (body && tunes->addWaiting(*body)) {
                started = body->waitForFirstBytes(firstBytesLimit);
                tunes->removeWaiting(*body);
            }
            if (body && !started && tunes->stopping()) {
                log->info("Tune of {} ended by the tuner's stop before its stream began", guideNumber);
                return tuneError(503, "806 Tune Failed");
            }
            if (!started) {
                // A stream that could not open its item says why (no descriptor was free for it).
                const auto failure = body ? body->failureText() : std::nullopt;
                const std::string reason = failure.value_or("the stream gave no data");
                if (failure && failure->starts_with(DescriptorRoom::streamShortage)) {
                    reportTuneWithoutDescriptors(tunes->shortages, *log, guideNumber, reason);
                } else {
                    log->error("Tune failed for {}: {}", guideNumber, reason);
                }
                if (tunes->failed) {
                    tunes->failed(guideNumber, client, reason);
                }
                return tuneError(503, "806 Tune Failed"); // dropping the body frees its tuner
            }
            HTTPResponse response;
            response.headers.emplace_back("Content-Type", "video/mp2t");
            response.stream = std::move(body);
            response.blockSize = tuneBlockSize;
            response.liveStream = true;
            return response;
        }
        case StreamOpenResult::Kind::notFound:
            return tuneError(404, "801 Unknown Channel");
        case StreamOpenResult::Kind::busy:
            log->info("All tuners in use — rejecting tune for {}", guideNumber);
            return tuneError(503, "805 All Tuners In Use");
        case StreamOpenResult::Kind::unavailable:
            if (tunes->stopping()) {
                log->info("Tune of {} ended by the tuner's stop before its stream began", guideNumber);
                return tuneError(503, "806 Tune Failed");
            }
            log->error("Tune failed for {}: {}", guideNumber, result.reason());
            if (tunes->failed) {
                tunes->failed(guideNumber, client, result.reason());
            }
            return tuneError(503, "806 Tune Failed");
        }
        return tuneError(503, "806 Tune Failed");
    });

    server.addRoute("GET", "/*", [log](const HTTPRequest& request) {
        log->info("Unhandled request: GET {}", request.path);
        return empty(404);
    });
}

} // namespace ondaro
