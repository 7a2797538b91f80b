/*
 * Checks the functions that turn station, playlist and media records into screen text, and those
 * that filter, search, sort and select them. Most tests are tables of cases run through one loop,
 * with the case name or input printed on failure. Records come from two small builders that make a
 * playable item, and each test then spoils the fields it is about. Sorting and searching work on
 * indexes into the library vector, so the tests map results back to titles or ids before
 * comparing. The tests that depend on title collation set the default locale themselves.
 */
#include "app/screens/StationText.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <cmath>
#include <limits>

using namespace ondaro;
using namespace ondaro::stations;

namespace {

// Builds an item that counts as playable: probed "ok" with a length of 20 minutes. Codec, height,
// show and year stay unset, so a test that needs them adds them.
MediaItemRecord item(std::int64_t id, std::string title) {
    MediaItemRecord made;
    made.id = id;
    made.title = std::move(title);
    // Reads made.title because the parameter has just been moved from. The path matters later: it
    // ends the episode order key and takes part in the library search.
    made.relativePath = made.title + ".mkv";
    made.probeStatus = "ok";
    made.duration = 1200;
    return made;
}

MediaItemRecord episode(std::int64_t id, std::string show, std::int64_t season, std::int64_t number,
                        std::string title) {
    // The path comes from the episode title alone, so "Pilot" gets "Pilot.mkv" with no show or
    // season in it.
    MediaItemRecord made = item(id, std::move(title));
    made.showTitle = std::move(show);
    made.seasonNumber = season;
    made.episodeNumber = number;
    return made;
}

// Looks up indexes, not ids; each must be below items.size(), since operator[] does not check.
std::vector<std::string> titles(const std::vector<std::size_t>& order,
                                const std::vector<MediaItemRecord>& items) {
    std::vector<std::string> out;
    for (const std::size_t i : order) {
        out.push_back(items[i].title);
    }
    return out;
}

} // namespace

TEST(StationText, DurationText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Seconds are rounded before they are split, so 59.5 carries into "1:00" and 3599.5 into
    // "1:00:00". Hours appear from 3600 on and are not folded into days: 90000 is "25:00:00". The
    // sign is judged after rounding, so -0.4 gives "0:00" while -5 gives the dash, as do NaN,
    // infinity and a value too large to count.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0:00"},       {59.5, "1:00"},    {59.6, "1:00"},      {3599.4, "59:59"}, {3599.5, "1:00:00"},
        {3600, "1:00:00"}, {3723, "1:02:03"}, {90000, "25:00:00"}, {2527, "42:07"},   {nan, "\u2014"},
        {inf, "\u2014"},   {-inf, "\u2014"},  {1e300, "\u2014"},   {-5, "\u2014"},    {-0.4, "0:00"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(durationText(seconds), text) << seconds;
    }
}

TEST(StationText, CycleLengthText) {
    // Unlike durationText this one cuts off rather than rounds: 59.9 is "0m" and 3599.9 is "59m".
    // Smaller units stay once a larger one appears, as in "1d 0h 0m". 42000 is 11 * 3600 + 2400,
    // hence "11h 40m".
    const std::vector<std::pair<std::optional<double>, std::string>> cases = {
        {std::nullopt, "\u2014"},
        {0.0, "0m"},
        {59.9, "0m"},
        {3599.9, "59m"},
        {3600.0, "1h 0m"},
        {42000.0, "11h 40m"},
        {86400.0, "1d 0h 0m"},
        {90061.0, "1d 1h 1m"},
        {2 * 86400.0 + 3 * 3600 + 5 * 60, "2d 3h 5m"},
        {std::numeric_limits<double>::quiet_NaN(), "\u2014"},
        {std::numeric_limits<double>::infinity(), "\u2014"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(cycleLengthText(seconds), text) << seconds.value_or(-1);
    }
}

// Skipped means what the schedule leaves out, so every entry that never plays is marked.
TEST(StationText, SkippedFollowsTheSchedulesRule) {
    struct Case {
        const char* name;
        std::string status;
        std::optional<double> duration;
        bool playable;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"probed", "ok", 1200, true, "H264 \u00B7 1080P"},
        {"zero length", "ok", 0, false, "NO DURATION"},
        {"negative", "ok", -3, false, "NO DURATION"},
        {"not a number", "ok", std::numeric_limits<double>::quiet_NaN(), false, "NO DURATION"},
        {"endless", "ok", std::numeric_limits<double>::infinity(), false, "NO DURATION"},
        {"failed", "failed", 1200, false, "PROBE FAILED"},
        {"failed without length", "failed", std::nullopt, false, "PROBE FAILED"},
        {"pending without length", "pending", std::nullopt, false, "NO DURATION \u2014 PROBE PENDING"},
        {"pending with a length", "pending", 1200, false, "PROBE PENDING"},
        {"ok without length", "ok", std::nullopt, false, "NO DURATION \u2014 PROBE PENDING"},
    };
    for (const auto& c : cases) {
        MediaItemRecord made = item(1, "A");
        made.probeStatus = c.status;
        made.duration = c.duration;
        // Codec and height are set in each case, so a skipped entry proves that its reason
        // replaces the technical details instead of joining them.
        made.videoCodec = "h264";
        made.height = 1080;
        EXPECT_EQ(isPlayable(made), c.playable) << c.name;
        EXPECT_EQ(entryDetail(made, !isPlayable(made)), c.detail) << c.name;
    }
}

TEST(StationText, TitlesAndDetails) {
    MediaItemRecord film = item(1, "Harbour");
    EXPECT_EQ(entryTitle(film), "Harbour");
    film.year = 1999;
    EXPECT_EQ(entryTitle(film), "Harbour (1999)");
    EXPECT_EQ(pickerRowTitle(film), "Harbour (1999)");
    const auto pilot = episode(2, "Night Shift", 1, 5, "Pilot");
    EXPECT_EQ(entryTitle(pilot), "S01E05 \u00B7 Pilot");
    EXPECT_EQ(seriesRowTitle(pilot), "S01E05 \u00B7 Pilot");
    // Only the picker puts the show in front; the other two titles leave it out.
    EXPECT_EQ(pickerRowTitle(pilot), "Night Shift S01E05 \u00B7 Pilot");
    // A show and a season without an episode number is not an episode.
    MediaItemRecord partial = item(3, "Special");
    partial.showTitle = "Night Shift";
    partial.seasonNumber = 1;
    EXPECT_EQ(entryTitle(partial), "Special");

    MediaItemRecord bare = item(4, "B");
    EXPECT_EQ(entryDetail(bare, false), "UNPROBED");
    // An empty codec and a height of 0 count as absent, just like unset fields. Either value alone
    // is enough to replace "UNPROBED", and the separator appears only when both are there.
    bare.videoCodec = "";
    bare.height = 0;
    EXPECT_EQ(entryDetail(bare, false), "UNPROBED");
    bare.height = 720;
    EXPECT_EQ(entryDetail(bare, false), "720P");
    bare.videoCodec = "hevc";
    EXPECT_EQ(entryDetail(bare, false), "HEVC \u00B7 720P");
}

TEST(StationText, StationModesAndMoves) {
    StationRecord station;
    station.name = "Classics";
    const std::string rules = R"({"kind":"tv","series":[],"keywords":"","sortBy":"series"})";
    struct Case {
        const char* name;
        std::string ordering;
        bool smart;
        std::optional<std::string> rules;
        std::string mode;
        std::string footer;
        bool moves;
    };
    // Smart counts only when the flag is set and the rules can be read; otherwise the ordering
    // text decides, and rules on a station that is not smart are ignored. An unknown ordering such
    // as "random" is labelled "IN ORDER" but still offers moves, so the label and the moves do not
    // share one test.
    const std::vector<Case> cases = {
        {"ordered", "ordered", false, std::nullopt, "IN ORDER", "ORDER FOLLOWS SEASON / EPISODE", false},
        {"shuffle", "shuffle", false, std::nullopt, "SHUFFLE", "MOVE ACTIONS REORDER THE CYCLE", true},
        {"other text", "random", false, std::nullopt, "IN ORDER", "ORDER FOLLOWS SEASON / EPISODE", true},
        {"smart", "shuffle", true, rules, "SMART", "PLAYLIST FOLLOWS THE SMART RULES", false},
        {"smart without rules", "shuffle", true, std::nullopt, "SHUFFLE", "MOVE ACTIONS REORDER THE CYCLE",
         true},
        {"smart, unreadable rules", "ordered", true, std::string("{kind"), "IN ORDER",
         "ORDER FOLLOWS SEASON / EPISODE", false},
        {"rules, not smart", "ordered", false, rules, "IN ORDER", "ORDER FOLLOWS SEASON / EPISODE", false},
    };
    for (const auto& c : cases) {
        // One record serves the whole table, so each case must set all three fields or it would
        // inherit the previous one's.
        station.orderingMode = c.ordering;
        station.isSmart = c.smart;
        station.rulesJSON = c.rules;
        EXPECT_EQ(modeLabel(station), c.mode) << c.name;
        EXPECT_EQ(footerModeText(station), c.footer) << c.name;
        EXPECT_EQ(offersMoves(station), c.moves) << c.name;
    }
    // The loop leaves the last case's ordering and rules behind. The rules may stay, because
    // isSmart is false and they are then ignored.
    station.orderingMode = "shuffle";
    station.isSmart = false;
    EXPECT_EQ(summaryLine(24, station, "11h 40m"), "24 ITEMS \u00B7 SHUFFLE \u00B7 CYCLE 11h 40m");
    EXPECT_EQ(summaryLine(1, station, "42m"), "1 ITEM \u00B7 SHUFFLE \u00B7 CYCLE 42m");
    struct Status {
        bool enabled;
        int tunedIn;
        bool serving;
        bool playable;
        std::string text;
    };
    // The checks have an order: disabled comes first, then nothing to play, then a stopped server,
    // and only then the number tuned in. So an enabled station with neither server nor playable
    // items says "NOTHING TO PLAY", not "OFF THE AIR".
    const Status statuses[] = {
        {true, 0, true, true, "BROADCASTING \u00B7 NO CLIENTS TUNED"},
        {true, 2, true, true, "BROADCASTING \u00B7 2 TUNED IN"},
        {false, 2, true, true, "DISABLED"},
        {true, 0, false, true, "OFF THE AIR"}, // a stopped server broadcasts nothing
        {false, 0, false, true, "DISABLED"},
        // A new station, or one whose items cannot play: no tune can be served.
        {true, 0, true, false, "NOTHING TO PLAY"},
        {true, 0, false, false, "NOTHING TO PLAY"},
        {false, 0, true, false, "DISABLED"},
    };
    for (const auto& c : statuses) {
        EXPECT_EQ(statusText(c.enabled, c.tunedIn, c.serving, c.playable), c.text)
            << c.enabled << c.tunedIn << c.serving << c.playable;
    }
    // Only the station count changes its noun, and zero takes the plural.
    EXPECT_EQ(listSubtitle(0, 0, 0), "0 STATIONS \u00B7 0 ENABLED \u00B7 0 TUNED IN");
    EXPECT_EQ(listSubtitle(1, 1, 1), "1 STATION \u00B7 1 ENABLED \u00B7 1 TUNED IN");
    EXPECT_EQ(deleteTitle(std::string("Classics")), "Delete Classics?");
    EXPECT_EQ(deleteTitle(std::nullopt), "Delete station?");
    EXPECT_EQ(removalTitle(3, "Classics"), "Remove 3 items from Classics?");
    EXPECT_EQ(removalTitle(1, "Classics"), "Remove 1 item from Classics?");
}

TEST(StationText, PlaylistFilter) {
    std::vector<StationPlaylistEntry> entries = {
        {1, episode(1, "Night Shift", 2, 1, "Pilot")},
        {2, episode(2, "Night Shift", 1, 2, "Pilot 2")},
        {3, item(3, "Harbour")},
        {4, episode(4, "Other", 6, 1, "Two")},
    };
    // Makes id 3 the one skipped entry; the builders leave the other three playable.
    entries[2].mediaItem.probeStatus = "failed";
    // The result is ascending although the entries come as 2, 1, 6, and the film without a season
    // adds nothing.
    EXPECT_EQ(seasonNumbers(entries), (std::vector<std::int64_t>{1, 2, 6}));
    // The filter's fields as plain values: gcc 12 takes a string in an array of aggregates for
    // one that may be used uninitialized.
    struct Case {
        const char* name;
        struct {
            const char* search = "";
            std::optional<std::int64_t> season;
            bool skippedOnly = false;
        } filter;
        std::vector<std::int64_t> shown;
    };
    // The conditions combine with "and": "pilot" alone fits ids 1 and 2, and season 2 leaves id 1.
    // In "pilot 2" both words must match the entry's text; id 1 is in season 2, but that does not
    // supply the word "2". A search of one space filters nothing, and "mkv" finds nothing although
    // each path ends in it.
    const Case cases[] = {
        {"nothing", {}, {1, 2, 3, 4}},
        {"a single space", {" ", std::nullopt, false}, {1, 2, 3, 4}},
        {"two words", {"pilot 2", std::nullopt, false}, {2}},
        {"show title", {"night", std::nullopt, false}, {1, 2}},
        {"not the path", {"mkv", std::nullopt, false}, {}},
        {"season", {"", 1, false}, {2}},
        {"skipped", {"", std::nullopt, true}, {3}},
        {"season and search", {"pilot", 2, false}, {1}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> shown;
        for (const auto& entry : entries) {
            if (passes(entry, PlaylistFilter{c.filter.search, c.filter.season, c.filter.skippedOnly})) {
                shown.push_back(entry.id);
            }
        }
        EXPECT_EQ(shown, c.shown) << c.name;
    }
}

TEST(StationText, PickerOpensOnATabWithItemsAndSaysWhyOneIsEmpty) {
    // The arguments are the counts of series and of films. Movies opens only when there are films
    // and no series, so an empty library falls back to series.
    EXPECT_EQ(openingTab(2, 5), "series");
    EXPECT_EQ(openingTab(2, 0), "series");
    EXPECT_EQ(openingTab(0, 5), "movies") << "a library of films opens on them";
    EXPECT_EQ(openingTab(0, 0), "series");
    struct Case {
        std::string_view tab;
        std::size_t rows;
        std::size_t library;
        bool searching;
        std::string text;
    };
    // Rows on the tab mean no text at all. With none, an empty library gives the same advice on
    // either tab tried; a library with items blames the search if one is active, and otherwise
    // names the tab that does hold them.
    const Case cases[] = {
        {"series", 3, 10, false, ""},
        {"series", 0, 0, false, "NO MEDIA YET \u2014 ADD A FOLDER ON THE SOURCES SCREEN"},
        {"all", 0, 0, false, "NO MEDIA YET \u2014 ADD A FOLDER ON THE SOURCES SCREEN"},
        {"series", 0, 10, true, "NOTHING MATCHES THE SEARCH"},
        {"series", 0, 10, false, "NO SERIES IN THE LIBRARY \u2014 ITS ITEMS ARE UNDER MOVIES"},
        {"movies", 0, 10, false, "NO FILMS IN THE LIBRARY \u2014 ITS ITEMS ARE UNDER SERIES"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(emptyListText(c.tab, c.rows, c.library, c.searching), c.text) << c.tab << " " << c.rows;
    }
    EXPECT_EQ(episodeCountText(1), "1 episode");
    EXPECT_EQ(episodeCountText(3), "3 episodes");
}

TEST(StationText, FlatListFooterOnlyAboveTheLimit) {
    EXPECT_EQ(flatFooter(999), "");
    EXPECT_EQ(flatFooter(1000), "");
    EXPECT_EQ(flatFooter(1001), "Showing first 1000 \u2014 refine the search to narrow down");
    // Tries one below, exactly at and one above the limit, since 1000 matches still fit and need
    // no footer.
    for (const std::size_t count : {999u, 1000u, 1001u}) {
        std::vector<MediaItemRecord> items;
        for (std::size_t i = 0; i < count; ++i) {
            items.push_back(item(static_cast<std::int64_t>(i + 1), "Film " + std::to_string(i)));
        }
        const auto pass = searchPass(items, "film");
        EXPECT_EQ(pass.matches, count);
        EXPECT_EQ(pass.flat.size(), std::min<std::size_t>(count, 1000));
        // The footer takes matches, which counts past the cap. The size of flat stops at 1000, so
        // passing that instead would never show the footer.
        EXPECT_EQ(flatFooter(pass.matches).empty(), count <= 1000);
    }
}

TEST(StationText, SearchPassMatchesWholeWordsAndGroups) {
    // Title order follows the default locale, which is process-wide; setting it here keeps the
    // result independent of the machine and of tests that ran earlier.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    std::vector<MediaItemRecord> items = {
        item(1, "Trade Wars"),
        episode(2, "Night Shift", 1, 10, "Later"),
        episode(3, "Night Shift", 1, 2, "Pilot"),
        episode(4, "Night Shift", 2, 1, "Return"),
        episode(5, "alder", 1, 1, "A"),
        episode(6, "Acorn", 1, 1, "B"),
        episode(7, "Birch", 1, 1, "C"),
        item(8, "harbour"),
        item(9, "Harbour"),
    };
    // Gives this path a season code with dots around it. The code is one word, so "s01e02" finds
    // the item while "s01" does not.
    items[2].relativePath = "Night.Shift.S01E02.mkv";
    // Turns indexes into record ids. The optional id is dereferenced unchecked, which holds
    // because both builders set it.
    const auto ids = [&](const std::vector<std::size_t>& order) {
        std::vector<std::int64_t> out;
        for (const std::size_t i : order) {
            out.push_back(*items[i].id);
        }
        return out;
    };
    struct Case {
        const char* query;
        std::vector<std::int64_t> flat;
    };
    // A query word must equal a whole word, so "war" misses "Trade Wars". Several words must all
    // be found but may lie in different fields: "night" is in the show of id 3 and "pilot" in its
    // title. Letter case is ignored.
    const std::vector<Case> cases = {
        {"war", {}},          {"wars", {1}},       {"s01", {}}, {"s01e02", {3}},
        {"night pilot", {3}}, {"HARBOUR", {8, 9}}, {"-", {}},
    };
    for (const auto& c : cases) {
        const auto pass = searchPass(items, c.query);
        auto flat = ids(pass.flat);
        if (std::string(c.query) == "-") {
            EXPECT_EQ(flat.size(), items.size()) << "punctuation alone lists everything";
            continue;
        }
        // This table tests which items match, not their order, so the ids are sorted before
        // comparing.
        std::sort(flat.begin(), flat.end());
        EXPECT_EQ(flat, c.flat) << c.query;
    }
    const auto all = searchPass(items, "");
    std::vector<std::string> shows;
    for (const auto& group : all.series) {
        shows.push_back(group.show);
    }
    // Ignoring case puts "alder" between "Acorn" and "Birch"; a plain byte comparison would move
    // it to the end.
    EXPECT_EQ(shows, (std::vector<std::string>{"Acorn", "alder", "Birch", "Night Shift"}));
    // Episode numbers compare as numbers: as text, 10 would come before 2.
    EXPECT_EQ(ids(all.series[3].items), (std::vector<std::int64_t>{3, 2, 4})) << "S1E2, S1E10, S2E1";
    // Equal under the comparison: the library's order decides.
    EXPECT_EQ(titles(all.movies, items), (std::vector<std::string>{"harbour", "Harbour", "Trade Wars"}));
}

TEST(StationText, SortByTitleIgnoresCaseAndIsStable) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const std::vector<MediaItemRecord> items = {item(1, "b"), item(2, "B"), item(3, "a"), item(4, "C"),
                                                item(5, "A")};
    // sortByTitle rearranges this index list and leaves the items alone. It starts in library
    // order, which equal titles must keep: "b" at index 0 stays ahead of "B" at index 1.
    std::vector<std::size_t> order = {0, 1, 2, 3, 4};
    sortByTitle(order, items);
    EXPECT_EQ(titles(order, items), (std::vector<std::string>{"a", "A", "b", "B", "C"}));
}

TEST(StationText, AddOrderIsEpisodeOrderKey) {
    std::vector<MediaItemRecord> items = {
        episode(1, "Night Shift", 1, 10, "X"), item(2, "Harbour"),  episode(3, "Night Shift 2", 1, 1, "Y"),
        episode(4, "Night Shift", 1, 2, "Z"),  item(5, "Harbours"), item(6, "Unpicked"),
    };
    const std::set<std::int64_t> picked = {1, 2, 3, 4, 5};
    // The picked set is ordered by id, but the result follows the order key. The separator "|"
    // sorts after spaces and letters, so "night shift 2|" comes before "night shift|", and
    // "Harbours" likewise before "Harbour". Id 6 is not picked and drops out.
    EXPECT_EQ(selectedIDsInLibraryOrder(items, picked), (std::vector<std::int64_t>{5, 2, 3, 4, 1}));
    // Season and episode are padded to four digits so that text order equals number order: "0002"
    // sorts before "0010", which puts id 4 ahead of id 1. The show is lowercased and the path is
    // not.
    EXPECT_EQ(episodeOrderKey(items[3]), "night shift|0001|0002|Z.mkv");

    // Code points after composition: "é" precomposed and decomposed are the same key; "é" sorts
    // after "z" (not before it, as a locale would have it), and an upper-case path keeps its case.
    MediaItemRecord composed = item(7, "\u00E9t\u00E9");
    MediaItemRecord decomposed = item(8, "e\u0301te\u0301");
    // The builder derived the path from the decomposed title; sharing one path leaves the title as
    // the only difference.
    decomposed.relativePath = composed.relativePath;
    EXPECT_EQ(episodeOrderKey(composed), episodeOrderKey(decomposed));
    MediaItemRecord zed = item(9, "zebra");
    EXPECT_LT(episodeOrderKey(zed), episodeOrderKey(composed));
    // A supplementary-plane letter sorts after U+FFxx by code point, though UTF-16 puts it before.
    MediaItemRecord high = item(10, "\U0001D400");
    MediaItemRecord wide = item(11, "\uFF21");
    EXPECT_LT(episodeOrderKey(wide), episodeOrderKey(high));
}

TEST(StationText, ClickRules) {
    // The visible rows from top to bottom; a range is measured along this list, not by the size of
    // the ids.
    const std::vector<std::int64_t> shown = {10, 20, 30, 40, 50};
    struct Case {
        const char* name;
        std::set<std::int64_t> before;
        std::int64_t id;
        ClickKind kind;
        std::optional<std::int64_t> anchor;
        std::set<std::int64_t> after;
    };
    // A plain click selects just the clicked row, but clears the selection if that row was the
    // only one selected; ClickKind::only never clears it. A range includes both ends and works in
    // either direction: anchor 40 and a click on 10 give 10 to 40. Without an anchor, or with one
    // that is not among the visible rows, such as 99, a range click selects the clicked row alone.
    const std::vector<Case> cases = {
        {"plain among three", {10, 20, 30}, 40, ClickKind::plain, std::nullopt, {40}},
        {"plain on the only one", {40}, 40, ClickKind::plain, std::nullopt, {}},
        {"plain in a list", {40}, 40, ClickKind::only, std::nullopt, {40}},
        {"toggle on", {10}, 30, ClickKind::toggle, std::nullopt, {10, 30}},
        {"toggle off", {10, 30}, 30, ClickKind::toggle, std::nullopt, {10}},
        {"range down", {20}, 40, ClickKind::range, 20, {20, 30, 40}},
        {"range up", {40}, 10, ClickKind::range, 40, {10, 20, 30, 40}},
        {"range without anchor", {}, 30, ClickKind::range, std::nullopt, {30}},
        {"anchor hidden", {}, 30, ClickKind::range, 99, {30}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clicked(c.before, c.id, c.kind, c.anchor, shown), c.after) << c.name;
    }
}
