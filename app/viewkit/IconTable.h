#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The screens name their symbols by the system symbol names of the design ("gearshape",
// "play.tv.fill"); Linux has no such set, so each name maps to one glyph of the Material Icons font
// (Debian's fonts-material-design-icons-iconfont, family "Material Icons").
namespace ondaro::viewkit {

struct IconGlyph {
    std::string_view symbol;       // the design's symbol name
    std::string_view materialName; // the glyph's name in the font's codepoints list
    char32_t codepoint;            // the glyph in the font's private use area
};

// Every symbol the screens use, sorted by symbol name.
std::span<const IconGlyph> iconTable();

// The glyph for a symbol name; none for a name outside the table.
std::optional<char32_t> iconCodepoint(std::string_view symbol);

} // namespace ondaro::viewkit
