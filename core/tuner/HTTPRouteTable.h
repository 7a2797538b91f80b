#pragma once

// The HTTP server's routes: a method and a path pattern for each handler, tried in registration
// order (httpRoutePatternMatches in HTTPServer.h says what a pattern answers). Routes may be added
// while the server runs, so the table has a lock of its own, and a route's handlers are handed out
// shared so that a request keeps them alive while they run.

#include "core/tuner/HTTPServer.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// What answers a route: its handler on the worker pool, and its quick handler, if any, first.
struct HTTPRouteHandlers {
    HTTPHandler handler;
    HTTPQuickHandler quick;
};

class HTTPRouteTable {
public:
    void add(std::string method, std::string pattern, HTTPHandler handler, HTTPQuickHandler quick = {});
    // The handlers of the first route that answers, or null.
    std::shared_ptr<const HTTPRouteHandlers> find(std::string_view method, std::string_view path) const;

private:
    struct Route {
        std::string method;
        std::string pattern;
        std::shared_ptr<const HTTPRouteHandlers> handlers;
    };
    mutable std::mutex mutex_;
    std::vector<Route> routes_;
};

} // namespace ondaro
