#pragma once

// Helpers shared by the files of HDHomeRunSource; not for other users.

#include <optional>
#include <string>
#include <string_view>

namespace ondaro::HDHomeRunSource {

// Whether two http(s) URLs name the same host (ports aside); false when either is not one.
bool sameHost(std::string_view url, std::string_view other);

// `url` (http or https) moved onto the host of `origin`, its path and query kept and any user
// name or password dropped. With `keepSchemeAndPort` only the host changes; otherwise the scheme
// and port are the origin's too. None when either is not an http(s) URL.
std::optional<std::string> movedOnto(std::string_view url, std::string_view origin, bool keepSchemeAndPort);

} // namespace ondaro::HDHomeRunSource
