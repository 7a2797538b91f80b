#include "core/tuner/TunerHTTPServer.h"

#include "core/common/Log.h"
#include "core/database/SettingsStore.h"
#include "core/stations/GuideValidator.h"
#include "core/tuner/HDHRModels.h"
#include "core/tuner/TunerService.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>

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

HTTPResponse tuneError(int status, const char* error) {
    HTTPResponse response = empty(status);
    response.headers.emplace_back("X-HDHomeRun-Error", error);
    return response;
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

} // namespace

TunerHTTPServer::TunerHTTPServer(std::shared_ptr<TunerService> service, std::string bindAddress)
    : service_(std::move(service))
    , bindAddress_(std::move(bindAddress)) {}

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

    server.addRoute("GET", "/discover.json",
                    [service](const HTTPRequest&) { return json(service->discoverInfo(), "{}"); });

    // Another instance is given only our stations: the outside channels we republish may be its
    // own, and taking them back would make a loop.
    server.addRoute("GET", "/lineup.json", [service](const HTTPRequest& request) {
        try {
            if (relayHops(request)) {
                return withBody(jsonType, service->lineupSnapshot()->stationLineupJSON);
            }
            return withBody(jsonType, service->lineupJSON());
        } catch (const std::exception&) {
            // An unreadable lineup is answered as an empty one.
            return withBody(jsonType, "[]");
        }
    });

    server.addRoute("GET", "/lineup_status.json",
                    [](const HTTPRequest&) { return json(LineupStatus{}, "{}"); });

    server.addRoute("POST", "/lineup.post", [](const HTTPRequest&) { return empty(200); });

    // Sent from the current snapshot as it is written, so that the first bytes go out at once
    // and the document is never whole in memory.
    server.addRoute("GET", "/xmltv.xml", [service, log](const HTTPRequest&) {
        auto snapshot = service->guideSnapshot(currentDate());
        if (const auto failure = snapshot->waitUntilStarted(guideStartLimit)) {
            log->error("xmltv generation failed: {}", *failure);
            return empty(500);
        }
        HTTPResponse response;
        response.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
        response.stream = service->guideBody(std::move(snapshot));
        response.blockSize = TunerService::guidePageBytes;
        return response;
    });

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

    server.addRoute("GET", "/playlist.m3u", [service](const HTTPRequest& request) {
        try {
            if (relayHops(request)) {
                return withBody("audio/x-mpegurl", service->lineupSnapshot()->stationM3U);
            }
            return withBody("audio/x-mpegurl", service->m3u());
        } catch (const std::exception&) {
            return empty(500);
        }
    });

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

    server.addRoute("GET", "/auto/*", [service, log](const HTTPRequest& request) {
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
        auto result = service->openStream(guideNumber, client, hops);
        switch (result.kind()) {
        case StreamOpenResult::Kind::stream: {
            HTTPResponse response;
            response.headers.emplace_back("Content-Type", "video/mp2t");
            response.stream = result.takeBody();
            response.blockSize = tuneBlockSize;
            return response;
        }
        case StreamOpenResult::Kind::notFound:
            return tuneError(404, "801 Unknown Channel");
        case StreamOpenResult::Kind::busy:
            log->info("All tuners in use — rejecting tune for {}", guideNumber);
            return tuneError(503, "805 All Tuners In Use");
        case StreamOpenResult::Kind::unavailable:
            log->error("Tune failed for {}: {}", guideNumber, result.reason());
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
