// Route matching for the HTTP server: the pattern rule and the table that the sessions ask for a
// request's handler. Kept apart from the network code so that the fuzz target of the patterns
// needs nothing else.

#include "core/tuner/HTTPRouteTable.h"

#include <utility>

namespace ondaro {

bool httpRoutePatternMatches(std::string_view pattern, std::string_view path) {
    if (!pattern.empty() && pattern.back() == '*') {
        return path.starts_with(pattern.substr(0, pattern.size() - 1));
    }
    return pattern == path;
}

void HTTPRouteTable::add(std::string method, std::string pattern, HTTPHandler handler,
                         HTTPQuickHandler quick) {
    std::lock_guard lock(mutex_);
    routes_.push_back(Route{
        std::move(method), std::move(pattern),
        std::make_shared<const HTTPRouteHandlers>(HTTPRouteHandlers{std::move(handler), std::move(quick)})});
}

std::shared_ptr<const HTTPRouteHandlers> HTTPRouteTable::find(std::string_view method,
                                                              std::string_view path) const {
    std::lock_guard lock(mutex_);
    for (const auto& route : routes_) {
        if (route.method == method && httpRoutePatternMatches(route.pattern, path)) {
            return route.handlers;
        }
    }
    return nullptr;
}

} // namespace ondaro
