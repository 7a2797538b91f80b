/*
 * Holds the icon table to two outside lists: the font's own codepoints, read from a file at run
 * time, and the symbol names written out below. The first catches a wrong or unknown glyph. The
 * second is compared in both directions, so a symbol added to or removed from the table must be
 * changed here as well. The remaining tests cover the lookup by name.
 */
#include "app/viewkit/IconTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace ondaro::viewkit {
namespace {

// The font's list of glyphs, lines such as `	"live_tv": e639,`.
std::map<std::string, char32_t> fontCodepoints() {
    // A file that can't be opened gives an empty map, not an error; the caller's size check
    // reports it.
    std::ifstream file(ONDARO_ICON_CODEPOINTS);
    std::map<std::string, char32_t> codepoints;
    // The example line yields live_tv and e639, read as hexadecimal 0xE639. Lines of any other
    // shape, such as braces, are skipped.
    std::regex line(R"re(^\s*"([a-z0-9_]+)": ([0-9a-f]+),?\s*$)re");
    std::string text;
    while (std::getline(file, text)) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            codepoints.emplace(match[1], static_cast<char32_t>(std::stoul(match[2], nullptr, 16)));
        }
    }
    return codepoints;
}

TEST(IconTable, EveryGlyphIsTheFontsOwnCodepoint) {
    auto codepoints = fontCodepoints();
    ASSERT_GT(codepoints.size(), 1'000u) << "could not read " << ONDARO_ICON_CODEPOINTS;
    for (const auto& icon : iconTable()) {
        auto found = codepoints.find(std::string(icon.materialName));
        // Must be an ASSERT: going on would dereference end() in the next line.
        ASSERT_NE(found, codepoints.end()) << icon.symbol << ": no glyph " << icon.materialName;
        EXPECT_EQ(found->second, icon.codepoint) << icon.symbol;
    }
}

TEST(IconTable, EverySymbolTheScreensNameHasAGlyph) {
    const std::set<std::string> used{
        "antenna.radiowaves.left.and.right",
        "arrow.clockwise",
        "bolt",
        "cable.connector",
        "calendar",
        "calendar.badge.exclamationmark",
        "calendar.day.timeline.left",
        "checkmark",
        "checkmark.circle.fill",
        "chevron.up.chevron.down",
        "circle.lefthalf.filled",
        "display",
        "dot.radiowaves.left.and.right",
        "ellipsis",
        "exclamationmark.circle",
        "exclamationmark.triangle",
        "exclamationmark.triangle.fill",
        "folder",
        "folder.badge.plus",
        "gearshape",
        "info.circle",
        "magnifyingglass",
        "moon",
        "photo.tv",
        "pin.fill",
        "play.fill",
        "play.rectangle",
        "play.tv",
        "play.tv.fill",
        "shuffle",
        "sparkle",
        "square.on.square",
        "sun.max",
        "tv",
    };
    for (const auto& symbol : used) {
        EXPECT_TRUE(iconCodepoint(symbol).has_value()) << symbol;
    }
    // The other direction: an entry that the list above lacks fails too.
    for (const auto& icon : iconTable()) {
        EXPECT_TRUE(used.contains(std::string(icon.symbol))) << icon.symbol << " is in the table but unused";
    }
}

TEST(IconTable, LooksUpExactNamesOnly) {
    EXPECT_EQ(iconCodepoint("gearshape"), U'\ue8b8');
    EXPECT_EQ(iconCodepoint("play.tv"), iconCodepoint("play.tv.fill"));
    // Covers the empty name, a prefix, a longer name and a difference in case.
    for (const char* unknown : {"", "gear", "gearshape.fill", "Gearshape", "zzz"}) {
        EXPECT_FALSE(iconCodepoint(unknown).has_value()) << unknown;
    }
}

TEST(IconTable, ThreeAppearanceSymbolsAreDistinct) {
    // A set merges equal values, so two modes sharing a glyph would leave fewer than three.
    std::set<char32_t> glyphs{*iconCodepoint("circle.lefthalf.filled"), *iconCodepoint("sun.max"),
                              *iconCodepoint("moon")};
    EXPECT_EQ(glyphs.size(), 3u);
}

} // namespace
} // namespace ondaro::viewkit
