#include "core/common/Log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondaro {
namespace {

// spdlog passes over these parts of SPDLOG_LEVEL silently; the start-up warns about each.
TEST(LogTest, TellsWhatOfALevelSpecificationSetsNothing) {
    const std::string tooLong = "info," + std::string(600, 'x') + "=debug";
    const struct {
        std::string value;
        std::vector<std::string> ignored;
    } cases[] = {
        {"", {}},
        {"debug", {}},
        {"OFF", {}},
        {"info,ondarotv.Ondaro.media=debug", {}},
        {" warning , ondarotv.Ondaro.http = ERR ,,", {}},
        {"loud", {"loud"}},
        {"info,ondarotv.Ondaro.http = Loud ,ondarotv.Ondaro.media=",
         {"ondarotv.Ondaro.http = Loud", "ondarotv.Ondaro.media="}},
        {"ondarotv.Ondaro.http", {"ondarotv.Ondaro.http"}},
        {tooLong, {tooLong}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ignoredLogLevelEntries(c.value), c.ignored) << c.value;
    }
}

// A level given to a logger that does not exist is kept by spdlog for a logger that never comes.
TEST(LogTest, TellsOfEntriesThatNameNoLogger) {
    const struct {
        std::string value;
        std::vector<std::string> unknown;
    } cases[] = {
        {"", {}},
        {"debug", {}},
        {"info,ondarotv.Ondaro.media=debug, ondarotv.Ondaro.library = trace", {}},
        {"info,ondarotv.Ondaro.nosuch=debug", {"ondarotv.Ondaro.nosuch=debug"}},
        {"ondarotv.Ondaro.HTTP=debug,ondarotv.Ondaro.http=debug, media = warn ",
         {"ondarotv.Ondaro.HTTP=debug", "media = warn"}},
        // Told of once, for its level: it sets nothing whatever it names.
        {"nosuch=loud", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unknownLoggerEntries(c.value), c.unknown) << c.value;
    }
}

} // namespace
} // namespace ondaro
