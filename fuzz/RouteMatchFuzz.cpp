// libFuzzer target for the HTTP route patterns. The input is a pattern and a path split at the
// first NUL byte (a route's method is compared whole by the router, apart from the pattern). A
// pattern ending in "*" answers every path that begins with the rest of it; any other pattern,
// a "*" elsewhere included, answers only itself.

#include "core/tuner/HTTPServer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ondaro::httpRoutePatternMatches;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view pattern = input.substr(0, split);
    const std::string_view path =
        split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

    const bool matches = httpRoutePatternMatches(pattern, path);
    if (!pattern.ends_with('*')) {
        require(matches == (pattern == path));
    } else {
        const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
        require(matches == path.starts_with(prefix));
        // Whatever follows a matching path is still answered.
        require(!matches || httpRoutePatternMatches(pattern, std::string(path) + "/x"));
    }
    require(httpRoutePatternMatches(pattern, pattern));
    require(httpRoutePatternMatches("*", path));

    // The pattern made of the path and a star answers the path and everything under it.
    const std::string wildcard = std::string(path) + "*";
    require(httpRoutePatternMatches(wildcard, path));
    require(httpRoutePatternMatches(wildcard, std::string(path) + std::string(pattern)));
    // A path shorter than the fixed part of a pattern is never answered.
    require(path.empty() || !httpRoutePatternMatches(wildcard, path.substr(0, path.size() - 1)));
    return 0;
}
