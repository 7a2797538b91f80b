#include "core/sources/StreamPlausibility.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace ondaro::StreamPlausibility {

namespace {

std::string lowerCased(const std::string& text) {
    // The root locale: no language's special rules (a Turkish dotted I, say) apply.
    auto unicode = icu::UnicodeString::fromUTF8(text);
    unicode.toLower(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

} // namespace

const std::vector<std::string_view>& markers() {
    // Hosts first, so that a test server is named even when its file name also matches. The two
    // entries with a path match only below it: the same hosts serve real content elsewhere.
    static const std::vector<std::string_view> table = {
        "test-streams.mux.dev",
        "bitdash-a.akamaihd.net",
        "bitmovin-a.akamaihd.net",
        "devstreaming-cdn.apple.com/videos/streaming/examples",
        "commondatastorage.googleapis.com/gtv-videos-bucket",
        "sample-videos.com",
        "bigbuckbunny",
        "big_buck_bunny",
        "elephantsdream",
        "elephants_dream",
        "tears-of-steel",
        "tearsofsteel",
        "sintel_trailer",
    };
    return table;
}

std::optional<std::string> demoMarker(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        const auto lower = lowerCased(candidate);
        for (const auto marker : markers()) {
            if (lower.find(marker) != std::string::npos) {
                return std::string(marker);
            }
        }
    }
    return std::nullopt;
}

} // namespace ondaro::StreamPlausibility
