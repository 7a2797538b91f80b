#include "app/viewkit/SystemAppearance.h"

#include <gtest/gtest.h>

#include <vector>

namespace ondaro::viewkit {
namespace {

TEST(SystemAppearance, PortalColorSchemeToDark) {
    struct Case {
        std::optional<std::uint32_t> scheme;
        bool dark;
    };
    const std::vector<Case> cases{
        {std::nullopt, false}, // no bus or no portal: no match counts as light
        {0, false},            // no preference: desktops draw light
        {1, true},             // prefer dark
        {2, false},            // prefer light
        {7, false},            // unknown values are no preference
    };
    for (const auto& c : cases) {
        EXPECT_EQ(systemPrefersDark(c.scheme), c.dark) << (c.scheme ? int(*c.scheme) : -1);
    }
}

} // namespace
} // namespace ondaro::viewkit
