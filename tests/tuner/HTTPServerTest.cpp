#include "core/tuner/HTTPServer.h"

#include "core/common/DescriptorLimit.h"
#include "core/common/DescriptorRoom.h"
#include "core/common/Log.h"
#include "core/tuner/HTTPConnectionRoom.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HTTPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

using namespace ondaro;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // names in lower case
    std::string body;
    bool chunked = false;
    std::vector<std::size_t> chunkSizes;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) {
                return value;
            }
        }
        return std::nullopt;
    }
};

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A plain blocking client socket on 127.0.0.1 with deadlines on every read.
class TestClient {
public:
    // `segmentSize`: the largest segment the client takes, as over a real network; on the loopback
    // the server's socket would otherwise hold megabytes for a client that reads nothing.
    explicit TestClient(std::uint16_t port, int receiveBuffer = 0, int segmentSize = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        if (segmentSize > 0) {
            ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segmentSize, sizeof segmentSize);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TestClient() { closeNow(); }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool isConnected() const { return connected; }
    int socket() const { return fd; }

    bool send(std::string_view data) {
        while (!data.empty()) {
            const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    void shutdownWrite() { ::shutdown(fd, SHUT_WR); }
    void closeNow() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

    enum class Read { data, closed, timeout };

    Read fill(Clock::time_point deadline, std::size_t most = 65536) {
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) {
                return Read::timeout;
            }
            pollfd p{fd, POLLIN, 0};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            const int ready = ::poll(&p, 1, static_cast<int>(wait));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                return Read::timeout;
            }
            char chunk[65536];
            const auto n = ::recv(fd, chunk, std::min(most, sizeof chunk), 0);
            if (n <= 0) {
                return Read::closed;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
            return Read::data;
        }
    }

    bool readUntil(std::string_view marker, Clock::time_point deadline) {
        while (pending.find(marker) == std::string::npos) {
            if (fill(deadline) != Read::data) {
                return false;
            }
        }
        return true;
    }

    bool readAtLeast(std::size_t count, Clock::time_point deadline) {
        while (pending.size() < count) {
            if (fill(deadline) != Read::data) {
                return false;
            }
        }
        return true;
    }

    std::string take(std::size_t count) {
        std::string taken = pending.substr(0, count);
        pending.erase(0, count);
        return taken;
    }

    std::optional<Response> readResponse(std::chrono::milliseconds limit = 5s) {
        const auto deadline = Clock::now() + limit;
        if (!readUntil("\r\n\r\n", deadline)) {
            return std::nullopt;
        }
        const std::string head = take(pending.find("\r\n\r\n") + 4);
        Response response;
        if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) {
            return std::nullopt;
        }
        response.status = std::stoi(head.substr(9, 3));
        std::size_t lineStart = head.find("\r\n") + 2;
        while (lineStart < head.size() - 2) {
            const auto lineEnd = head.find("\r\n", lineStart);
            const std::string line = head.substr(lineStart, lineEnd - lineStart);
            const auto colon = line.find(':');
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            response.headers.emplace_back(lowered(line.substr(0, colon)), value);
            lineStart = lineEnd + 2;
        }
        if (response.status == 100) {
            return response;
        }
        if (lowered(response.header("transfer-encoding").value_or("")) == "chunked") {
            response.chunked = true;
            for (;;) {
                if (!readUntil("\r\n", deadline)) {
                    return std::nullopt;
                }
                const std::string sizeLine = take(pending.find("\r\n") + 2);
                const std::size_t size = std::stoul(sizeLine, nullptr, 16);
                if (size == 0) {
                    if (!readAtLeast(2, deadline) || take(2) != "\r\n") {
                        return std::nullopt;
                    }
                    return response;
                }
                if (!readAtLeast(size + 2, deadline)) {
                    return std::nullopt;
                }
                response.body += take(size);
                response.chunkSizes.push_back(size);
                if (take(2) != "\r\n") {
                    return std::nullopt;
                }
            }
        }
        if (auto length = response.header("content-length")) {
            const std::size_t size = std::stoul(*length);
            if (!readAtLeast(size, deadline)) {
                return std::nullopt;
            }
            response.body = take(size);
            return response;
        }
        // No framing: the body runs to the end of the connection.
        while (fill(deadline) == Read::data) {
        }
        response.body = take(pending.size());
        return response;
    }

    std::optional<Response> request(std::string_view raw) {
        if (!send(raw)) {
            return std::nullopt;
        }
        return readResponse();
    }

    // True once the server has reset the connection, which a client that reads nothing learns
    // without reading what came before; a connection closed in order is closed only after that.
    bool resetUnread(std::chrono::milliseconds limit) {
        pollfd p{fd, 0, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
    }

    // True once bytes have come, which are left unread.
    bool bytesCame(std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & POLLIN) != 0;
    }

    // True once the server has closed the connection; whatever arrives first is dropped.
    bool waitClosed(std::chrono::milliseconds limit = 5s) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            switch (fill(deadline)) {
            case Read::closed:
                return true;
            case Read::timeout:
                return false;
            case Read::data:
                pending.clear();
                break;
            }
        }
    }

    std::string pending;

private:
    int fd = -1;
    bool connected = false;
};

// Runs an action when the scope ends, however it ends.
class Finally {
public:
    explicit Finally(std::function<void()> action)
        : action_(std::move(action)) {}
    ~Finally() { action_(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    std::function<void()> action_;
};

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (!predicate()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

HTTPResponse textResponse(int status, std::string body) {
    HTTPResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = std::move(body);
    return response;
}

// What a test can observe of a stream from outside: it is owned and destroyed by the server.
struct StreamProbe {
    std::atomic<int> reads{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> destroyed{false};
    std::mutex mutex;
    std::vector<std::size_t> asked;
    std::function<void(HTTPBodyStream::Block)> parked;
};

class ProbedStream : public HTTPBodyStream {
public:
    explicit ProbedStream(std::shared_ptr<StreamProbe> probe)
        : probe(std::move(probe)) {}
    ~ProbedStream() override { probe->destroyed = true; }
    void cancel() override { probe->cancelled = true; }

protected:
    // Records a read and returns its callback, counting the read as answered when it is called.
    std::function<void(Block)> begin(std::size_t maxBytes, std::function<void(Block)> done) {
        ++probe->reads;
        const int now = ++probe->inFlight;
        int seen = probe->maxInFlight;
        while (now > seen && !probe->maxInFlight.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard lock(probe->mutex);
            probe->asked.push_back(maxBytes);
        }
        // Weak: a parked callback lives in the probe itself.
        return [weak = std::weak_ptr(probe), done = std::move(done)](Block block) {
            if (auto probe = weak.lock()) {
                --probe->inFlight;
            }
            done(std::move(block));
        };
    }

    std::shared_ptr<StreamProbe> probe;
};

// Answers at once from a script; past its end, ends the body.
class ScriptedStream : public ProbedStream {
public:
    ScriptedStream(std::shared_ptr<StreamProbe> probe, std::vector<Block> script)
        : ProbedStream(std::move(probe))
        , script(std::move(script)) {}
    void read(std::size_t maxBytes, std::function<void(Block)> done) override {
        auto answer = begin(maxBytes, std::move(done));
        Block next;
        if (position < script.size()) {
            next = script[position++];
        }
        answer(std::move(next));
    }

private:
    std::vector<Block> script;
    std::size_t position = 0;
};

// Answers every read at once with a full block, forever.
class EndlessStream : public ProbedStream {
public:
    using ProbedStream::ProbedStream;
    void read(std::size_t maxBytes, std::function<void(Block)> done) override {
        begin(maxBytes, std::move(done))(std::vector<std::uint8_t>(maxBytes, 'e'));
    }
};

// Never answers by itself: the callback is parked in the probe.
class SilentStream : public ProbedStream {
public:
    using ProbedStream::ProbedStream;
    void read(std::size_t maxBytes, std::function<void(Block)> done) override {
        auto answer = begin(maxBytes, std::move(done));
        std::lock_guard lock(probe->mutex);
        probe->parked = std::move(answer);
    }
};

// Runs callbacks later on a thread of its own, like a producer would.
class Pacer {
public:
    Pacer()
        : thread([this] { run(); }) {}
    ~Pacer() {
        {
            std::lock_guard lock(mutex);
            quit = true;
        }
        changed.notify_all();
        thread.join();
    }

    void after(std::chrono::milliseconds delay, std::function<void()> task) {
        {
            std::lock_guard lock(mutex);
            tasks.emplace(Clock::now() + delay, std::move(task));
        }
        changed.notify_all();
    }

private:
    void run() {
        std::unique_lock lock(mutex);
        while (!quit) {
            if (tasks.empty()) {
                changed.wait(lock);
                continue;
            }
            const auto due = tasks.begin()->first;
            if (Clock::now() < due) {
                changed.wait_until(lock, due);
                continue;
            }
            auto task = std::move(tasks.begin()->second);
            tasks.erase(tasks.begin());
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::multimap<Clock::time_point, std::function<void()>> tasks;
    bool quit = false;
    std::thread thread;
};

// Answers each read from the pacer's thread after a delay: `blocks` blocks, then the end.
class PacedStream : public ProbedStream {
public:
    PacedStream(std::shared_ptr<StreamProbe> probe, Pacer& pacer, int blocks, std::chrono::milliseconds delay)
        : ProbedStream(std::move(probe))
        , pacer(pacer)
        , remaining(blocks)
        , delay(delay) {}
    void read(std::size_t maxBytes, std::function<void(Block)> done) override {
        auto answer = begin(maxBytes, std::move(done));
        Block block;
        if (remaining > 0) {
            --remaining;
            block = std::vector<std::uint8_t>(maxBytes, 'p');
        }
        pacer.after(delay, [answer = std::move(answer), block = std::move(block)] { answer(block); });
    }

private:
    Pacer& pacer;
    int remaining;
    std::chrono::milliseconds delay;
};

// Plays a script of blocks, answering the reads whose number is in `later` from the pacer's
// thread and the others at once; past the script's end, ends the body.
class MixedStream : public ProbedStream {
public:
    MixedStream(std::shared_ptr<StreamProbe> probe, Pacer& pacer, std::vector<Block> script,
                std::set<int> later)
        : ProbedStream(std::move(probe))
        , pacer(pacer)
        , script(std::move(script))
        , later(std::move(later)) {}
    void read(std::size_t maxBytes, std::function<void(Block)> done) override {
        auto answer = begin(maxBytes, std::move(done));
        Block next;
        if (position < script.size()) {
            next = script[position];
        }
        if (later.contains(static_cast<int>(position++))) {
            pacer.after(5ms, [answer = std::move(answer), next = std::move(next)] { answer(next); });
            return;
        }
        answer(std::move(next));
    }

private:
    Pacer& pacer;
    std::vector<Block> script;
    std::set<int> later;
    std::size_t position = 0;
};

class HTTPServerTest : public ::testing::Test {
public:
    HTTPServer&
    startServer(std::chrono::milliseconds requestTimeout = 15s,
                std::chrono::milliseconds writeStallTimeout = HTTPServer::defaultWriteStallTimeout,
                std::chrono::milliseconds requestHeadTimeout = HTTPServer::defaultRequestHeadTimeout) {
        server = std::make_unique<HTTPServer>("127.0.0.1", 0, requestTimeout, writeStallTimeout,
                                              requestHeadTimeout);
        for (auto& [method, pattern, handler, quick] : routes) {
            server->addRoute(method, pattern, handler, quick);
        }
        server->start();
        EXPECT_TRUE(server->waitUntilListening(5s));
        return *server;
    }

    // Starts the server under a descriptor limit of `limit`, which sets its cap on connections, and
    // gives the process its own limit back at once: the server keeps its cap, the test has the
    // descriptors its clients need.
    HTTPServer& startServerCappedBy(rlim_t limit) {
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_NOFILE, &lowered);
        HTTPServer& started = startServer();
        setrlimit(RLIMIT_NOFILE, &saved);
        return started;
    }

    void route(std::string method, std::string pattern, HTTPHandler handler, HTTPQuickHandler quick = {}) {
        routes.emplace_back(std::move(method), std::move(pattern), std::move(handler), std::move(quick));
    }

    // A live stream, as a tune answers.
    template <typename Stream, typename... Args>
    void streamRoute(std::string pattern, std::size_t blockSize, Args&&... args) {
        bodyRoute<Stream>(true, std::move(pattern), blockSize, std::forward<Args>(args)...);
    }
    // A document sent as it is made, as the guide is.
    template <typename Stream, typename... Args>
    void documentRoute(std::string pattern, std::size_t blockSize, Args&&... args) {
        bodyRoute<Stream>(false, std::move(pattern), blockSize, std::forward<Args>(args)...);
    }
    template <typename Stream, typename... Args>
    void bodyRoute(bool live, std::string pattern, std::size_t blockSize, Args&&... args) {
        route("GET", std::move(pattern), [=, this](const HTTPRequest&) {
            HTTPResponse response;
            response.headers = {{"Content-Type", live ? "video/mp2t" : "application/xml"}};
            response.stream = std::make_unique<Stream>(probe, args...);
            response.blockSize = blockSize;
            response.liveStream = live;
            return response;
        });
    }

    std::uint16_t port() const { return server->port(); }

    // A "/block" route whose handler holds its request, as a tune waiting for its first bytes does,
    // until releaseHeld() (or a minute); `holding` once it does.
    void holdingRoute() {
        route("GET", "/block", [this](const HTTPRequest&) {
            holding = true;
            held.wait_for(60s);
            return textResponse(200, "unblocked");
        });
    }
    void releaseHeld() {
        if (!released.exchange(true)) {
            release.set_value();
        }
    }
    // A test that ends early lets its held requests go before the server stops.
    void TearDown() override { releaseHeld(); }

    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    std::atomic<bool> holding{false};
    std::atomic<bool> released{false};
    // Declared before the server so that it outlives it: parked callbacks may fire afterwards.
    Pacer pacer;
    std::shared_ptr<StreamProbe> probe = std::make_shared<StreamProbe>();
    std::vector<std::tuple<std::string, std::string, HTTPHandler, HTTPQuickHandler>> routes;
    std::unique_ptr<HTTPServer> server;
};

} // namespace

TEST(HTTPRoutePattern, MatchesExactlyOrByPrefixBeforeTheStar) {
    struct Case {
        std::string_view pattern;
        std::string_view path;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"/discover.json", "/discover.json", true},
        {"/discover.json", "/discover.json/", false},
        {"/discover.json", "/discover", false},
        {"/auto/*", "/auto/v100", true},
        {"/auto/*", "/auto/", true},
        {"/auto/*", "/auto", false},
        {"/auto/*", "/automatic", false},
        {"/*", "/", true},
        {"/*", "/any/depth?", true},
        {"/*", "", false},
        {"*", "", true},
        {"/a*", "/ab", true},
        {"/a*b", "/a*b", true},
        {"/a*b", "/axb", false},
        {"", "", true},
        {"", "/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(httpRoutePatternMatches(c.pattern, c.path), c.matches) << c.pattern << " vs " << c.path;
    }
}

TEST_F(HTTPServerTest, FirstMatchingRouteInRegistrationOrderAnswers) {
    const auto answer = [](std::string name) {
        return [name](const HTTPRequest&) { return textResponse(200, name); };
    };
    route("GET", "/a/*", answer("a-wild"));
    route("GET", "/a/exact", answer("a-exact"));
    route("GET", "/b/exact", answer("b-exact"));
    route("GET", "/b/*", answer("b-wild"));
    route("POST", "/lineup.post", answer("post"));
    startServer();

    struct Case {
        std::string request;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {get("/a/exact"), 200, "a-wild"},
        {get("/b/exact"), 200, "b-exact"},
        {get("/b/exact/more"), 200, "b-wild"},
        {get("/b/exact?x=1"), 200, "b-exact"},
        {get("/b"), 404, ""},
        {get("/lineup.post"), 404, ""},
        {"POST /lineup.post HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 200, "post"},
        {"POST /a/exact HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", 404, ""},
        {"HEAD /a/exact HTTP/1.1\r\nHost: t\r\n\r\n", 404, ""},
        {"BREW /a/exact HTTP/1.1\r\nHost: t\r\n\r\n", 404, ""},
        {"get /a/exact HTTP/1.1\r\nHost: t\r\n\r\n", 404, ""},
    };
    for (const auto& c : cases) {
        TestClient client(port());
        const auto response = client.request(c.request);
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->status, c.status) << c.request;
        EXPECT_EQ(response->body, c.body) << c.request;
        if (c.status == 404) {
            EXPECT_EQ(response->header("content-length"), "0") << c.request;
        }
    }
}

TEST_F(HTTPServerTest, HandlerReceivesPathQueryAddressHeadersAndBody) {
    std::promise<HTTPRequest> seen;
    route("POST", "/echo", [&](const HTTPRequest& request) {
        seen.set_value(request);
        auto response = textResponse(201, "made");
        response.headers.emplace_back("X-Answer", "42");
        return response;
    });
    startServer();

    TestClient client(port());
    const auto response = client.request("POST /echo?x=1&y=/2 HTTP/1.1\r\nHost: t\r\nX-Test: yes\r\n"
                                         "Content-Length: 5\r\n\r\nhello");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "made");
    EXPECT_EQ(response->header("content-type"), "text/plain");
    EXPECT_EQ(response->header("x-answer"), "42");

    const HTTPRequest request = seen.get_future().get();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/echo");
    EXPECT_EQ(request.query, "x=1&y=/2");
    EXPECT_EQ(request.target, "/echo?x=1&y=/2");
    EXPECT_EQ(request.remoteAddress, "127.0.0.1");
    EXPECT_EQ(request.body, "hello");
    const auto header = std::find(request.headers.begin(), request.headers.end(),
                                  std::pair<std::string, std::string>{"X-Test", "yes"});
    EXPECT_NE(header, request.headers.end());
}

TEST_F(HTTPServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    std::atomic<int> count{0};
    route("GET", "/*", [&](const HTTPRequest& request) {
        return textResponse(200, request.path + std::to_string(++count));
    });
    startServer();

    TestClient client(port());
    for (int i = 1; i <= 3; ++i) {
        const auto response = client.request(get("/one"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "/one" + std::to_string(i));
    }
    // Pipelined: both requests in one write, answered in order.
    ASSERT_TRUE(client.send(get("/p") + get("/q")));
    const auto first = client.readResponse();
    const auto second = client.readResponse();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "/p4");
    EXPECT_EQ(second->body, "/q5");
}

TEST_F(HTTPServerTest, ConnectionClosesUnlessKeptAlive) {
    route("GET", "/*", [](const HTTPRequest&) { return textResponse(200, "ok"); });
    startServer();

    struct Case {
        std::string request;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"GET / HTTP/1.0\r\n\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        TestClient client(port());
        const auto response = client.request(c.request);
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->body, "ok");
        if (c.closes) {
            EXPECT_TRUE(client.waitClosed()) << c.request;
        } else {
            const auto again = client.request(c.request);
            ASSERT_TRUE(again) << c.request;
            EXPECT_EQ(again->status, 200);
        }
    }
}

TEST_F(HTTPServerTest, SlowOrIdleClientIsCutOffAfterTheRequestTimeout) {
    route("GET", "/*", [](const HTTPRequest&) { return textResponse(200, "ok"); });
    route("POST", "/*", [](const HTTPRequest&) { return textResponse(200, "ok"); });
    startServer(300ms);

    struct Case {
        std::string name;
        std::string opening;
        char trickle; // 0: send nothing more
    };
    const std::vector<Case> cases = {
        {"idle connection", "", 0},
        {"trickled headers", "GET / HTTP/1.1\r\n", 'X'},
        {"trickled body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n", 'b'},
    };
    for (const auto& c : cases) {
        TestClient client(port());
        ASSERT_TRUE(client.send(c.opening));
        // Ten times the timeout, one byte every 50 ms: each byte arrives well within the timeout.
        const auto giveUp = Clock::now() + 3s;
        bool cut = false;
        while (!cut && Clock::now() < giveUp) {
            if (c.trickle != 0 && !client.send(std::string(1, c.trickle))) {
                cut = true;
                break;
            }
            cut = client.fill(Clock::now() + 50ms) == TestClient::Read::closed;
        }
        EXPECT_TRUE(cut) << c.name;
    }

    // The timeout only ends requests that are late, not the server.
    TestClient client(port());
    const auto response = client.request(get("/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
}

// A request's head has a deadline of its own for the whole of it, far shorter than the request
// timeout: a new connection's counts from when it came, a kept-alive one's from the first byte of
// its next request, which it may wait for as long as the request timeout allows.
TEST_F(HTTPServerTest, ARequestHeadThatDoesNotComeWholeIsClosedAtItsDeadline) {
    route("GET", "/*", [](const HTTPRequest&) { return textResponse(200, "ok"); });
    startServer(60s, HTTPServer::defaultWriteStallTimeout, 300ms);

    struct Case {
        std::string name;
        bool answeredFirst; // a kept-alive connection that already had an answer
        std::string opening;
        std::string trickle; // sent one byte at a time, 50 ms apart, after the opening
    };
    const std::vector<Case> cases = {
        {"nothing", false, "", ""},
        {"one byte", false, "G", ""},
        {"a head without its blank line", false, "GET / HTTP/1.1\r\nHost: t\r\n", ""},
        {"a trickled head", false, "G", std::string(200, 'X')},
        {"a kept-alive connection's trickled head", true, "GET / HTTP/1.1\r\n", std::string(200, 'X')},
    };
    for (const auto& c : cases) {
        TestClient client(port());
        if (c.answeredFirst) {
            ASSERT_TRUE(client.request(get("/"))) << c.name;
            std::this_thread::sleep_for(600ms);
        }
        ASSERT_TRUE(client.send(c.opening)) << c.name;
        bool closed = false;
        for (const char byte : c.trickle) {
            if (!client.send(std::string(1, byte)) ||
                client.fill(Clock::now() + 50ms) == TestClient::Read::closed) {
                closed = true;
                break;
            }
        }
        // Long before the request timeout.
        EXPECT_TRUE(closed || client.waitClosed(10s)) << c.name;
    }

    TestClient answered(port());
    ASSERT_TRUE(answered.request(get("/")));
    std::this_thread::sleep_for(1s);
    const auto again = answered.request(get("/"));
    ASSERT_TRUE(again) << "a connection between requests keeps the request timeout";
    EXPECT_EQ(again->body, "ok");
}

// Hundreds of sockets held open without a word, or with a part of a request, must not lock
// clients out: at the cap the connections that have waited longest for a whole request make room,
// while those serving a request or a stream stay.
TEST_F(HTTPServerTest, AtTheCapTheConnectionsWaitingLongestMakeRoomAndBusyOnesStay) {
    constexpr std::size_t cap = 1024;
    constexpr std::size_t answeredFirst = 50;
    constexpr std::size_t silentOnes = 1050;
    // Both ends of every connection live in this process.
    const auto limit = raiseDescriptorLimit();
    if (limit.after < 2 * (answeredFirst + silentOnes) + 200) {
        GTEST_SKIP() << "the descriptor limit (" << limit.after << ") is too low for this test";
    }
    holdingRoute();
    streamRoute<PacedStream>("/stream", 1000, std::ref(pacer), 100000, 20ms);
    route("GET", "/*", [](const HTTPRequest&) { return textResponse(200, "ok"); });
    // Long waits, so that no idle connection leaves by its own deadline during the test.
    startServer(60s, HTTPServer::defaultWriteStallTimeout, 60s);

    TestClient streaming(port());
    ASSERT_TRUE(streaming.send(get("/stream")));
    ASSERT_TRUE(streaming.readUntil("\r\n\r\n", Clock::now() + 5s));
    TestClient busy(port());
    ASSERT_TRUE(busy.send(get("/block")));
    ASSERT_TRUE(eventually([&] { return holding.load(); }));

    std::vector<std::unique_ptr<TestClient>> idle;
    for (std::size_t i = 0; i < answeredFirst; ++i) {
        idle.push_back(std::make_unique<TestClient>(port()));
        ASSERT_TRUE(idle.back()->request(get("/"))) << i;
    }
    // Nothing, a byte, or a request without the blank line that ends its head.
    const std::array<std::string, 3> openings = {"", "G", "GET / HTTP/1.1\r\nHost: t\r\n"};
    for (std::size_t i = 0; i < silentOnes; ++i) {
        idle.push_back(std::make_unique<TestClient>(port()));
        ASSERT_TRUE(idle.back()->isConnected()) << i;
        ASSERT_TRUE(idle.back()->send(openings[i % openings.size()])) << i;
    }
    // Taking in a thousand connections and making room among them runs slowly on a loaded machine
    // under a sanitizer: the waits are generous, and end as soon as the bytes come.
    constexpr auto patience = 30s;
    TestClient newcomer(port());
    ASSERT_TRUE(newcomer.send(get("/late")));
    const auto response = newcomer.readResponse(patience);
    ASSERT_TRUE(response) << "a client that sends a request is answered";
    EXPECT_EQ(response->body, "ok");

    // The two busy connections, the newcomer and the waiting ones make one more than the cap, plus
    // one for each silent connection: the ones waiting longest, in order, made room. One that had
    // its answer is closed as kept-alive connections are; one that had yet to send a whole request
    // is told why (503).
    const std::size_t closed = idle.size() + 3 - cap;
    ASSERT_GT(closed, answeredFirst);
    for (std::size_t i = 0; i < closed; ++i) {
        if (i < answeredFirst) {
            EXPECT_EQ(idle[i]->fill(Clock::now() + patience), TestClient::Read::closed)
                << "waiting connection " << i;
            continue;
        }
        const auto refusal = idle[i]->readResponse(patience);
        ASSERT_TRUE(refusal) << "waiting connection " << i;
        EXPECT_EQ(refusal->status, 503) << "waiting connection " << i;
        EXPECT_TRUE(idle[i]->waitClosed(patience)) << "waiting connection " << i;
    }
    for (std::size_t i = closed; i < idle.size(); ++i) {
        EXPECT_EQ(idle[i]->fill(Clock::now() + 1ms), TestClient::Read::timeout) << "waiting connection " << i;
    }

    // The stream went on and the waiting request is still answered.
    streaming.pending.clear();
    EXPECT_TRUE(streaming.readAtLeast(5000, Clock::now() + 5s));
    EXPECT_FALSE(probe->cancelled);
    releaseHeld();
    const auto unblocked = busy.readResponse();
    ASSERT_TRUE(unblocked);
    EXPECT_EQ(unblocked->body, "unblocked");
}

// An opening elsewhere that finds no descriptor free is given room by the connections that have
// waited longest for their clients, never by a stream or a request being answered; once
// descriptors are free again, newcomers come in beside the others (the cap lowered for the opening
// comes back as they free, see HTTPConnectionRoomTest).
TEST_F(HTTPServerTest, WaitingConnectionsGiveRoomToAnOpeningShortOfDescriptors) {
    holdingRoute();
    streamRoute<PacedStream>("/stream", 1000, std::ref(pacer), 100000, 20ms);
    route("GET", "/*", [](const HTTPRequest&) { return textResponse(200, "ok"); });
    startServer(60s, HTTPServer::defaultWriteStallTimeout, 60s);

    TestClient streaming(port());
    ASSERT_TRUE(streaming.send(get("/stream")));
    ASSERT_TRUE(streaming.readUntil("\r\n\r\n", Clock::now() + 5s));
    TestClient busy(port());
    ASSERT_TRUE(busy.send(get("/block")));
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    const std::array<std::string, 3> openings = {"", "G", "GET / HTTP/1.1\r\n"};
    std::vector<std::unique_ptr<TestClient>> waiting;
    // More than the least a cap is ever lowered to.
    for (std::size_t i = 0; i < 40; ++i) {
        waiting.push_back(std::make_unique<TestClient>(port()));
        ASSERT_TRUE(waiting.back()->send(openings[i % openings.size()])) << i;
    }
    // Every session has read what its client sent by then.
    std::this_thread::sleep_for(500ms);

    EXPECT_EQ(DescriptorRoom::make(8), 8u);
    // Closed before the room was reported, each told why: none had sent a whole request.
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(waiting[i]->fill(Clock::now() + 1ms), TestClient::Read::data) << "connection " << i;
        EXPECT_EQ(waiting[i]->pending.rfind("HTTP/1.1 503", 0), 0u)
            << "connection " << i << ": " << waiting[i]->pending;
        EXPECT_TRUE(waiting[i]->waitClosed(5s)) << "connection " << i;
    }
    std::vector<std::unique_ptr<TestClient>> newcomers;
    for (std::size_t i = 0; i < 4; ++i) {
        newcomers.push_back(std::make_unique<TestClient>(port()));
        const auto response = newcomers.back()->request(get("/"));
        ASSERT_TRUE(response) << "newcomer " << i;
        EXPECT_EQ(response->body, "ok");
    }
    for (std::size_t i = 8; i < waiting.size(); ++i) {
        EXPECT_EQ(waiting[i]->fill(Clock::now() + 1ms), TestClient::Read::timeout) << "connection " << i;
    }

    streaming.pending.clear();
    EXPECT_TRUE(streaming.readAtLeast(5000, Clock::now() + 5s));
    EXPECT_FALSE(probe->cancelled);
    releaseHeld();
    const auto unblocked = busy.readResponse();
    ASSERT_TRUE(unblocked);
    EXPECT_EQ(unblocked->body, "unblocked");
}

// At the cap, the connections whose clients have taken nothing of a document's answer for a few
// seconds make room for newcomers. A live stream never does, though its viewer has taken nothing
// for longer than any of them; nor does a document whose client reads it, however slowly (even one
// whose every write waits far longer than the grace for room, as the client takes a trickle), nor a
// request being worked out. A newcomer for whom no room is left is told so with a 503.
TEST_F(HTTPServerTest, UnreadAnswersMakeRoomWhileStreamsReadersAndBusyRequestsStay) {
    holdingRoute();
    streamRoute<EndlessStream>("/live", 32768);
    documentRoute<EndlessStream>("/guide", 32768);
    auto readProbe = std::make_shared<StreamProbe>();
    route("GET", "/read", [readProbe](const HTTPRequest&) {
        HTTPResponse response;
        response.stream = std::make_unique<EndlessStream>(readProbe);
        return response;
    });
    constexpr rlim_t limit = 100;
    startServerCappedBy(limit);
    const std::size_t cap = HTTPConnectionRoom::capacityFor(limit);
    constexpr int smallBuffer = 4096;
    constexpr int segment = 1400;

    TestClient live(port(), smallBuffer, segment);
    ASSERT_TRUE(live.send(get("/live")));
    ASSERT_TRUE(live.readUntil("\r\n\r\n", Clock::now() + 5s));
    // Two clients read a document: one slowly, yet enough that the window its socket offers opens
    // again well within the grace; one a trickle, with a small buffer and a real network's
    // segments, for whose socket the kernel would report room for a next write only long after the
    // grace, though it is seen taking bytes every second or two.
    struct Reader {
        std::size_t bytes;
        std::chrono::milliseconds pause;
        int receiveBuffer;
        int segmentSize;
        std::atomic<bool> cut{false};
        std::atomic<std::size_t> took{0};
        std::thread thread{};
    };
    std::array<Reader, 2> readers{{{65536, 20ms, 0, 0}, {1024, 250ms, smallBuffer, segment}}};
    std::atomic<bool> stopReading{false};
    for (Reader& reader : readers) {
        reader.thread = std::thread([&] {
            TestClient client(port(), reader.receiveBuffer, reader.segmentSize);
            if (!client.send(get("/read"))) {
                reader.cut = true;
                return;
            }
            while (!stopReading) {
                if (client.fill(Clock::now() + 5s, reader.bytes) != TestClient::Read::data) {
                    reader.cut = true;
                    return;
                }
                reader.took += client.pending.size();
                client.pending.clear();
                std::this_thread::sleep_for(reader.pause);
            }
        });
    }
    // However the test ends, the readers stop and the blocked handler returns.
    const Finally stop([&] {
        stopReading = true;
        for (Reader& reader : readers) {
            reader.thread.join();
        }
    });
    TestClient busy(port());
    ASSERT_TRUE(busy.send(get("/block")));
    ASSERT_TRUE(eventually([&] {
        return holding.load() && std::all_of(readers.begin(), readers.end(),
                                             [](const Reader& reader) { return reader.took > 0; });
    }));

    std::vector<std::unique_ptr<TestClient>> unread;
    while (unread.size() + 2 + readers.size() < cap) {
        unread.push_back(std::make_unique<TestClient>(port(), smallBuffer, segment));
        ASSERT_TRUE(unread.back()->send(get("/guide"))) << unread.size();
    }
    // Once the server has filled what their sockets hold (its streams are asked for nothing more),
    // every unread answer stalls; after the grace they may make room. The live viewer stalled
    // before any of them.
    ASSERT_TRUE(eventually(
        [&] {
            const int before = probe->reads;
            std::this_thread::sleep_for(500ms);
            return probe->reads == before;
        },
        60s));
    std::this_thread::sleep_for(HTTPConnectionRoom::defaultUnreadAnswerGrace + 1s);

    // Each newcomer takes an unread answer's place and stays, as a viewer of a live stream.
    std::vector<std::unique_ptr<TestClient>> newcomers;
    for (std::size_t i = 0; i < unread.size(); ++i) {
        newcomers.push_back(std::make_unique<TestClient>(port(), smallBuffer, segment));
        ASSERT_TRUE(newcomers.back()->send(get("/live"))) << i;
        ASSERT_TRUE(newcomers.back()->readUntil("\r\n\r\n", Clock::now() + 10s)) << "newcomer " << i;
        EXPECT_EQ(newcomers.back()->pending.rfind("HTTP/1.1 200", 0), 0u) << "newcomer " << i;
    }
    // Reset, so that the bytes nobody took do not hold the kernel's memory while they are sent on.
    for (std::size_t i = 0; i < unread.size(); ++i) {
        EXPECT_TRUE(unread[i]->resetUnread(10s)) << "unread answer " << i;
        EXPECT_TRUE(unread[i]->waitClosed(10s)) << "unread answer " << i;
    }
    // Newcomers for a few seconds, longer than any wait for room the trickle's reader makes without
    // taking bytes, yet shorter than the kernel's wait to report room for it.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(500ms);
        TestClient refused(port());
        ASSERT_TRUE(refused.send(get("/live")));
        const auto response = refused.readResponse(10s);
        ASSERT_TRUE(response) << "refused newcomer " << i;
        EXPECT_EQ(response->status, 503) << "refused newcomer " << i;
        EXPECT_EQ(response->header("retry-after"), "1");
        EXPECT_NE(response->body, "");
    }

    for (std::size_t i = 0; i < readers.size(); ++i) {
        Reader& reader = readers[i];
        const std::size_t tookBefore = reader.took;
        EXPECT_TRUE(eventually([&] { return reader.took > tookBefore + reader.bytes || reader.cut; }, 10s))
            << "reader " << i;
        EXPECT_FALSE(reader.cut) << "reader " << i << " kept its answer";
    }
    live.pending.clear();
    EXPECT_TRUE(live.readAtLeast(1 << 20, Clock::now() + 10s)) << "the live stream went on";
    releaseHeld();
    const auto unblocked = busy.readResponse();
    ASSERT_TRUE(unblocked);
    EXPECT_EQ(unblocked->body, "unblocked");
}

// A client seen reading its document that then pauses longer than the grace, as a download held to
// a rate does, gives way only after the answers nobody reads, though it stalled first. It has been
// seen reading when it took more than the sockets hold at once, or took bytes a while after its
// answer first had to wait.
TEST_F(HTTPServerTest, AReaderThatPausesGivesWayAfterTheUnreadAnswers) {
    documentRoute<EndlessStream>("/guide", 32768);
    constexpr rlim_t limit = 100;
    startServerCappedBy(limit);
    const std::size_t cap = HTTPConnectionRoom::capacityFor(limit);

    struct Reader {
        std::string name;
        int receiveBuffer;
        int segmentSize;
        std::function<bool(TestClient&)> readThenPause;
    };
    const std::vector<Reader> readers = {
        {"took half a megabyte at once", 0, 0,
         [](TestClient& client) { return client.readAtLeast(512 * 1024, Clock::now() + 10s); }},
        {"took a little twice, a second and a half apart", 4096, 1400,
         [](TestClient& client) {
             const bool first = client.readAtLeast(8192, Clock::now() + 10s);
             client.pending.clear();
             std::this_thread::sleep_for(1500ms);
             return first && client.readAtLeast(8192, Clock::now() + 10s);
         }},
    };
    std::vector<std::unique_ptr<TestClient>> clients;
    for (const Reader& reader : readers) {
        clients.push_back(std::make_unique<TestClient>(port(), reader.receiveBuffer, reader.segmentSize));
        ASSERT_TRUE(clients.back()->send(get("/guide"))) << reader.name;
        ASSERT_TRUE(reader.readThenPause(*clients.back())) << reader.name;
        clients.back()->pending.clear();
    }
    // Unread answers in every other place, stalling after the readers did; then past the grace.
    std::vector<std::unique_ptr<TestClient>> unread;
    while (unread.size() + readers.size() < cap) {
        unread.push_back(std::make_unique<TestClient>(port(), 4096, 1400));
        ASSERT_TRUE(unread.back()->send(get("/guide"))) << unread.size();
    }
    // Their stalls begin as their answers fill the sockets, which a loaded machine may be slow to
    // come to: the grace is counted from the last answer's first bytes.
    for (std::size_t i = 0; i < unread.size(); ++i) {
        ASSERT_TRUE(unread[i]->bytesCame(30s)) << "unread answer " << i;
    }
    std::this_thread::sleep_for(HTTPConnectionRoom::defaultUnreadAnswerGrace + 1s);

    // As many newcomers as there are unread answers take their places, and leave the readers theirs.
    std::vector<std::unique_ptr<TestClient>> newcomers;
    for (std::size_t i = 0; i < unread.size(); ++i) {
        newcomers.push_back(std::make_unique<TestClient>(port(), 4096, 1400));
        ASSERT_TRUE(newcomers.back()->send(get("/guide"))) << i;
        ASSERT_TRUE(newcomers.back()->readUntil("\r\n\r\n", Clock::now() + 10s)) << "newcomer " << i;
        EXPECT_EQ(newcomers.back()->pending.rfind("HTTP/1.1 200", 0), 0u) << "newcomer " << i;
    }
    for (std::size_t i = 0; i < unread.size(); ++i) {
        EXPECT_TRUE(unread[i]->waitClosed(10s)) << "unread answer " << i;
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
        EXPECT_TRUE(clients[i]->readAtLeast(1 << 20, Clock::now() + 10s)) << readers[i].name << " read on";
    }
}

namespace {

// The server's end of a client's connection, found among this process's descriptors: the socket
// whose own port is the server's and whose peer is the client's socket; -1 when there is none.
int serverSideOf(const TestClient& client, std::uint16_t serverPort) {
    sockaddr_in own{};
    socklen_t length = sizeof own;
    if (getsockname(client.socket(), reinterpret_cast<sockaddr*>(&own), &length) != 0) {
        return -1;
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort &&
            peer.sin_port == own.sin_port) {
            return fd;
        }
    }
    return -1;
}

} // namespace

// A document's answer holds no more than a bounded send buffer in its socket, however long its
// client leaves it unread, so that many such clients cannot take the machine's socket memory. A
// live stream keeps the kernel's own, which on the loopback is far larger; after a document on the
// same connection, it is raised again.
TEST_F(HTTPServerTest, ADocumentsAnswerHoldsABoundedSendBufferAndALiveStreamTheKernels) {
    route("GET", "/document",
          [](const HTTPRequest&) { return textResponse(200, std::string(1 << 20, 'd')); });
    documentRoute<EndlessStream>("/guide", 32768);
    streamRoute<EndlessStream>("/live", 32768);
    startServer();
    // As the kernel counts it: twice what was set, for its own bookkeeping.
    constexpr int bound = 2 * HTTPServer::documentSendBuffer;

    struct Case {
        std::string name;
        std::vector<std::string> targets; // the last one's answer is left unread
        bool bounded;
    };
    const std::vector<Case> cases = {
        {"a large document", {"/document"}, true},
        {"a document sent as it is made", {"/guide"}, true},
        {"a live stream", {"/live"}, false},
        {"a live stream after a document on the same connection", {"/document", "/live"}, false},
    };
    for (const Case& c : cases) {
        TestClient client(port());
        for (std::size_t i = 0; i + 1 < c.targets.size(); ++i) {
            const auto whole = client.request(get(c.targets[i]));
            ASSERT_TRUE(whole) << c.name;
            ASSERT_EQ(whole->status, 200) << c.name;
        }
        ASSERT_TRUE(client.send(get(c.targets.back()))) << c.name;
        ASSERT_TRUE(client.readUntil("\r\n\r\n", Clock::now() + 5s)) << c.name;
        // The answer has filled what the sockets hold by then.
        std::this_thread::sleep_for(200ms);
        const int fd = serverSideOf(client, port());
        ASSERT_GE(fd, 0) << c.name;
        int size = 0;
        socklen_t length = sizeof size;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length), 0) << c.name;
        if (c.bounded) {
            EXPECT_LE(size, bound) << c.name;
        } else {
            EXPECT_GT(size, bound) << c.name;
        }
    }
}

// A program this process starts, however it is started, holds neither the listener nor a
// connection: it would keep the port taken, and connections the server closed open, until it ended.
TEST_F(HTTPServerTest, ItsSocketsAreClosedInAProgramRunMeanwhile) {
    route("GET", "/*", [](const HTTPRequest&) { return textResponse(200, "ok"); });
    startServer();
    // The client's own socket is closed in the program too, so that any socket there is the server's.
    const int client = ondaro::testing::connectedSocket(port());
    ASSERT_GE(client, 0);
    const std::string request = get("/");
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    pollfd answered{client, POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 5000), 1) << "the connection is served, and kept";
    EXPECT_EQ(ondaro::testing::socketsInheritedByAProgram(), "");
    ::close(client);
}

namespace {

// The messages logged while it is a sink, read from any thread.
class CapturedLog : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        text_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        text_.append(message.payload.data(), message.payload.size());
        text_ += '\n';
    }
    void flush_() override {}

private:
    std::string text_;
};

// A log sink that holds whoever writes the report of room made until it is let go, as a slow disk
// or terminal would.
class HeldSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<bool> holding{false};
    void letGo() {
        {
            std::lock_guard lock(heldMutex_);
            letGo_ = true;
        }
        letGoChanged_.notify_all();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        if (std::string_view(message.payload.data(), message.payload.size())
                .find("No file descriptor was free") == std::string_view::npos) {
            return;
        }
        holding = true;
        std::unique_lock lock(heldMutex_);
        letGoChanged_.wait_for(lock, 60s, [&] { return letGo_; });
    }
    void flush_() override {}

private:
    std::mutex heldMutex_;
    std::condition_variable letGoChanged_;
    bool letGo_ = false;
};

} // namespace

// Room made for an opening is reported in the log outside the lock that every connection takes:
// while the report is being written, however slowly, newcomers are served.
TEST_F(HTTPServerTest, ASlowLogHoldsUpNoClientWhileRoomIsMade) {
    route("GET", "/*", [](const HTTPRequest&) { return textResponse(200, "ok"); });
    startServer(60s, HTTPServer::defaultWriteStallTimeout, 60s);
    std::vector<std::unique_ptr<TestClient>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::make_unique<TestClient>(port()));
        ASSERT_TRUE(waiting.back()->send("G"));
    }
    // Every session has read what its client sent by then.
    std::this_thread::sleep_for(500ms);

    auto sink = std::make_shared<HeldSink>();
    logger(logCategory::http)->sinks().push_back(sink);
    std::thread opening([] { DescriptorRoom::make(2); });
    const bool reporting = eventually([&] { return sink->holding.load(); }, 10s);
    std::optional<Response> response;
    if (reporting) {
        TestClient newcomer(port());
        response = newcomer.request(get("/"));
    }
    sink->letGo();
    opening.join();
    auto& sinks = logger(logCategory::http)->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    ASSERT_TRUE(reporting) << "room was made and reported";
    ASSERT_TRUE(response) << "a newcomer is served while the report is written";
    EXPECT_EQ(response->body, "ok");
}

TEST_F(HTTPServerTest, StreamOutlastsTheRequestTimeout) {
    streamRoute<PacedStream>("/stream", 1000, std::ref(pacer), 10, 150ms);
    startServer(200ms);

    TestClient client(port());
    const auto response = client.request(get("/stream"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->chunked);
    EXPECT_EQ(response->body, std::string(10 * 1000, 'p'));
    EXPECT_EQ(probe->maxInFlight, 1);
    EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
    EXPECT_FALSE(probe->cancelled);
}

TEST_F(HTTPServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
    route("GET", "/*", [](const HTTPRequest&) { return textResponse(200, "ok"); });
    route("POST", "/*", [](const HTTPRequest&) { return textResponse(200, "ok"); });
    startServer();

    const std::vector<std::string> requests = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
        "GET / HTTP/x.1\r\n\r\n",
        "GET / HTTP/1.1 trailing\r\n\r\n",
        std::string("GET /\x01 HTTP/1.1\r\n\r\n"),
        "GET /a b HTTP/1.1\r\n\r\n",
        " GET / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
        "GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"s,
    };
    for (const auto& request : requests) {
        TestClient client(port());
        const auto response = client.request(request);
        ASSERT_TRUE(response) << request;
        EXPECT_EQ(response->status, 400) << request;
        EXPECT_EQ(response->header("connection"), "close") << request;
        EXPECT_TRUE(client.waitClosed()) << request;
    }
}

TEST_F(HTTPServerTest, OversizedRequestsAreRefused) {
    std::atomic<int> handled{0};
    route("GET", "/*", [&](const HTTPRequest&) {
        ++handled;
        return textResponse(200, "ok");
    });
    route("POST", "/*", [&](const HTTPRequest&) {
        ++handled;
        return textResponse(200, "ok");
    });
    startServer();

    const std::string bigChunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"long header", get("/", "X-Big: " + std::string(20 * 1024, 'h') + "\r\n"), 431},
        {"many headers",
         get("/",
             [] {
                 std::string many;
                 for (int i = 0; i < 2000; ++i) {
                     many += "X-" + std::to_string(i) + ": v\r\n";
                 }
                 return many;
             }()),
         431},
        {"long target", get("/" + std::string(20 * 1024, 't')), 431},
        {"declared body", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n", 413},
        {"chunked body",
         "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + bigChunk + bigChunk, 413},
    };
    for (const auto& c : cases) {
        TestClient client(port());
        client.send(c.request); // the server may stop reading before everything is sent
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, c.status) << c.name;
        EXPECT_TRUE(client.waitClosed()) << c.name;
    }
    EXPECT_EQ(handled, 0);

    // Exactly at the body limit is fine.
    TestClient client(port());
    const auto response = client.request("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n" +
                                         std::string(HTTPServer::maxBodyBytes, 'b'));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
}

TEST_F(HTTPServerTest, ExpectContinueGetsAnInterimAnswer) {
    route("POST", "/*", [](const HTTPRequest& request) { return textResponse(200, request.body); });
    startServer();

    TestClient client(port());
    ASSERT_TRUE(
        client.send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    const auto interim = client.readResponse();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(client.send("data"));
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "data");
}

TEST_F(HTTPServerTest, StreamIsSentChunkedInBlocksOfAtMostTheBlockSize) {
    using Bytes = std::vector<std::uint8_t>;
    streamRoute<ScriptedStream>("/stream", 64,
                                std::vector<HTTPBodyStream::Block>{Bytes(10, 'a'), Bytes{}, Bytes(64, 'b'),
                                                                   Bytes{}, Bytes{}, Bytes(150, 'c'),
                                                                   Bytes(1, 'd')});
    route("GET", "/after", [](const HTTPRequest&) { return textResponse(200, "after"); });
    startServer();

    TestClient client(port());
    const auto response = client.request(get("/stream"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->header("content-type"), "video/mp2t");
    EXPECT_FALSE(response->header("content-length"));
    EXPECT_TRUE(response->chunked);
    EXPECT_EQ(response->body, std::string(10, 'a') + std::string(64, 'b') + std::string(150, 'c') + "d");
    // A stream that answers more than asked is still cut to the block size.
    EXPECT_EQ(response->chunkSizes, (std::vector<std::size_t>{10, 64, 64, 64, 22, 1}));
    {
        std::lock_guard lock(probe->mutex);
        EXPECT_EQ(probe->asked, std::vector<std::size_t>(8, 64));
    }
    EXPECT_EQ(probe->reads, 8); // never asked again after the end
    EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
    EXPECT_FALSE(probe->cancelled);

    // The connection stays usable after a finished stream.
    const auto after = client.request(get("/after"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "after");
}

// Blocks a stream has ready at once are gathered into one write: a read asked for while gathering
// and answered later must be waited for, never asked again nor overtaken, whichever reads wait.
TEST_F(HTTPServerTest, StreamAnsweringSomeReadsAtOnceAndSomeLaterKeepsItsOrder) {
    using Bytes = std::vector<std::uint8_t>;
    std::vector<HTTPBodyStream::Block> script;
    std::string expected;
    std::vector<std::size_t> expectedChunks;
    for (int i = 0; i < 12; ++i) {
        const std::size_t size = i % 3 == 2 ? 150 : 40 + static_cast<std::size_t>(i);
        script.emplace_back(Bytes(size, static_cast<std::uint8_t>('a' + i)));
        expected += std::string(size, static_cast<char>('a' + i));
        for (std::size_t left = size; left > 0; left -= std::min<std::size_t>(left, 64)) {
            expectedChunks.push_back(std::min<std::size_t>(left, 64));
        }
    }
    struct Case {
        std::string name;
        std::set<int> later;
    };
    for (const auto& c : std::vector<Case>{{"all at once", {}},
                                           {"every other later", {1, 3, 5, 7, 9, 11}},
                                           {"the first and the end later", {0, 12}},
                                           {"runs of later ones", {2, 3, 4, 8, 9, 12}}}) {
        SCOPED_TRACE(c.name);
        probe = std::make_shared<StreamProbe>();
        routes.clear();
        streamRoute<MixedStream>("/stream", 64, std::ref(pacer), script, c.later);
        startServer();

        TestClient client(port());
        const auto response = client.request(get("/stream"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, expected);
        EXPECT_EQ(response->chunkSizes, expectedChunks);
        EXPECT_EQ(probe->reads, 13); // each block once, then the end
        EXPECT_EQ(probe->maxInFlight, 1);
        EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
        EXPECT_FALSE(probe->cancelled);
        server.reset();
    }
}

TEST_F(HTTPServerTest, StreamToAnHTTP10ClientRunsUntilTheConnectionCloses) {
    using Bytes = std::vector<std::uint8_t>;
    streamRoute<ScriptedStream>("/stream", 32768,
                                std::vector<HTTPBodyStream::Block>{Bytes(5, 'x'), Bytes(7, 'y')});
    startServer();

    TestClient client(port());
    const auto response = client.request("GET /stream HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->chunked);
    EXPECT_EQ(response->body, "xxxxxyyyyyyy");
}

TEST_F(HTTPServerTest, ClientLeavingAStreamCancelsAndDestroysIt) {
    struct Case {
        std::string name;
        std::function<void(HTTPServerTest&)> addRoute;
    };
    const std::vector<Case> cases = {
        {"waiting for a block", [](HTTPServerTest& t) { t.streamRoute<SilentStream>("/stream", 32768); }},
        {"producing without end", [](HTTPServerTest& t) { t.streamRoute<EndlessStream>("/stream", 32768); }},
        {"pausing between blocks",
         [](HTTPServerTest& t) {
             t.streamRoute<ScriptedStream>(
                 "/stream", 32768, std::vector<HTTPBodyStream::Block>(100000, std::vector<std::uint8_t>{}));
         }},
    };
    for (const auto& c : cases) {
        probe = std::make_shared<StreamProbe>();
        routes.clear();
        c.addRoute(*this);
        startServer();

        {
            TestClient client(port());
            ASSERT_TRUE(client.send(get("/stream")));
            ASSERT_TRUE(client.readUntil("\r\n\r\n", Clock::now() + 5s)) << c.name;
            ASSERT_TRUE(eventually([&] { return probe->reads > 0; })) << c.name;
        }
        EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); })) << c.name;
        EXPECT_TRUE(probe->cancelled) << c.name;
        server.reset();
    }
}

TEST_F(HTTPServerTest, SlowReaderHoldsBackTheStream) {
    streamRoute<EndlessStream>("/stream", 32768);
    startServer();

    TestClient client(port(), 4096);
    ASSERT_TRUE(client.send(get("/stream")));
    std::this_thread::sleep_for(1s);
    // Without back-pressure the stream would have been drained at memory speed; with it, only
    // what the socket buffers hold has been asked for.
    EXPECT_LT(probe->reads.load(), 1024);
    EXPECT_EQ(probe->maxInFlight, 1);

    // Reading on lets the stream go on.
    const int before = probe->reads;
    const auto deadline = Clock::now() + 5s;
    while (probe->reads < before + 100 && Clock::now() < deadline) {
        client.fill(deadline);
        client.pending.clear();
    }
    EXPECT_GE(probe->reads, before + 100);
    client.closeNow();
    EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
}

// A viewer that stops reading but keeps its connection open must not hold the stream (and the
// tuner behind it) for ever.
TEST_F(HTTPServerTest, ClientThatTakesNothingIsCutOffAfterTheWriteStallTimeout) {
    streamRoute<EndlessStream>("/stream", 32768);
    startServer(15s, 500ms);

    TestClient client(port(), 4096);
    ASSERT_TRUE(client.send(get("/stream")));
    EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }, 10s));
    EXPECT_TRUE(probe->cancelled);
}

// A viewer of a live stream that takes its bytes, but slower than the stream comes, never catches
// up: it is cut off for falling behind, not for taking nothing, which a viewer that takes nothing
// is cut off for. So is one that takes a trickle, too little for the kernel to report room for the
// next write within the stall timeout. A document read as slowly, even as a trickle, goes on, and
// so does a live stream whose viewer keeps up, however long it runs.
TEST_F(HTTPServerTest, AViewerIsCutOffForFallingBehindOrForTakingNothingAndTheLogSaysWhich) {
    auto sink = std::make_shared<CapturedLog>();
    logger(logCategory::http)->sinks().push_back(sink);
    streamRoute<EndlessStream>("/live", 32768);
    documentRoute<EndlessStream>("/document", 32768);
    streamRoute<PacedStream>("/kept-up", 1000, std::ref(pacer), 80, 50ms);
    startServer(15s, 3s);

    // How a client reads: 64 KiB every 20 ms, far less than an endless stream has ready, yet enough
    // that the server's socket takes more well within every stall timeout; or a trickle of 1 KiB
    // every quarter of a second, with a small buffer and a real network's segments, so that the
    // server's socket sees it take bytes every second or two, yet would have the kernel report room
    // for a next write only after far longer than the stall timeout.
    struct Reading {
        std::size_t bytes;
        std::chrono::milliseconds pause;
        int receiveBuffer;
        int segmentSize;
    };
    const Reading steadily{65536, 20ms, 0, 0};
    const Reading trickle{1024, 250ms, 4096, 1400};
    struct Case {
        std::string name;
        std::string target;
        std::optional<Reading> reads;
        bool cut;
        std::string logged; // when cut
        std::string notLogged;
    };
    const std::vector<Case> cases = {
        {"reads a live stream slower than it comes", "/live", steadily, true, "fell behind its stream",
         "took nothing"},
        {"takes a trickle of a live stream", "/live", trickle, true, "fell behind its stream",
         "took nothing"},
        {"takes nothing of a live stream", "/live", std::nullopt, true, "took nothing for 3 s",
         "fell behind"},
        {"reads a document as slowly", "/document", steadily, false, "", "closing its connection"},
        {"takes a trickle of a document", "/document", trickle, false, "", "closing its connection"},
    };
    for (const Case& c : cases) {
        sink->clear();
        // One that takes nothing has a small receive buffer: a large one would stand for taking bytes
        // for as long as the server, slowed by a busy machine, takes to fill it.
        TestClient client(port(), c.reads ? c.reads->receiveBuffer : 4096,
                          c.reads ? c.reads->segmentSize : 0);
        ASSERT_TRUE(client.send(get(c.target))) << c.name;
        bool cut = false;
        if (c.reads) {
            const auto until = Clock::now() + (c.cut ? 30s : 7s);
            while (!cut && Clock::now() < until) {
                cut = client.fill(Clock::now() + 2s, c.reads->bytes) == TestClient::Read::closed;
                client.pending.clear();
                std::this_thread::sleep_for(c.reads->pause);
            }
        } else {
            std::this_thread::sleep_for(4s);
            // What the socket buffers hold comes first, then the close.
            cut = client.waitClosed(30s);
        }
        EXPECT_EQ(cut, c.cut) << c.name;
        if (c.cut) {
            EXPECT_TRUE(eventually([&] { return sink->text().find(c.logged) != std::string::npos; }))
                << c.name << ": " << sink->text();
        }
        EXPECT_EQ(sink->text().find(c.notLogged), std::string::npos) << c.name << ": " << sink->text();
    }

    TestClient keptUp(port());
    ASSERT_TRUE(keptUp.send(get("/kept-up")));
    const auto response = keptUp.readResponse(30s);
    ASSERT_TRUE(response) << "a viewer that keeps up stays, however long the stream runs";
    EXPECT_EQ(response->body.size(), 80u * 1000);
    auto& sinks = logger(logCategory::http)->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

// The stall timeout bounds the client's reading, not the stream's own pauses.
TEST_F(HTTPServerTest, StreamPausingLongerThanTheWriteStallTimeoutGoesOn) {
    streamRoute<PacedStream>("/stream", 1000, std::ref(pacer), 3, 700ms);
    startServer(15s, 200ms);

    TestClient client(port());
    const auto response = client.request(get("/stream"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, std::string(3 * 1000, 'p'));
    EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
    EXPECT_FALSE(probe->cancelled);
}

TEST_F(HTTPServerTest, ClientLeavingBeforeTheHandlerAnswersReleasesTheStream) {
    std::promise<void> clientGone;
    auto gone = clientGone.get_future().share();
    route("GET", "/tune", [&, gone](const HTTPRequest&) {
        gone.wait_for(5s);
        HTTPResponse response;
        response.stream = std::make_unique<SilentStream>(probe);
        return response;
    });
    startServer();

    {
        TestClient client(port());
        ASSERT_TRUE(client.send(get("/tune")));
    }
    clientGone.set_value();
    EXPECT_TRUE(eventually([&] { return probe->destroyed.load(); }));
    EXPECT_TRUE(probe->cancelled);
}

TEST_F(HTTPServerTest, BlockingHandlersDoNotHoldUpOtherRequests) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> blocked{0};
    route("GET", "/block", [&, released](const HTTPRequest&) {
        ++blocked;
        released.wait_for(10s);
        return textResponse(200, "unblocked");
    });
    route("GET", "/quick", [](const HTTPRequest&) { return textResponse(200, "quick"); });
    startServer();

    std::vector<std::unique_ptr<TestClient>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::make_unique<TestClient>(port()));
        ASSERT_TRUE(waiting.back()->send(get("/block")));
    }
    ASSERT_TRUE(eventually([&] { return blocked == 4; }));
    TestClient quick(port());
    const auto response = quick.request(get("/quick"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "quick");

    release.set_value();
    for (auto& client : waiting) {
        const auto answer = client->readResponse();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "unblocked");
    }
}

// A route with a quick handler is answered on the network thread when the quick handler has the
// answer, so even with every worker busy; otherwise its handler on the pool answers as usual.
TEST_F(HTTPServerTest, QuickHandlersAnswerAtOnceOrLeaveTheRequestToTheirHandler) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> blocked{0};
    route("GET", "/block", [&, released](const HTTPRequest&) {
        ++blocked;
        released.wait_for(20s);
        return textResponse(200, "unblocked");
    });
    const auto fromPool = [](const HTTPRequest& request) {
        return textResponse(200, "pool " + request.path);
    };
    const auto shared = std::make_shared<const std::string>("kept ready");
    const auto sharedAnswer = [shared](int status) {
        HTTPResponse response;
        response.status = status;
        response.headers = {{"Content-Type", "text/plain"}};
        response.sharedBody = shared;
        response.body = "ignored";
        return response;
    };
    route("GET", "/ready", fromPool, [](const HTTPRequest& request) -> std::optional<HTTPResponse> {
        std::string seen = request.path + "?" + request.query;
        for (const auto& [name, value] : request.headers) {
            if (name == "X-Hop") {
                seen += " " + value;
            }
        }
        return textResponse(200, "at once " + seen);
    });
    route("GET", "/shared", fromPool, [&](const HTTPRequest&) { return sharedAnswer(200); });
    route("GET", "/bodiless", fromPool, [&](const HTTPRequest&) { return sharedAnswer(204); });
    route("GET", "/later", fromPool, [](const HTTPRequest&) { return std::nullopt; });
    route("GET", "/broken", fromPool,
          [](const HTTPRequest&) -> std::optional<HTTPResponse> { throw std::runtime_error("not ready"); });
    route("GET", "/plain", fromPool);
    startServer();

    // Every worker waits (there are 16).
    std::vector<std::unique_ptr<TestClient>> waiting;
    for (int i = 0; i < 16; ++i) {
        waiting.push_back(std::make_unique<TestClient>(port()));
        ASSERT_TRUE(waiting.back()->send(get("/block")));
    }
    ASSERT_TRUE(eventually([&] { return blocked == 16; }));
    TestClient stuck(port());
    ASSERT_TRUE(stuck.send(get("/plain")));

    struct Case {
        std::string request;
        int status;
        std::string body;
        std::optional<std::string> contentLength;
    };
    const std::vector<Case> atOnce{
        {get("/ready?a=1", "X-Hop: one\r\n"), 200, "at once /ready?a=1 one", "22"},
        {get("/shared"), 200, "kept ready", "10"},
        {"GET /shared HTTP/1.0\r\n\r\n", 200, "kept ready", "10"},
        {get("/bodiless"), 204, "", "0"},
    };
    for (const auto& c : atOnce) {
        TestClient client(port());
        const auto response = client.request(c.request);
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->status, c.status) << c.request;
        EXPECT_EQ(response->body, c.body) << c.request;
        EXPECT_EQ(response->header("content-length"), c.contentLength) << c.request;
        EXPECT_EQ(response->header("content-type"), "text/plain") << c.request;
    }
    EXPECT_FALSE(stuck.readResponse(100ms)) << "the pool is busy, so only quick answers come";

    release.set_value();
    for (const std::string target : {"/later", "/broken", "/plain"}) {
        TestClient client(port());
        const auto response = client.request(get(target));
        ASSERT_TRUE(response) << target;
        EXPECT_EQ(response->body, "pool " + target);
    }
    for (auto& client : waiting) {
        ASSERT_TRUE(client->readResponse());
    }
}

TEST_F(HTTPServerTest, FaultyHandlerAnswersAre500AndHeadersCannotBreakFraming) {
    route("GET", "/throw", [](const HTTPRequest&) -> HTTPResponse { throw std::runtime_error("boom"); });
    route("GET", "/status", [](const HTTPRequest&) { return textResponse(42, "odd"); });
    route("GET", "/headers", [](const HTTPRequest&) {
        auto response = textResponse(200, "four");
        response.headers.emplace_back("X-Split", "a\r\nInjected: yes");
        response.headers.emplace_back("Bad Name", "v");
        response.headers.emplace_back("Content-Length", "999");
        response.headers.emplace_back("Transfer-Encoding", "chunked");
        response.headers.emplace_back("X-Fine", "kept");
        return response;
    });
    startServer();

    TestClient client(port());
    struct Case {
        std::string target;
        int status;
    };
    for (const auto& c : std::vector<Case>{{"/throw", 500}, {"/status", 500}}) {
        const auto response = client.request(get(c.target));
        ASSERT_TRUE(response) << c.target;
        EXPECT_EQ(response->status, c.status) << c.target;
        EXPECT_EQ(response->body, "") << c.target;
    }
    const auto response = client.request(get("/headers"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "four");
    EXPECT_EQ(response->header("content-length"), "4");
    EXPECT_EQ(response->header("x-fine"), "kept");
    EXPECT_FALSE(response->header("injected"));
    EXPECT_FALSE(response->header("x-split"));
    EXPECT_FALSE(response->header("transfer-encoding"));
}

TEST_F(HTTPServerTest, StopClosesTheListenerAndLetsOpenRequestsFinish) {
    std::atomic<bool> entered{false};
    route("GET", "/slow", [&](const HTTPRequest&) {
        entered = true;
        std::this_thread::sleep_for(300ms);
        return textResponse(200, "finished");
    });
    route("GET", "/quick", [](const HTTPRequest&) { return textResponse(200, "quick"); });
    startServer();
    const auto boundPort = port();

    TestClient idle(boundPort);
    ASSERT_TRUE(idle.request(get("/quick")));
    TestClient busy(boundPort);
    ASSERT_TRUE(busy.send(get("/slow")));
    ASSERT_TRUE(eventually([&] { return entered.load(); }));

    std::thread stopper([&] { server->stop(5s); });
    EXPECT_TRUE(idle.waitClosed());
    const auto response = busy.readResponse();
    stopper.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "finished");
    EXPECT_EQ(response->header("connection"), "close");
    EXPECT_TRUE(busy.waitClosed());
    EXPECT_EQ(server->port(), 0);
    EXPECT_FALSE(TestClient(boundPort).isConnected());
}

TEST_F(HTTPServerTest, StopCutsStreamsWhenTheGraceRunsOut) {
    streamRoute<SilentStream>("/stream", 32768);
    startServer();

    TestClient client(port());
    ASSERT_TRUE(client.send(get("/stream")));
    ASSERT_TRUE(client.readUntil("\r\n\r\n", Clock::now() + 5s));
    ASSERT_TRUE(eventually([&] { return probe->reads > 0; }));

    server->stop(200ms);
    EXPECT_TRUE(probe->destroyed);
    EXPECT_TRUE(probe->cancelled);
    EXPECT_TRUE(client.waitClosed());

    // The stream's producer may still answer after the server has gone.
    std::function<void(HTTPBodyStream::Block)> parked;
    {
        std::lock_guard lock(probe->mutex);
        parked = probe->parked;
    }
    ASSERT_TRUE(parked);
    parked(std::vector<std::uint8_t>(10, 'x'));
}

TEST_F(HTTPServerTest, DestroyingARunningServerClosesEverything) {
    streamRoute<PacedStream>("/stream", 1000, std::ref(pacer), 1000000, 20ms);
    startServer();

    TestClient streaming(port());
    ASSERT_TRUE(streaming.send(get("/stream")));
    ASSERT_TRUE(streaming.readUntil("\r\n\r\n", Clock::now() + 5s));
    TestClient idle(port());
    ASSERT_TRUE(idle.send("GET /none HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(idle.readResponse());
    TestClient partial(port());
    ASSERT_TRUE(partial.send("GET /half"));

    server.reset();
    EXPECT_TRUE(probe->destroyed);
    EXPECT_TRUE(streaming.waitClosed());
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_TRUE(partial.waitClosed());
    // The pacer still holds an answer for the gone server, and delivers it later.
    std::this_thread::sleep_for(50ms);
}

TEST_F(HTTPServerTest, StartsAgainAfterStopAndReportsBindFailures) {
    route("GET", "/*", [](const HTTPRequest&) { return textResponse(200, "up"); });
    HTTPServer& first = startServer();
    EXPECT_THROW(first.start(), HTTPServerError);

    HTTPServer rival("127.0.0.1", first.port(), 15s);
    EXPECT_FALSE(rival.waitUntilListening(10ms));
    try {
        rival.start();
        ADD_FAILURE() << "binding a port in use succeeded";
    } catch (const HTTPServerError& error) {
        EXPECT_NE(std::string(error.what()).find("already in use"), std::string::npos) << error.what();
    }
    EXPECT_EQ(rival.port(), 0);

    HTTPServer unparsable("not-an-address", 0, 15s);
    EXPECT_THROW(unparsable.start(), HTTPServerError);

    first.stop(1s);
    EXPECT_FALSE(first.waitUntilListening(10ms));
    first.stop(1s); // stopping twice does nothing
    first.start();
    ASSERT_TRUE(first.waitUntilListening(5s));
    EXPECT_NE(first.port(), 0);
    TestClient client(first.port());
    const auto response = client.request(get("/"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "up");
}

// Random and hostile request lines must be answered or closed, and never take the server down.
TEST_F(HTTPServerTest, RandomRequestsAreAnsweredOrClosed) {
    std::atomic<int> brokenRequests{0};
    const auto check = [&](const HTTPRequest& request) {
        if (request.path.find('?') != std::string::npos || request.target.rfind(request.path, 0) != 0 ||
            request.remoteAddress != "127.0.0.1") {
            ++brokenRequests;
        }
        return textResponse(200, "ok");
    };
    route("GET", "/auto/*", check);
    route("GET", "/logo/*", check);
    route("POST", "/lineup.post", check);
    route("GET", "/*", check);
    startServer(2s);

    const std::vector<std::string> methods = {"GET",   "POST", "HEAD", "PUT",  "get",
                                              "G E T", "",     "\x7f", "GET\t"};
    const std::vector<std::string> versions = {"HTTP/1.1", "HTTP/1.0",  "HTTP/2",  "HTTP/1.1 x", "",
                                               "http/1.1", "HTTP/1.10", "HTTP/11", "HTTP/1."};
    const std::vector<std::string> fragments = {"/",    "auto", "v100", "logo", "%2F", "%",          "?",
                                                "#",    "*",    "..",   "//",   "+12", " ",          "\t",
                                                "\xff", "\0"s,  "é",    "&",    "=",   "lineup.post"};
    const std::vector<std::string> headers = {"Host: t",
                                              "Content-Length: 3",
                                              "Content-Length: 99999999999999999999",
                                              "Content-Length: -5",
                                              "Transfer-Encoding: chunked",
                                              "Transfer-Encoding: gzip, chunked",
                                              "Connection: close",
                                              "Expect: 100-continue",
                                              ": empty",
                                              "X:",
                                              "Bad\x01: x"};
    std::set<int> allowed = {200, 400, 404, 413, 431};

    for (unsigned seed : {1u, 2u, 3u}) {
        std::mt19937 random(seed);
        const auto pick = [&](const auto& list) -> const auto& {
            return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
        };
        const auto chance = [&](int percent) {
            return std::uniform_int_distribution<int>(0, 99)(random) < percent;
        };

        for (int i = 0; i < 120; ++i) {
            std::string request;
            if (chance(10)) {
                const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 400)(random);
                for (std::size_t k = 0; k < length; ++k) {
                    request += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
                }
            } else {
                std::string target = chance(90) ? "/" : "";
                const int count = std::uniform_int_distribution<int>(0, 12)(random);
                for (int k = 0; k < count; ++k) {
                    target += pick(fragments);
                }
                if (chance(3)) {
                    target += std::string(17 * 1024, 'z');
                }
                const std::string newline = chance(90) ? "\r\n" : "\n";
                request = pick(methods) + " " + target + " " + pick(versions) + newline;
                const int headerCount = std::uniform_int_distribution<int>(0, 3)(random);
                for (int k = 0; k < headerCount; ++k) {
                    request += pick(headers) + newline;
                }
                request += newline;
                if (chance(40)) {
                    request += "abc";
                }
                if (chance(15)) {
                    request.resize(std::uniform_int_distribution<std::size_t>(0, request.size())(random));
                }
            }

            TestClient client(port());
            ASSERT_TRUE(client.isConnected()) << "seed " << seed << " request " << i;
            client.send(request);
            client.shutdownWrite();
            const auto deadline = Clock::now() + 5s;
            TestClient::Read result;
            while ((result = client.fill(deadline)) == TestClient::Read::data) {
            }
            EXPECT_EQ(result, TestClient::Read::closed) << "seed " << seed << " request " << i;
            if (!client.pending.empty()) {
                ASSERT_GE(client.pending.size(), 12u);
                EXPECT_EQ(client.pending.rfind("HTTP/1.", 0), 0u);
                const int status = std::atoi(client.pending.substr(9, 3).c_str());
                EXPECT_TRUE(allowed.contains(status) || status == 100) << status;
            }
        }

        TestClient client(port());
        const auto response = client.request(get("/auto/v100?x=1"));
        ASSERT_TRUE(response) << "seed " << seed;
        EXPECT_EQ(response->status, 200);
    }
    EXPECT_EQ(brokenRequests, 0);
}
