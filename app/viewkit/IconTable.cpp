/*
 * Maps the design's symbol names to glyphs through one table fixed at compile time. The lookup is
 * a binary search by name, so it depends on the rows staying in order, and the build stops if they
 * don't. Both functions only read the table, so they share no changing state and can be called in
 * any order.
 */
#include "app/viewkit/IconTable.h"

#include <algorithm>
#include <array>

namespace ondaro::viewkit {

namespace {

// Codepoints as the font's own list gives them (scss/_variables.scss of the font package); a test
// checks every row against that list. The font has only filled glyphs, so "play.tv" and
// "play.tv.fill" share one.
constexpr std::array<IconGlyph, 34> icons{{
    {"antenna.radiowaves.left.and.right", "settings_input_antenna", 0xe8bf},
    {"arrow.clockwise", "refresh", 0xe5d5},
    {"bolt", "bolt", 0xea0b},
    {"cable.connector", "cable", 0xefe6},
    {"calendar", "calendar_today", 0xe935},
    {"calendar.badge.exclamationmark", "event_busy", 0xe615},
    {"calendar.day.timeline.left", "view_timeline", 0xeb85},
    {"checkmark", "check", 0xe5ca},
    {"checkmark.circle.fill", "check_circle", 0xe86c},
    {"chevron.up.chevron.down", "unfold_more", 0xe5d7},
    {"circle.lefthalf.filled", "contrast", 0xeb37},
    {"display", "desktop_windows", 0xe30c},
    {"dot.radiowaves.left.and.right", "sensors", 0xe51e},
    {"ellipsis", "more_horiz", 0xe5d3},
    {"exclamationmark.circle", "error_outline", 0xe001},
    {"exclamationmark.triangle", "warning_amber", 0xf083},
    {"exclamationmark.triangle.fill", "warning", 0xe002},
    {"folder", "folder", 0xe2c7},
    {"folder.badge.plus", "create_new_folder", 0xe2cc},
    {"gearshape", "settings", 0xe8b8},
    {"info.circle", "info_outline", 0xe88f},
    {"magnifyingglass", "search", 0xe8b6},
    {"moon", "dark_mode", 0xe51c},
    {"photo.tv", "image", 0xe3f4},
    {"pin.fill", "push_pin", 0xf10d},
    {"play.fill", "play_arrow", 0xe037},
    {"play.rectangle", "smart_display", 0xf06a},
    {"play.tv", "live_tv", 0xe639},
    {"play.tv.fill", "live_tv", 0xe639},
    {"shuffle", "shuffle", 0xe043},
    {"sparkle", "auto_awesome", 0xe65f},
    {"square.on.square", "content_copy", 0xe14d},
    {"sun.max", "light_mode", 0xe518},
    {"tv", "tv", 0xe333},
}};

// A new row goes at its sorted place, by character code: a dot comes before the letters, and a
// name comes before its own extensions, as "play.tv" before "play.tv.fill". An unsorted table
// would make the search miss names that are in it.
static_assert(std::ranges::is_sorted(icons, {}, &IconGlyph::symbol));

} // namespace

std::span<const IconGlyph> iconTable() {
    // The array lives as long as the process, so the span never dangles.
    return icons;
}

std::optional<char32_t> iconCodepoint(std::string_view symbol) {
    auto found = std::ranges::lower_bound(icons, symbol, {}, &IconGlyph::symbol);
    // The search gives the first row not less than the name, which need not be a match: "play"
    // lands on "play.fill", and a name after "tv" lands on the end, which must not be
    // dereferenced.
    if (found == icons.end() || found->symbol != symbol) {
        return std::nullopt;
    }
    return found->codepoint;
}

} // namespace ondaro::viewkit
