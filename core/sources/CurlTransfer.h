#pragma once

#include "core/sources/URLLoader.h"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace ondaro {

// libcurl's handles, each wrapped once with its release function.
struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlURLDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// curl_global_init, once per process, before the first handle.
void ensureCurlGlobalInit();

// One GET driven through a multi handle, so that a wakeup from another thread ends the wait at
// once. Owned and run by one thread; only wakeup() may be called from others, and only while the
// transfer is alive (the owner keeps that promise with a lock of its own).
class CurlTransfer {
public:
    // What becomes of a block of the body.
    enum class Take { taken, pause, abort };
    using Sink = std::function<Take(std::span<const std::uint8_t>)>;

    // Refuses a bad or non-http(s) URL before anything is sent. A body longer than the request's
    // `maxBodyBytes` ends the load with `bodyTooLarge` before the sink sees the block.
    CurlTransfer(const URLRequest& request, Sink sink);
    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // Until the body has ended. Throws URLLoadError, also `cancelled` once `isCancelled` says so;
    // `onWake` runs on this thread after every wait (the place to resume a paused body).
    void run(const std::function<bool()>& isCancelled, const std::function<void()>& onWake = {});
    void wakeup();
    // Resumes a body paused by the sink; this thread only. May hand blocks to the sink at once.
    void resume();
    bool isPaused() const { return paused_; }

    long status() const;
    std::string effectiveURL() const;
    std::string contentType() const;

private:
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
    static int onConnected(void* self, char* remoteAddress, char*, int remotePort, int);
    URLLoadError errorFor(CURLcode code) const;
    URLLoadError badStatus(long code) const;
    void touch() { lastActivity_ = std::chrono::steady_clock::now(); }

    URLRequest request_;
    std::string redactedURL_;
    Sink sink_;
    CurlList headers_;
    CurlEasy easy_;
    CurlMulti multi_;
    bool added_ = false;
    bool paused_ = false;
    bool sawLocation_ = false; // in the header of the response being read
    std::size_t bodyBytes_ = 0;
    std::optional<URLLoadError> failure_;
    // Set once connected, moved by every byte; the idle limit runs from here.
    std::optional<std::chrono::steady_clock::time_point> lastActivity_;
};

} // namespace ondaro
