/*
 * Fetches a URL through a CurlTransfer, either into memory or block by block into a caller's sink,
 * and lets another thread cut the transfer short. A cancellation holds a flag and a list of
 * wakeups: the transfer asks about the flag as it runs, and the wakeup rouses it so that it asks
 * soon. The text helpers check that an address is usable http(s), hide the credentials, query
 * values and fragment of one, and decode percent escapes; apart from the curl parse in isHTTP they
 * work on plain text.
 */
#include "core/sources/URLLoader.h"

#include "core/common/PathText.h"
#include "core/sources/CurlTransfer.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace ondaro {

URLLoadError::URLLoadError(Kind kind, std::string message, long status)
    : std::runtime_error(std::move(message))
    , kind_(kind)
    , status_(status) {}

// Only failures to reach the host, or to keep the connection, count as passing; a kind added later
// is permanent until it is listed here.
bool URLLoadError::isTransient() const {
    switch (kind_) {
    case Kind::timedOut:
    case Kind::cannotResolve:
    case Kind::cannotConnect:
    case Kind::connectionLost:
        return true;
    default:
        return false;
    }
}

void URLCancellation::cancel() {
    // The flag is set before the lock is taken, so a woken transfer already finds it true. The
    // wakeups then run under the lock, which makes removeWakeup wait until they are done; they
    // must be short and must not add or remove wakeups themselves.
    cancelled_.store(true);
    std::lock_guard guard(lock_);
    for (const auto& [id, wakeup] : wakeups_) {
        wakeup();
    }
}

// A wakeup added after cancel() has run is not called for that cancel, so the caller must also
// check the flag, as fetchInto does.
std::uint64_t URLCancellation::addWakeup(std::function<void()> wakeup) {
    std::lock_guard guard(lock_);
    wakeups_.emplace_back(++nextID_, std::move(wakeup));
    return nextID_;
}

void URLCancellation::removeWakeup(std::uint64_t id) {
    std::lock_guard guard(lock_);
    std::erase_if(wakeups_, [id](const auto& entry) { return entry.first == id; });
}

namespace URLText {

namespace {

constexpr std::string_view hidden = "…";

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "name=value&flag" → "name=…&…": a bare item may itself be a token.
std::string redactedQuery(std::string_view query) {
    std::string result;
    // The bound is inclusive so that an empty last item keeps its "&": "a=1&" gives "a=…&". An
    // empty query makes one pass and adds nothing.
    for (std::size_t start = 0; start <= query.size();) {
        const auto end = std::min(query.find('&', start), query.size());
        const auto item = query.substr(start, end - start);
        if (start > 0) {
            result += '&';
        }
        if (const auto equals = item.find('='); equals != std::string_view::npos) {
            result += item.substr(0, equals + 1);
            if (equals + 1 < item.size()) {
                result += hidden;
            }
        } else if (!item.empty()) {
            result += hidden;
        }
        start = end + 1;
    }
    return result;
}

} // namespace

bool isHTTP(std::string_view url) {
    // libcurl reads "http:///name" as the host "name"; an address must spell its authority itself.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//" || colon + 3 >= url.size() ||
        std::string_view("/?#").find(url[colon + 3]) != std::string_view::npos) {
        return false;
    }
    ensureCurlGlobalInit();
    CurlURL handle(curl_url());
    // Schemes that libcurl does not support still parse here; the comparison at the end decides
    // which are accepted.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(),
                                CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return false;
    }
    char* rawScheme = nullptr;
    char* rawHost = nullptr;
    const bool parts = curl_url_get(handle.get(), CURLUPART_SCHEME, &rawScheme, 0) == CURLUE_OK &&
                       curl_url_get(handle.get(), CURLUPART_HOST, &rawHost, 0) == CURLUE_OK;
    // Both strings get their owners before the result is checked, so a scheme is released even
    // when reading the host failed.
    const CurlText scheme(rawScheme);
    const CurlText host(rawHost);
    if (!parts || host.get()[0] == '\0') {
        return false;
    }
    std::string lower(scheme.get());
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "http" || lower == "https";
}

// Done on the text itself rather than on a parse, so that text that does not parse is hidden too.
std::string redacted(std::string_view url) {
    const auto separator = url.find("://");
    const std::size_t authorityStart = separator == std::string_view::npos ? 0 : separator + 3;
    const std::size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
    const auto authority = url.substr(authorityStart, authorityEnd - authorityStart);

    std::string result(url.substr(0, authorityStart));
    // The last "@" counts, so a password that itself holds an unescaped "@" is hidden whole.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        result += hidden;
        result += authority.substr(at);
    } else {
        result += authority;
    }

    const auto rest = url.substr(authorityEnd);
    // Whichever of "?" and "#" comes first ends the path; a "?" after the "#" belongs to the
    // fragment and is hidden with it.
    const std::size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
    result += rest.substr(0, pathEnd);
    if (pathEnd < rest.size() && rest[pathEnd] == '?') {
        const std::size_t queryEnd = std::min(rest.find('#', pathEnd), rest.size());
        result += '?';
        result += redactedQuery(rest.substr(pathEnd + 1, queryEnd - pathEnd - 1));
        if (queryEnd < rest.size()) {
            result += '#';
            result += queryEnd + 1 < rest.size() ? hidden : std::string_view();
        }
    } else if (pathEnd < rest.size()) {
        result += '#';
        result += pathEnd + 1 < rest.size() ? hidden : std::string_view();
    }
    return result;
}

// None for a cut-off or non-hex escape, such as "%4" or "%zz". A "+" stays a plus and is not
// turned into a space.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        result += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked on the whole result, since one character may span several escapes: "%C3%A9" is a
    // single letter.
    if (!isValidUTF8(result)) {
        return std::nullopt;
    }
    return result;
}

} // namespace URLText

namespace URLLoader {

URLResponse fetch(const URLRequest& request, const std::shared_ptr<URLCancellation>& cancellation) {
    std::vector<std::uint8_t> body;
    URLResponse response = fetchInto(
        request,
        [&body, &request](std::span<const std::uint8_t> block) {
            // Grows by doubling, but never reserves past the cap (the transfer has checked the size).
            if (const std::size_t needed = body.size() + block.size(); needed > body.capacity()) {
                // With a capacity of 100, 130 bytes needed and a cap of 150, this reserves 150
                // rather than 200.
                body.reserve(std::min(std::max(needed, body.capacity() * 2), request.maxBodyBytes));
            }
            body.insert(body.end(), block.begin(), block.end());
            return true;
        },
        cancellation);
    response.body = std::move(body);
    return response;
}

URLResponse fetchInto(const URLRequest& request, const BodySink& sink,
                      const std::shared_ptr<URLCancellation>& cancellation) {
    // A sink that returns false aborts the transfer. The response's own body stays empty here;
    // fetch fills it in afterwards.
    CurlTransfer transfer(request, [&sink](std::span<const std::uint8_t> block) {
        return sink(block) ? CurlTransfer::Take::taken : CurlTransfer::Take::abort;
    });

    // Unregistered before the transfer goes, so that a late cancel() never wakes a freed handle.
    struct Registration {
        // Declared after the transfer, so it is destroyed first, also when an exception leaves
        // this function. The raw pointer is enough because the caller's shared_ptr outlives the
        // call.
        URLCancellation* cancellation;
        std::uint64_t id;
        ~Registration() {
            if (cancellation != nullptr) {
                cancellation->removeWakeup(id);
            }
        }
    } registration{cancellation.get(),
                   cancellation ? cancellation->addWakeup([&transfer] { transfer.wakeup(); }) : 0};

    // Asking about the flag also covers a cancel() that came before the wakeup was registered.
    transfer.run([&cancellation] { return cancellation && cancellation->isCancelled(); });
    URLResponse response;
    response.status = transfer.status();
    response.effectiveURL = transfer.effectiveURL();
    response.contentType = transfer.contentType();
    return response;
}

} // namespace URLLoader

} // namespace ondaro
