/*
 * Drives one HTTP or HTTPS GET on a libcurl easy handle inside a multi handle of its own and hands
 * the body to a sink block by block. The constructor checks the URL and sets the options; run()
 * then repeats perform, result check, idle check and poll until the transfer ends or throws. The
 * static callbacks run inside libcurl's calls and reach the object through the pointer registered
 * with the handle, so it must stay in place. A callback that refuses stores the exact error in
 * failure_ and returns an abort value; errorFor() prefers that error to libcurl's code.
 * lastActivity_ and paused_ carry the callbacks' state to the idle limit.
 */
#include "core/sources/CurlTransfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

namespace ondaro {

namespace {

// libcurl takes both constants as C strings through data(). That works because each view covers a
// whole literal and so ends at its terminating zero; a view of part of a text would not.
constexpr std::string_view userAgent = "Ondaro";
constexpr std::string_view allowedProtocols = "http,https";
// How long one wait may last at most. Only a last resort: libcurl's own timers, the idle limit and
// the wakeups of cancel and resume all end a wait sooner.
constexpr std::chrono::milliseconds longestWait{30'000};

std::string lowercased(std::string_view text) {
    std::string result(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// The scheme the text begins with ("scheme:" per RFC 3986), or none.
std::optional<std::string> leadingScheme(std::string_view url) {
    // A colon after a valid scheme name is enough, no "//" is required: "ftp:x" gives "ftp", and
    // "localhost:80" gives "localhost". A slash before the colon, as in "a/b:c", means there is no
    // scheme.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return std::nullopt;
    }
    for (const char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    return lowercased(url.substr(0, colon));
}

// Status 0, which libcurl reports before a response has arrived, counts as no success.
bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

[[noreturn]] void failSetup(const std::string& redactedURL) {
    throw URLLoadError(URLLoadError::Kind::other,
                       fmt::format("Could not set up the request ({})", redactedURL));
}

} // namespace

void ensureCurlGlobalInit() {
    static std::once_flag once;
    // When the initialisation throws, call_once leaves the flag unset, so the next caller tries
    // again instead of going on without the library.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw URLLoadError(URLLoadError::Kind::other, "Could not start the network library");
        }
    });
}

CurlTransfer::CurlTransfer(const URLRequest& request, Sink sink)
    : request_(request)
    , redactedURL_(URLText::redacted(request.url))
    , sink_(std::move(sink)) {
    ensureCurlGlobalInit();
    const auto scheme = leadingScheme(request_.url);
    if (scheme && *scheme != "http" && *scheme != "https") {
        throw URLLoadError(URLLoadError::Kind::unsupportedScheme,
                           fmt::format("Only http and https addresses can be loaded ({})", redactedURL_));
    }
    if (!URLText::isHTTP(request_.url)) {
        throw URLLoadError(URLLoadError::Kind::badURL,
                           fmt::format("Not a valid web address ({})", redactedURL_));
    }

    // A throw from here on skips the destructor, but the unique_ptr members still free the
    // handles. Nothing has been added to the multi handle yet, so no removal is due.
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) {
        failSetup(redactedURL_);
    }
    CURL* easy = easy_.get();
    const auto millis = [](std::chrono::milliseconds limit) {
        // At least 1 ms, because libcurl reads 0 as "use the default" for the connect timeout and
        // as "no limit" for the total one.
        return static_cast<long>(std::max<long>(1, limit.count()));
    };
    // The chain stops at the first option libcurl rejects, and the check at the end turns that
    // into one setup error. A negative maxRedirects is raised to 0, since libcurl takes -1 as
    // unlimited. NOSIGNAL keeps libcurl from using signals for its timeouts, which would be
    // unsuitable in a program with several threads.
    bool ok =
        curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str()) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, allowedProtocols.data()) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, allowedProtocols.data()) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, request_.maxRedirects))) ==
            CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.data()) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, millis(request_.connectTimeout)) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlTransfer::onBody) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlTransfer::onHeader) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &CurlTransfer::onConnected) == CURLE_OK &&
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, this) == CURLE_OK;
    for (const std::string& header : request_.headers) {
        // Append returns the head of the list, or null with the old list untouched. headers_
        // therefore keeps its ownership until the append has succeeded.
        curl_slist* appended = curl_slist_append(headers_.get(), header.c_str());
        if (!appended) {
            failSetup(redactedURL_);
        }
        (void)headers_.release();
        // The head is usually the same pointer as before. Without the release above, this reset
        // would free the list that was just extended.
        headers_.reset(appended);
    }
    if (ok && headers_) {
        // libcurl keeps the pointer and does not copy the list, so headers_ has to live as long as
        // the easy handle uses it.
        ok = curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get()) == CURLE_OK;
    }
    if (ok && request_.totalTimeout) {
        ok = curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millis(*request_.totalTimeout)) == CURLE_OK;
    }
    // Refuses early a body whose announced length is already too long.
    if (ok && request_.maxBodyBytes < static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())) {
        // A limit that does not fit curl_off_t is not set here. The count in onBody still applies
        // then, as it does to a body whose length is not announced.
        ok = curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                              static_cast<curl_off_t>(request_.maxBodyBytes)) == CURLE_OK;
    }
    if (!ok) {
        failSetup(redactedURL_);
    }
}

CurlTransfer::~CurlTransfer() {
    // The easy handle has to leave the multi handle before it is freed. added_ is false when run()
    // was not called or could not add it.
    if (added_) {
        curl_multi_remove_handle(multi_.get(), easy_.get());
    }
    multi_.reset();
    easy_.reset();
}

// Cancellation is asked about at the start of each round and again before a result is judged, so a
// cancelled load reports cancelled even if it failed or finished meanwhile. The callbacks, and
// with them the sink, run on this thread inside perform or resume().
void CurlTransfer::run(const std::function<bool()>& isCancelled, const std::function<void()>& onWake) {
    const auto cancelledError = [this] {
        return URLLoadError(URLLoadError::Kind::cancelled,
                            fmt::format("The request was cancelled ({})", redactedURL_));
    };
    // Nothing takes the handle out again before the destructor, and libcurl refuses to add it
    // twice, so an object serves for a single run.
    if (curl_multi_add_handle(multi_.get(), easy_.get()) != CURLM_OK) {
        failSetup(redactedURL_);
    }
    added_ = true;
    for (;;) {
        if (isCancelled()) {
            throw cancelledError();
        }
        int running = 0;
        if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
            failSetup(redactedURL_);
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            const CURLcode code = message->data.result;
            if (isCancelled()) {
                throw cancelledError();
            }
            if (code != CURLE_OK) {
                throw errorFor(code);
            }
            // An error answer without a body does not reach onBody, so the status is checked here
            // as well.
            if (!request_.acceptAnyStatus && !isSuccess(status())) {
                throw badStatus(status());
            }
            // The handle stays in place after success, which lets the caller still ask for the
            // status, the effective URL and the content type.
            return;
        }

        auto wait = longestWait;
        // No idle limit applies before the connection stands, where the connect timeout governs,
        // nor while paused, when the silence is the sink's doing and not the server's.
        if (lastActivity_ && !paused_) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - *lastActivity_);
            if (idle >= request_.idleTimeout) {
                throw URLLoadError(URLLoadError::Kind::timedOut,
                                   fmt::format("The request timed out: no data for {} ms ({})",
                                               request_.idleTimeout.count(), redactedURL_));
            }
            // With an idle limit of 10,000 ms and the last byte 4,000 ms ago, the wait is cut to
            // 6,000 ms, so the limit is noticed when it falls due and not after longestWait.
            wait = std::min(wait, request_.idleTimeout - idle);
        }
        // Poll is used because curl_multi_wakeup can end it and because it sleeps even when
        // libcurl has no socket to watch. The value is at most longestWait and so fits an int.
        if (curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(std::max<long>(1, wait.count())),
                            nullptr) != CURLM_OK) {
            failSetup(redactedURL_);
        }
        if (onWake) {
            onWake();
        }
    }
}

void CurlTransfer::wakeup() {
    // A wakeup that arrives while no poll is running is not lost: it ends the next one at once.
    curl_multi_wakeup(multi_.get());
}

void CurlTransfer::resume() {
    if (!paused_) {
        return;
    }
    // Cleared before libcurl is called, because the sink may pause again inside that call and
    // clearing it afterwards would wipe out the new pause. The touch restarts the idle limit, so
    // the time spent paused does not count as silence.
    paused_ = false;
    touch();
    // The blocks held back are handed to the sink from inside this call; it may pause again.
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
}

long CurlTransfer::status() const {
    long code = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    return code;
}

std::string CurlTransfer::effectiveURL() const {
    // The text belongs to the easy handle, hence the copy. After redirects it is the address that
    // was finally asked.
    char* url = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &url);
    return url != nullptr ? std::string(url) : request_.url;
}

std::string CurlTransfer::contentType() const {
    char* type = nullptr;
    curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_TYPE, &type);
    return type != nullptr ? std::string(type) : std::string();
}

// libcurl goes on only when the returned count equals the block's size or is the pause value; 0
// for a non-empty block ends the transfer with CURLE_WRITE_ERROR.
std::size_t CurlTransfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<CurlTransfer*>(self);
    const std::size_t bytes = size * count;
    transfer.touch();
    // onHeader lets a 3xx with a Location pass; if the body of such an answer does arrive here, it
    // is refused before the sink sees it.
    if (const long code = transfer.status(); !transfer.request_.acceptAnyStatus && !isSuccess(code)) {
        transfer.failure_ = transfer.badStatus(code);
        return 0;
    }
    // bodyBytes_ does not exceed maxBodyBytes, so the subtraction cannot wrap, while adding the
    // two sizes might. With a limit of 100 and 90 taken, a block of 10 passes and one of 11 is
    // refused.
    if (bytes > transfer.request_.maxBodyBytes - transfer.bodyBytes_) {
        transfer.failure_ = URLLoadError(URLLoadError::Kind::bodyTooLarge,
                                         fmt::format("The answer is larger than {} bytes ({})",
                                                     transfer.request_.maxBodyBytes, transfer.redactedURL_));
        return 0;
    }
    switch (transfer.sink_({reinterpret_cast<const std::uint8_t*>(data), bytes})) {
    case Take::taken:
        transfer.bodyBytes_ += bytes;
        return bytes;
    case Take::pause:
        // The block is not counted: libcurl keeps it and delivers it again after resume(), so
        // counting it now would count it twice.
        transfer.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    // No failure_ is stored for the sink's abort, so with an accepted status the load ends as
    // Kind::other.
    case Take::abort:
        break;
    }
    return 0;
}

std::size_t CurlTransfer::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& transfer = *static_cast<CurlTransfer*>(self);
    const std::size_t bytes = size * count;
    transfer.touch();
    const std::string_view line(data, bytes);
    // A status line opens a new response. Forgetting the earlier Location keeps one redirect's
    // header from excusing a later 3xx that has none.
    if (line.starts_with("HTTP/")) {
        transfer.sawLocation_ = false;
        return bytes;
    }
    if (line != "\r\n" && line != "\n") {
        constexpr std::string_view location = "location:";
        // The name is compared without regard to case, and the value must hold more than blanks:
        // "Location: /a" counts, "Location: " does not.
        if (line.size() > location.size() && lowercased(line.substr(0, location.size())) == location &&
            line.find_first_not_of(" \t\r\n", location.size()) != std::string_view::npos) {
            transfer.sawLocation_ = true;
        }
        return bytes;
    }
    // The end of one response's header: its status is judged before any of its body is read,
    // unless it is a redirect for libcurl to follow (or refuse).
    const long code = transfer.status();
    // 1xx answers are interim, with the final header still to come. A 3xx without a Location, such
    // as 304, leads nowhere and is treated as a bad status.
    if ((code >= 100 && code <= 199) || isSuccess(code) || transfer.request_.acceptAnyStatus ||
        (code >= 300 && code <= 399 && transfer.sawLocation_)) {
        return bytes;
    }
    transfer.failure_ = transfer.badStatus(code);
    return 0;
}

int CurlTransfer::onConnected(void* self, char* remoteAddress, char*, int remotePort, int) {
    auto* transfer = static_cast<CurlTransfer*>(self);
    transfer->touch();
    const auto& refuse = transfer->request_.refuseConnection;
    // libcurl calls this once the connection is made and before the request goes out, for redirect
    // targets too. The decision therefore rests on the address really reached, not on the name in
    // the URL.
    if (refuse && remoteAddress && refuse(remoteAddress, remotePort)) {
        transfer->failure_ =
            URLLoadError(URLLoadError::Kind::leadsHome,
                         fmt::format("The address leads back to this tuner ({})", transfer->redactedURL_));
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

URLLoadError CurlTransfer::badStatus(long code) const {
    return URLLoadError(URLLoadError::Kind::badStatus,
                        fmt::format("The server answered with HTTP status {} ({})", code, redactedURL_),
                        code);
}

URLLoadError CurlTransfer::errorFor(CURLcode code) const {
    using Kind = URLLoadError::Kind;
    // A callback's refusal reaches run() as a general write or abort code, so the stored error
    // comes first.
    if (failure_) {
        return *failure_;
    }
    const auto error = [this](Kind kind, std::string_view text) {
        return URLLoadError(kind, fmt::format("{} ({})", text, redactedURL_));
    };
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return error(Kind::unsupportedScheme, "Only http and https addresses can be loaded");
    case CURLE_URL_MALFORMAT:
        return error(Kind::badURL, "Not a valid web address");
    case CURLE_TOO_MANY_REDIRECTS:
        return error(Kind::tooManyRedirects, fmt::format("More than {} redirects", request_.maxRedirects));
    case CURLE_FILESIZE_EXCEEDED:
        return error(Kind::bodyTooLarge,
                     fmt::format("The answer is larger than {} bytes", request_.maxBodyBytes));
    case CURLE_OPERATION_TIMEDOUT:
        return error(Kind::timedOut, "The request timed out");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return error(Kind::cannotResolve, "The server's name could not be found");
    case CURLE_COULDNT_CONNECT:
        return error(Kind::cannotConnect, "Could not connect to the server");
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2_STREAM:
        return error(Kind::connectionLost, "The network connection was lost");
    // Without a stored failure the write was ended by the sink or by libcurl itself; an error
    // status, if there is one, says more than the write error.
    case CURLE_WRITE_ERROR:
        if (!request_.acceptAnyStatus && !isSuccess(status())) {
            return badStatus(status());
        }
        break;
    default:
        break;
    }
    return error(Kind::other, curl_easy_strerror(code));
}

} // namespace ondaro
