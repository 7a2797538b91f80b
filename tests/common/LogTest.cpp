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

} // namespace
} // namespace ondaro
