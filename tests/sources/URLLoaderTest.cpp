#include "core/sources/URLLoader.h"

#include "tests/support/FixtureHTTPServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace ondaro {
namespace {

using testing::FixtureHTTPServer;
using namespace std::chrono_literals;
using Kind = URLLoadError::Kind;

std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A port on 127.0.0.1 with nobody listening.
std::uint16_t closedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

URLLoadError fetchFailure(const URLRequest& request,
                          const std::shared_ptr<URLCancellation>& cancellation = {}) {
    try {
        URLLoader::fetch(request, cancellation);
    } catch (const URLLoadError& error) {
        return error;
    }
    ADD_FAILURE() << "the load of " << request.url << " succeeded";
    return URLLoadError(Kind::other, "no failure");
}

TEST(URLLoaderTest, FetchesBodyStatusAndTypeAndSendsItsUserAgent) {
    std::string head;
    std::mutex headLock;
    // Made after what its handler shares: its threads are joined when it goes.
    FixtureHTTPServer server;
    server.handle("/list.m3u", [&](FixtureHTTPServer::Exchange& exchange) {
        {
            std::lock_guard guard(headLock);
            head = exchange.head() + "target: " + exchange.target();
        }
        exchange.sendHead(200, "audio/x-mpegurl", 7);
        exchange.send("#EXTM3U");
    });

    const auto response = URLLoader::fetch({.url = server.url("/list.m3u?user=a&token=b")});

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(text(response.body), "#EXTM3U");
    EXPECT_EQ(response.contentType, "audio/x-mpegurl");
    EXPECT_EQ(response.effectiveURL, server.url("/list.m3u?user=a&token=b"));
    std::lock_guard guard(headLock);
    EXPECT_NE(head.find("\r\nUser-Agent: Ondaro\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("target: /list.m3u?user=a&token=b"), std::string::npos) << head;
    EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;
}

TEST(URLLoaderTest, FollowsRedirectsUpToTheLimit) {
    FixtureHTTPServer server;
    server.serve("/final", "guide");
    for (int hop = 1; hop <= 6; ++hop) {
        server.redirect("/hop" + std::to_string(hop),
                        hop == 1 ? server.url("/final") : "/hop" + std::to_string(hop - 1),
                        hop % 2 ? 302 : 301);
    }

    const auto response = URLLoader::fetch({.url = server.url("/hop5")});
    EXPECT_EQ(text(response.body), "guide");
    EXPECT_EQ(response.effectiveURL, server.url("/final"));

    const auto error = fetchFailure({.url = server.url("/hop6")});
    EXPECT_EQ(error.kind(), Kind::tooManyRedirects) << error.what();
}

TEST(URLLoaderTest, SendsItsHeadersAndLetsTheJudgeRefuseEveryConnection) {
    std::string head;
    std::mutex headLock;
    // Made after what a handler shares: their threads are joined when they go.
    FixtureHTTPServer home;
    FixtureHTTPServer elsewhere;
    home.serve("/auto/v5", "our own stream");
    elsewhere.redirect("/away", home.url("/auto/v5"));
    elsewhere.handle("/list.m3u", [&](FixtureHTTPServer::Exchange& exchange) {
        {
            std::lock_guard guard(headLock);
            head = exchange.head();
        }
        exchange.sendHead(200, "audio/x-mpegurl", 7);
        exchange.send("#EXTM3U");
    });
    std::vector<std::pair<std::string, int>> judged;
    const auto judge = [&](std::string_view address, int port) {
        judged.emplace_back(std::string(address), port);
        return port == home.port();
    };

    const auto response = URLLoader::fetch({.url = elsewhere.url("/list.m3u"),
                                            .headers = {"X-Ondaro-Hops: 1234ABCD"},
                                            .refuseConnection = judge});
    EXPECT_EQ(text(response.body), "#EXTM3U");
    {
        std::lock_guard guard(headLock);
        EXPECT_NE(head.find("\r\nX-Ondaro-Hops: 1234ABCD\r\n"), std::string::npos) << head;
    }

    // Refused directly, and after a redirect from elsewhere: nothing is read from home.
    for (const auto& url : {home.url("/auto/v5"), elsewhere.url("/away")}) {
        judged.clear();
        const auto error = fetchFailure({.url = url, .refuseConnection = judge});
        EXPECT_EQ(error.kind(), Kind::leadsHome) << url << ": " << error.what();
        ASSERT_FALSE(judged.empty());
        EXPECT_EQ(judged.back(), std::pair(std::string("127.0.0.1"), static_cast<int>(home.port())));
    }
    EXPECT_EQ(home.requestCount("/auto/v5"), 0);
}

TEST(URLLoaderTest, AcceptingAnyStatusDeliversErrorBodiesButStillFollowsRedirects) {
    FixtureHTTPServer server;
    server.serve("/lineup.json", "[]", "application/json", 404);
    server.redirect("/moved", "/lineup.json");
    server.serve("/huge", std::string(2048, 'x'), "text/plain", 500);

    for (const auto* path : {"/lineup.json", "/moved"}) {
        const auto response = URLLoader::fetch({.url = server.url(path), .acceptAnyStatus = true});
        EXPECT_EQ(response.status, 404) << path;
        EXPECT_EQ(text(response.body), "[]") << path;
    }
    EXPECT_EQ(fetchFailure({.url = server.url("/lineup.json")}).kind(), Kind::badStatus);
    EXPECT_EQ(
        fetchFailure({.url = server.url("/huge"), .maxBodyBytes = 1024, .acceptAnyStatus = true}).kind(),
        Kind::bodyTooLarge);
}

struct FailureCase {
    std::string name;
    std::function<void(FixtureHTTPServer&)> setUp;
    std::function<URLRequest(FixtureHTTPServer&)> request;
    Kind kind;
    long status = 0;
};

std::ostream& operator<<(std::ostream& out, const FailureCase& failure) {
    return out << failure.name;
}

class URLLoaderFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(URLLoaderFailureTest, EndsWithTheRightKindAndStatus) {
    FixtureHTTPServer server;
    GetParam().setUp(server);
    const auto error = fetchFailure(GetParam().request(server));
    EXPECT_EQ(error.kind(), GetParam().kind) << error.what();
    EXPECT_EQ(error.status(), GetParam().status) << error.what();
    const bool transient = GetParam().kind == Kind::timedOut || GetParam().kind == Kind::cannotConnect ||
                           GetParam().kind == Kind::connectionLost;
    EXPECT_EQ(error.isTransient(), transient);
}

URLRequest at(FixtureHTTPServer& server, const std::string& path) {
    return {.url = server.url(path), .connectTimeout = 5s, .idleTimeout = 5s};
}

const auto nothing = [](FixtureHTTPServer&) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, URLLoaderFailureTest,
    ::testing::Values(
        FailureCase{"NotFound", nothing, [](auto& s) { return at(s, "/missing"); }, Kind::badStatus, 404},
        FailureCase{"ServerError", [](auto& s) { s.serve("/list", "oops", "text/plain", 500); },
                    [](auto& s) { return at(s, "/list"); }, Kind::badStatus, 500},
        FailureCase{"RedirectWithoutLocationTarget",
                    [](auto& s) { s.serve("/moved", "", "text/plain", 302); },
                    [](auto& s) { return at(s, "/moved"); }, Kind::badStatus, 302},
        FailureCase{"RedirectToFile", [](auto& s) { s.redirect("/list", "file:///etc/passwd"); },
                    [](auto& s) { return at(s, "/list"); }, Kind::unsupportedScheme},
        FailureCase{"RedirectToFTP", [](auto& s) { s.redirect("/list", "ftp://127.0.0.1/list"); },
                    [](auto& s) { return at(s, "/list"); }, Kind::unsupportedScheme},
        FailureCase{"FileURL", nothing, [](auto&) { return URLRequest{.url = "file:///etc/passwd"}; },
                    Kind::unsupportedScheme},
        FailureCase{"FTPURL", nothing, [](auto&) { return URLRequest{.url = "ftp://127.0.0.1/x"}; },
                    Kind::unsupportedScheme},
        FailureCase{"NoScheme", nothing, [](auto&) { return URLRequest{.url = "127.0.0.1/list.m3u"}; },
                    Kind::badURL},
        FailureCase{"NoHost", nothing, [](auto&) { return URLRequest{.url = "http:///list.m3u"}; },
                    Kind::badURL},
        FailureCase{"Empty", nothing, [](auto&) { return URLRequest{.url = ""}; }, Kind::badURL},
        FailureCase{"AnnouncedBodyTooLarge", [](auto& s) { s.serve("/big", std::string(2000, 'x')); },
                    [](auto& s) {
                        auto request = at(s, "/big");
                        request.maxBodyBytes = 1000;
                        return request;
                    },
                    Kind::bodyTooLarge},
        FailureCase{"EndlessBodyTooLarge", [](auto& s) { s.endless("/live", 4096); },
                    [](auto& s) {
                        auto request = at(s, "/live");
                        request.maxBodyBytes = 100'000;
                        return request;
                    },
                    Kind::bodyTooLarge},
        FailureCase{"StalledBeforeHeaders", [](auto& s) { s.stall("/slow"); },
                    [](auto& s) {
                        auto request = at(s, "/slow");
                        request.idleTimeout = 300ms;
                        return request;
                    },
                    Kind::timedOut},
        FailureCase{"StalledMidBody", [](auto& s) { s.stallAfterHeaders("/slow", 100); },
                    [](auto& s) {
                        auto request = at(s, "/slow");
                        request.idleTimeout = 300ms;
                        return request;
                    },
                    Kind::timedOut},
        FailureCase{"SlowPastTheTotalLimit", [](auto& s) { s.endless("/drip", 10, 50ms); },
                    [](auto& s) {
                        auto request = at(s, "/drip");
                        request.totalTimeout = 400ms;
                        return request;
                    },
                    Kind::timedOut},
        FailureCase{"ResetMidBody", [](auto& s) { s.resetMidBody("/list", std::string(10'000, 'x'), 3000); },
                    [](auto& s) { return at(s, "/list"); }, Kind::connectionLost},
        FailureCase{"NobodyListening", nothing,
                    [](auto&) {
                        return URLRequest{.url =
                                              "http://127.0.0.1:" + std::to_string(closedPort()) + "/list"};
                    },
                    Kind::cannotConnect}),
    [](const auto& info) { return info.param.name; });

TEST(URLLoaderTest, CancelWakesEveryStalledLoadThatSharesIt) {
    FixtureHTTPServer server;
    server.stall("/slow");
    auto cancellation = std::make_shared<URLCancellation>();
    // Only the cancellation can end these loads: their limits are far away.
    const URLRequest request{.url = server.url("/slow"), .idleTimeout = 60s, .totalTimeout = 60s};
    std::vector<std::future<URLLoadError>> loads;
    for (int i = 0; i < 2; ++i) {
        loads.push_back(std::async(std::launch::async, [&] { return fetchFailure(request, cancellation); }));
    }
    while (server.requestCount("/slow") < 2) {
        std::this_thread::sleep_for(5ms);
    }
    // Past libcurl's own early timers, so that only the wakeup can end the waits.
    std::this_thread::sleep_for(300ms);
    cancellation->cancel();

    for (auto& load : loads) {
        ASSERT_EQ(load.wait_for(10s), std::future_status::ready);
        const auto error = load.get();
        EXPECT_EQ(error.kind(), Kind::cancelled) << error.what();
        EXPECT_FALSE(error.isTransient());
    }
}

TEST(URLLoaderTest, CancelledBeforeTheStartSendsNothing) {
    FixtureHTTPServer server;
    server.serve("/list", "body");
    auto cancellation = std::make_shared<URLCancellation>();
    cancellation->cancel();

    EXPECT_EQ(fetchFailure({.url = server.url("/list")}, cancellation).kind(), Kind::cancelled);
    EXPECT_EQ(server.requestCount("/list"), 0);
    // The same cancellation may still be asked about after its loads are gone.
    cancellation->cancel();
}

TEST(URLLoaderTest, ErrorTextsHideCredentialsAndQueryValues) {
    FixtureHTTPServer server;
    const auto error =
        fetchFailure({.url = "http://alice:hunter2@127.0.0.1:" + std::to_string(server.port()) +
                             "/gone?token=s3cret&x=1"});
    const std::string message = error.what();
    EXPECT_EQ(error.kind(), Kind::badStatus);
    for (const std::string secret : {"alice", "hunter2", "s3cret"}) {
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
    EXPECT_NE(message.find("/gone?token=…&x=…"), std::string::npos) << message;
}

TEST(URLTextTest, Redacted) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://example.com/live.m3u", "http://example.com/live.m3u"},
        {"http://user:pw@example.com:8080/a", "http://…@example.com:8080/a"},
        {"http://user@example.com", "http://…@example.com"},
        {"https://h/get.php?username=u&password=p&type=m3u",
         "https://h/get.php?username=…&password=…&type=…"},
        {"https://h/a?token", "https://h/a?…"},
        {"https://h/a?empty=&&b=2", "https://h/a?empty=&&b=…"},
        {"https://h/a?k=v#frag", "https://h/a?k=…#…"},
        {"https://h/a#frag?k=v", "https://h/a#…"},
        {"https://h/a/b@c", "https://h/a/b@c"},
        {"user:secret@h/x?y=z", "…@h/x?y=…"},
        {"not a url", "not a url"},
        {"", ""},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(URLText::redacted(url), expected) << url;
    }
}

TEST(URLTextTest, IsHTTP) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://example.com", true},
        {"HTTPS://example.com/a?b=c", true},
        {"http://127.0.0.1:8080/stream.ts", true},
        {"http://[::1]:80/", true},
        {"ftp://example.com/a", false},
        {"file:///etc/passwd", false},
        {"http://", false},
        {"http:///path", false},
        {"http:/example.com/path", false},
        {"http:example.com", false},
        {"http://user:pw@example.com", true},
        {"example.com/a", false},
        {"http://exa mple.com/", false},
        {"", false},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(URLText::isHTTP(url), expected) << url;
    }
}

TEST(URLTextTest, PercentDecoded) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"http://h/Big%20Buck%20Bunny.ts", "http://h/Big Buck Bunny.ts"},
        {"caf%C3%A9%2fx", "café/x"},
        {"a+b", "a+b"},
        {"plain", "plain"},
        {"", ""},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"ab%4", std::nullopt},
        {"%zz", std::nullopt},
        {"%C3", std::nullopt},    // a lone lead byte is not UTF-8
        {"%C0%AF", std::nullopt}, // an overlong form
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(URLText::percentDecoded(input), expected) << input;
    }
}

} // namespace
} // namespace ondaro
