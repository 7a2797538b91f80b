/*
 * Checks which answers httpRequest reports with the server's status and which with status 0. Each
 * case in a table has its own way to answer at one path, whole or cut short, and a single loop
 * sends the same GET for every case and compares status and body. A cut answer still hands over
 * the bytes that came, so the body counts in those cases too. A second test covers the one cut a
 * caller asks for, a cap on the body, which leaves the status as it was.
 */
#include "tests/support/HTTPClient.h"

#include "tests/support/FixtureHTTPServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace ondaro::testing {
namespace {

using namespace std::chrono_literals;

// The tests' own HTTP client: a polling test takes status 200 for a whole document, so an answer
// that the limit or the server cuts short must never read as one.
struct AnswerCase {
    const char* name;
    std::function<void(FixtureHTTPServer&)> serve; // at "/doc"
    std::chrono::milliseconds limit;               // long where the answer ends by itself
    // 0 where the answer is cut short or its headers never come.
    int status;
    std::string body;
};

TEST(TestHTTPClient, OnlyAWholeAnswerHasItsStatus) {
    const std::string document(100'000, 'd');
    const std::vector<AnswerCase> cases = {
        {"whole, with a length",
         [&](FixtureHTTPServer& server) { server.serve("/doc", document, "text/plain"); }, 30s, 200,
         document},
        {"whole, a 404", [](FixtureHTTPServer& server) { server.serve("/doc", "gone", "text/plain", 404); },
         30s, 404, "gone"},
        {"whole by its length while the server keeps the connection",
         [](FixtureHTTPServer& server) {
             // The connection stays open after the five bytes, so the length must end the answer:
             // a client that waited for the close would use up the 30 s.
             server.handle("/doc", [](FixtureHTTPServer::Exchange& exchange) {
                 if (exchange.sendHead(200, "text/plain", 5) && exchange.send("hello")) {
                     exchange.waitUntilGone();
                 }
             });
         },
         30s, 200, "hello"},
        {"whole, chunked",
         [](FixtureHTTPServer& server) {
             server.handle("/doc", [](FixtureHTTPServer::Exchange& exchange) {
                 // A chunk of 5 bytes, one of 1 byte with an extension after its size, then the
                 // zero chunk that ends the body: "hello" and "!" join to "hello!".
                 exchange.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
                               "1;x=y\r\n!\r\n0\r\n\r\n");
                 exchange.waitUntilGone();
             });
         },
         30s, 200, "hello!"},
        {"whole, ended by the server's close",
         [](FixtureHTTPServer& server) {
             server.handle("/doc", [](FixtureHTTPServer::Exchange& exchange) {
                 // With neither a length nor chunks, the close is the proper end of the body, not
                 // a cut.
                 exchange.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end");
             });
         },
         30s, 200, "to the end"},
        {"cut by the limit, with a length",
         [](FixtureHTTPServer& server) {
             server.handle("/doc", [](FixtureHTTPServer::Exchange& exchange) {
                 // 1000 bytes are announced and 6 sent, so 994 are still due when the 1 s limit
                 // passes.
                 if (exchange.sendHead(200, "application/json", 1000) && exchange.send("[{\"a\":")) {
                     exchange.waitUntilGone();
                 }
             });
         },
         1s, 0, "[{\"a\":"},
        {"cut by the limit, without a length",
         [](FixtureHTTPServer& server) { server.stallAfterHeaders("/doc", 10); }, 1s, 0,
         std::string(10, 'x')},
        {"cut by the server, with a length",
         [&](FixtureHTTPServer& server) { server.resetMidBody("/doc", document, 1000); }, 30s, 0,
         document.substr(0, 1000)},
        {"cut by the server, chunked",
         [](FixtureHTTPServer& server) {
             server.handle("/doc", [](FixtureHTTPServer::Exchange& exchange) {
                 // The chunk itself is complete, but the zero chunk never comes, so here the close
                 // is a cut.
                 exchange.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
             });
         },
         30s, 0, "hello"},
        {"no headers within the limit", [](FixtureHTTPServer& server) { server.stall("/doc"); }, 1s, 0, ""},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, since all of them answer at the same path.
        FixtureHTTPServer server;
        c.serve(server);
        const auto answer = httpRequest(server.port(), "GET", "/doc", c.limit);
        // A cut answer, even one without headers, is still an answer: the cut shows only in its
        // status.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
    }
}

// The start of an answer without end (a stream) is what a caller asks for with `maxBody`: it keeps
// its status.
TEST(TestHTTPClient, TheStartOfAStreamKeepsItsStatus) {
    FixtureHTTPServer server;
    server.endless("/stream", 1316);
    const auto start = httpRequest(server.port(), "GET", "/stream", 30s, 10'000);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, 200);
    // At least the cap, not exactly: the body may run past it.
    EXPECT_GE(start->body.size(), 10'000u);
    EXPECT_EQ(start->headers.at("content-type"), "video/mp2t");
}

} // namespace
} // namespace ondaro::testing
