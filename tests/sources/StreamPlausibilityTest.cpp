#include "core/sources/StreamPlausibility.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using StreamPlausibility::demoMarker;

TEST(StreamPlausibilityTest, MarkersAreLowerCaseAndInTableOrder) {
    const auto& markers = StreamPlausibility::markers();
    ASSERT_EQ(markers.size(), 13u);
    EXPECT_EQ(markers[6], "bigbuckbunny");
    EXPECT_EQ(markers[12], "sintel_trailer");
    for (const auto marker : markers) {
        for (const char c : marker) {
            EXPECT_FALSE(c >= 'A' && c <= 'Z') << marker;
        }
    }
}

TEST(StreamPlausibilityTest, FirstCandidateWithAMarkerDecides) {
    const std::string host = std::string(StreamPlausibility::markers()[0]);
    const struct {
        std::vector<std::string> candidates;
        std::optional<std::string> marker;
    } cases[] = {
        {{}, std::nullopt},
        {{"http://127.0.0.1/live/news.m3u8", "http://127.0.0.1/seg/1.ts"}, std::nullopt},
        {{"http://127.0.0.1/vod/BigBuckBunny_320x180.mp4"}, "bigbuckbunny"},
        {{"http://127.0.0.1/a/big_buck_bunny/seg.ts"}, "big_buck_bunny"},
        {{"http://127.0.0.1/ElephantsDream/x.m3u8"}, "elephantsdream"},
        {{"http://127.0.0.1/elephants_dream.ts"}, "elephants_dream"},
        {{"http://127.0.0.1/Tears-Of-Steel/hls.m3u8"}, "tears-of-steel"},
        {{"http://127.0.0.1/TearsOfSteel.mp4"}, "tearsofsteel"},
        {{"http://127.0.0.1/sintel_trailer-480p.mp4"}, "sintel_trailer"},
        // Only the forms of the table match.
        {{"http://127.0.0.1/big-buck-bunny/x.ts", "http://127.0.0.1/tears_of_steel/x.ts",
          "http://127.0.0.1/sintel/x.ts"},
         std::nullopt},
        // Within a candidate the host comes before the file name.
        {{"https://" + host + "/x/bigbuckbunny/index.m3u8"}, host},
        // Across candidates the earlier one wins.
        {{"http://127.0.0.1/tearsofsteel/a.m3u8", "https://" + host + "/a.m3u8"}, "tearsofsteel"},
        {{"https://BITDASH-A.akamaihd.net/content/x.m3u8"}, "bitdash-a.akamaihd.net"},
        {{"https://bitmovin-a.akamaihd.net/content/x.m3u8"}, "bitmovin-a.akamaihd.net"},
        {{"https://devstreaming-cdn.apple.com/videos/streaming/examples/img_bipbop/master.m3u8"},
         "devstreaming-cdn.apple.com/videos/streaming/examples"},
        // The same host outside its examples path is not a demo clip.
        {{"https://devstreaming-cdn.apple.com/videos/wwdc/2026/talk.m3u8"}, std::nullopt},
        {{"http://commondatastorage.googleapis.com/gtv-videos-bucket/sample/x.mp4"},
         "commondatastorage.googleapis.com/gtv-videos-bucket"},
        {{"http://commondatastorage.googleapis.com/other-bucket/x.mp4"}, std::nullopt},
        {{"https://sample-videos.com/video321/mp4/720/x.mp4"}, "sample-videos.com"},
        // Unicode case mapping: the Kelvin sign lower-cases to "k".
        {{"http://127.0.0.1/BIGBUC\xE2\x84\xAA"
          "BUNNY.ts"},
         "bigbuckbunny"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(demoMarker(test.candidates), test.marker)
            << (test.candidates.empty() ? std::string("(none)") : test.candidates.front());
    }
}

} // namespace
} // namespace ondaro
