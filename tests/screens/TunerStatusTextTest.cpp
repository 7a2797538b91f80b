/*
 * Checks the exact wording and the small rules behind the tuner status texts: chips, detail lines,
 * ports, addresses, guide progress and the mark shown after a copy. Most tests hand plain values
 * to a function and compare the result, often through a table of cases whose input is streamed
 * into the failure message. Nothing here starts a server or opens a window, and times are offsets
 * from one fixed instant, `start`. CopyMark is the part with state: its tests feed it copies and
 * looks in rising time order and read the mark after each.
 */
#include "app/screens/TunerStatusText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ondaro;
using namespace ondaro::tunerstatus;

namespace {

// Only the number, the detail and the rate vary between tests. The rate stays unset unless given,
// which is not the same as a rate of 0.
TunerSlotManager::Slot slot(const std::string& number, const std::string& detail = {},
                            std::optional<double> mbps = std::nullopt) {
    TunerSlotManager::Slot s;
    s.guideNumber = number;
    s.stationName = "Station " + number;
    s.clientAddress = "192.168.1.30";
    s.detail = detail;
    s.mbps = mbps;
    return s;
}

// A fixed instant instead of the wall clock, so that every expected time text is the same on each
// run.
const Date start = dateFromUnixSeconds(1'796'864'400);

// Takes fractions and negative values too: after(1.39) looks just before a reset, after(-1) just
// before a programme begins.
Date after(double seconds) {
    return start + Seconds(seconds);
}

} // namespace

TEST(TunerStatusText, EngineChip) {
    struct Case {
        std::string detail;
        std::string chip;
    };
    // The table pins the order of the rules. "Transcode (x264)" is matched first and by exact
    // case, then ffmpeg in any case, then HLS in any case, then "Remote proxy" by exact case, and
    // what is left is DIRECT. So "ffmpeg hls" gives FFMPEG, and a proxied HLS feed gives HLS RELAY
    // rather than PASSTHROUGH.
    const std::vector<Case> cases{
        {"Transcode (x264)", "SW TRANSCODE"},
        {"Transcode (x264) · audio converted", "SW TRANSCODE"},
        // x264 in another case is not what the engine writes: the later rules decide.
        {"Transcode (X264)", "DIRECT"},
        {"Transcode (ffmpeg)", "FFMPEG"},
        {"FFMPEG remux", "FFMPEG"},
        {"ffmpeg hls", "FFMPEG"},
        {"Remote proxy — HLS — News", "HLS RELAY"},
        {"hls feed", "HLS RELAY"},
        {"Remote proxy — News", "PASSTHROUGH"},
        {"remote proxy — News", "DIRECT"},
        {"Direct Play", "DIRECT"},
        {"", "DIRECT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slotEngineLabel(c.detail), c.chip) << c.detail;
    }
}

// The CPU share loses its fraction (12.4 gives 12, 0.5 gives 0) and may pass 100. Memory counts in
// steps of 1024: 88,290,000 / 1,048,576 is about 84.2 MB. The encoder suffix needs a slot on x264;
// a transcode through ffmpeg does not add it.
TEST(TunerStatusText, StatsLineNamesTheSoftwareEncoder) {
    EXPECT_EQ(statsLine(12.4, 0, {}), "CPU 12% · MEM 0 bytes");
    EXPECT_EQ(statsLine(0.5, 512 * 1024, {slot("5", "Direct Play")}), "CPU 0% · MEM 512 KB");
    EXPECT_EQ(statsLine(137, 88'290'000, {slot("5", "Direct Play"), slot("6", "Transcode (x264)")}),
              "CPU 137% · MEM 84.2 MB · X264 ENCODER ACTIVE (SOFTWARE)");
    EXPECT_EQ(statsLine(3, 2ull * 1024 * 1024 * 1024, {slot("6", "Transcode (ffmpeg)")}),
              "CPU 3% · MEM 2 GB");
}

// Short IDs are padded on the left, so 0x12abcd becomes 0012ABCD, and 0 still prints eight digits.
TEST(TunerStatusText, DeviceIDIsEightUpperCaseDigits) {
    EXPECT_EQ(deviceSubtitle(0x12abcd), "DEVICE 0012ABCD · HDTC-2US");
    EXPECT_EQ(deviceIDText(0), "00000000 · HDTC-2US");
    EXPECT_EQ(deviceIDText(0xffffffff), "FFFFFFFF · HDTC-2US");
}

// The line under "Serving" counts from the application's start; under "Stopped" nothing is up.
TEST(TunerStatusText, UptimeLine) {
    // 13 min 20 s reads as 13m: seconds are dropped. From an hour on, the minutes take two digits,
    // as in 3h 05m.
    EXPECT_EQ(uptimeLine(true, start, after(13 * 60 + 20)), "UP 13m");
    EXPECT_EQ(uptimeLine(true, start, after(3 * 3600 + 5 * 60)), "UP 3h 05m");
    // While stopped, the two dates have no effect on the text, whether they differ or are equal.
    EXPECT_EQ(uptimeLine(false, start, after(13 * 60)), "OFF THE AIR");
    EXPECT_EQ(uptimeLine(false, start, start), "OFF THE AIR");
}

// An empty detail means the slot is still tuning, so it gets a text of its own. A missing rate is
// an empty string for the slot's card but stays nullopt from outputNumber, which lets a caller
// tell "no rate" from "0.0". Rates show one decimal: 3.04 gives 3.0.
TEST(TunerStatusText, CardTexts) {
    EXPECT_EQ(slotDetailLine(""), "TUNING…");
    EXPECT_EQ(slotDetailLine("Transcode (x264) · audio converted"), "TRANSCODE (X264) · AUDIO CONVERTED");
    EXPECT_EQ(slotRateText(std::nullopt), "");
    EXPECT_EQ(slotRateText(3.0), "3.0 Mb/s");
    EXPECT_EQ(outputNumber(std::nullopt), std::nullopt);
    EXPECT_EQ(outputNumber(3.04), "3.0");
}

// What a narrow card may cut of the detail line is the engine and the title; the codecs, and what
// a shared feed serves, stay whole after it.
TEST(TunerStatusText, DetailLineKeepsItsTail) {
    struct Case {
        std::string detail;
        DetailLine parts;
    };
    // The tail starts with its own separator, so the two parts join without adding anything. Of
    // several bracketed groups only the last one is cut off: "(1979)" stays with the title while
    // "(MPEG2+AC3, audio to AAC)" becomes the tail. A detail that is nothing but a group stays in
    // the head, which keeps the head from being empty.
    const std::vector<Case> cases{
        {"", {"TUNING…", ""}},
        {"Direct play — Clip Four (H264+AAC)", {"DIRECT PLAY — CLIP FOUR", " (H264+AAC)"}},
        {"Transcode (x264) — Harbour (1979) (MPEG2+AC3, audio to AAC)",
         {"TRANSCODE (X264) — HARBOUR (1979)", " (MPEG2+AC3, AUDIO TO AAC)"}},
        {"Direct play — Clip Four", {"DIRECT PLAY — CLIP FOUR", ""}},
        {"Remote proxy — News", {"REMOTE PROXY — NEWS", ""}},
        {"Shared feed — News — 1 upstream serving 3", {"SHARED FEED — NEWS", " — 1 UPSTREAM SERVING 3"}},
        {"(H264)", {"(H264)", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slotDetailParts(c.detail), c.parts) << c.detail;
        // Whatever the split, head plus tail must give the unsplit line again, so that no text is
        // lost or doubled at the cut.
        EXPECT_EQ(slotDetailParts(c.detail).head + slotDetailParts(c.detail).tail, slotDetailLine(c.detail));
    }
}

// A stopped server takes no client: its idle cards do not offer themselves.
TEST(TunerStatusText, IdleCards) {
    EXPECT_EQ(idleCard(true), (IdleCard{"Available", "Ready for the next client"}));
    EXPECT_EQ(idleCard(false), (IdleCard{"Off the air", "Start the server to take clients"}));
}

TEST(TunerStatusText, PoolCardsAndTheirSlots) {
    struct Case {
        std::int64_t tunerCount;
        int active;
        std::vector<bool> busy;
    };
    // The number of cards follows the tuner count, with one as the least, and not the number of
    // clients. With 0 tuners and 2 clients there is one card, and it shows the first client.
    const std::vector<Case> cases{
        {4, 1, {true, false, false, false}},
        {4, 0, {false, false, false, false}},
        // Lowered while clients watch: the fifth slot gets no card.
        {4, 5, {true, true, true, true}},
        // No tuner configured still shows one card.
        {0, 0, {false}},
        {0, 2, {true}},
        {-3, 0, {false}},
        {8, 8, {true, true, true, true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        std::vector<TunerSlotManager::Slot> inUse;
        for (int i = 0; i < c.active; ++i) {
            // Numbers 100, 101 and so on mark each slot's position, so the check below can tell
            // whether card i holds slot i.
            inUse.push_back(slot(std::to_string(100 + i)));
        }
        const auto cards = poolSlots(inUse, c.tunerCount);
        // An assertion and not an expectation, because the loop below indexes `busy` by the number
        // of cards.
        ASSERT_EQ(cards.size(), c.busy.size()) << c.tunerCount << " tuners, " << c.active << " busy";
        for (std::size_t i = 0; i < cards.size(); ++i) {
            EXPECT_EQ(cards[i] != nullptr, c.busy[i]) << "card " << i;
            if (cards[i] != nullptr) {
                EXPECT_EQ(cards[i]->guideNumber, std::to_string(100 + i)) << "in the slot manager's order";
            }
        }
    }
}

// Eight tuners on the narrowest window must not squeeze each card below its readable width.
TEST(TunerStatusText, PoolWrapsIntoRowsOfAMinimumCardWidth) {
    struct Case {
        int cards;
        double width;
        int columns;
    };
    // The switch to two columns lies between 311 and 312, where two cards and the gap between them
    // just fit. Columns never exceed the cards (4 cards in 1800 give 4), and a width of 0 or a
    // count of 0 cards still gives 1, so a caller can divide by the result.
    const std::vector<Case> cases{
        {8, 762, 4}, // the detail area at the window's minimum width, less the screen's margins
        {8, 1800, 8}, {4, 1800, 4}, {1, 100, 1}, {8, 149, 1}, {8, 150, 1},
        {8, 312, 2},  {8, 311, 1},  {3, 0, 1},   {0, 500, 1},
    };
    for (const auto& c : cases) {
        const int columns = poolColumns(c.cards, c.width);
        EXPECT_EQ(columns, c.columns) << c.cards << " cards in " << c.width;
        // A single column may be narrower than the minimum, as with 1 card in a width of 100, so
        // the width is checked only where the cards share a row.
        if (columns > 1) {
            // n columns have n - 1 gaps between them, which come off the width before it is
            // divided.
            const double cardWidth = (c.width - (columns - 1) * cardSpacing) / columns;
            EXPECT_GE(cardWidth, minimumCardWidth);
        }
    }
}

TEST(TunerStatusText, ProgrammeProgress) {
    // The block lasts an hour, so 900 s in is 15:00 and 900 / 3600 = 0.25. The start belongs to
    // the programme and the end does not, so back-to-back programmes are never both on air.
    LiveGuideBlock block;
    block.start = start;
    block.end = after(3600);
    EXPECT_EQ(programmeProgress(block, after(900)), (Progress{"15:00", 0.25}));
    EXPECT_EQ(programmeProgress(block, start), (Progress{"00:00", 0.0}));
    EXPECT_EQ(programmeProgress(std::nullopt, after(900)), (Progress{"—", 0.0}));
    // Ended or not begun: nothing on air.
    EXPECT_EQ(programmeProgress(block, after(3600)), (Progress{"—", 0.0}));
    EXPECT_EQ(programmeProgress(block, after(-1)), (Progress{"—", 0.0}));
}

TEST(TunerStatusText, ConnectionHints) {
    const std::string local = "PLEX AND EMBY: ADD A DVR AND PASTE THE TUNER ADDRESS, THEN THE XMLTV URL AS "
                              "THE GUIDE. CHANNELS DVR AND "
                              "JELLYFIN: ADD A CUSTOM CHANNELS SOURCE WITH THE M3U AND XMLTV URLS — CHANNELS "
                              "DVR READS A TUNER'S LINEUP "
                              "FROM PORT 80, WHICH LINUX GIVES ONLY TO PRIVILEGED PROGRAMS, SO ON PORT 5004 "
                              "IT WILL SHOW THE DEVICE WITH "
                              "NO CHANNELS.";
    // Without an outside address the port picks the text: 80 gets the short Channels DVR sentence,
    // while 5004 gets the explanation of why its channels will be missing there.
    EXPECT_EQ(connectionHint(std::nullopt, 5004), local);
    EXPECT_EQ(
        connectionHint(std::nullopt, 80),
        "PLEX AND EMBY: ADD A DVR AND PASTE THE TUNER ADDRESS, THEN THE XMLTV URL AS THE GUIDE. CHANNELS DVR "
        "FINDS THE TUNER ON ITS OWN.");
    // An outside address decides, whatever the port; nothing in it promises sign-in.
    for (const std::uint16_t port : {80, 5004}) {
        const auto remote = connectionHint("https://tv.example.org", port);
        EXPECT_EQ(remote,
                  "LAN CLIENTS USE THE ADDRESSES ABOVE. REMOTE CLIENTS USE HTTPS://TV.EXAMPLE.ORG — IT MUST "
                  "REACH PORT " +
                      std::to_string(port) +
                      " AND SHOULD TERMINATE TLS. STREAMS ARE NOT AUTHENTICATED: ANYONE WHO REACHES THAT "
                      "ADDRESS CAN WATCH.");
        // The hint is in capitals, so the word is searched for in capitals too.
        EXPECT_EQ(remote.find("PROFILE"), std::string::npos);
    }
    EXPECT_EQ(std::string(authenticationText).find("Users"), std::string::npos);
}

TEST(TunerStatusText, Ports) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
        std::string refusal;
    };
    const std::string range = "use a port from 1 to 65535.";
    // Blanks around the text, the no-break space included, are dropped before parsing, while a
    // blank or comma inside makes it no number. One leading sign and leading zeros are accepted.
    // "-0" counts as zero and not as negative. The 20-digit case does not fit in 64 bits and must
    // still be reported as too large, not as text that is no number.
    const std::vector<Case> cases{
        {"", std::nullopt, "Enter a port: " + range},
        {" \t\u00a0", std::nullopt, "Enter a port: " + range},
        {"0", std::nullopt, "Port 0 cannot be served: " + range},
        {"000", std::nullopt, "Port 0 cannot be served: " + range},
        {"-0", std::nullopt, "Port 0 cannot be served: " + range},
        {"-5", std::nullopt, "A port cannot be negative: " + range},
        {"65535", 65535, ""},
        {"65536", std::nullopt, "Ports stop at 65535: " + range},
        {"99999999999999999999", std::nullopt, "Ports stop at 65535: " + range},
        {"+5004", 5004, ""},
        {"005004", 5004, ""},
        {"\u00a05004\t", 5004, ""},
        {"5 004", std::nullopt, "“5 004” is not a port number: " + range},
        {"5,004", std::nullopt, "“5,004” is not a port number: " + range},
        {"port", std::nullopt, "“port” is not a port number: " + range},
        {"+", std::nullopt, "“+” is not a port number: " + range},
        {"++5", std::nullopt, "“++5” is not a port number: " + range},
        {"1", 1, ""},
        {"80", 80, ""},
    };
    for (const auto& c : cases) {
        // Port and refusal are compared together: an accepted port has an empty refusal, and a
        // refused text has no port.
        EXPECT_EQ(parsePort(c.text), (PortEntry{c.port, c.refusal})) << "'" << c.text << "'";
    }
}

// 1024 is the first port without a note. The note is only text beside the entry; parsePort above
// accepts 80 all the same.
TEST(TunerStatusText, PrivilegedPortsAreKeptWithANote) {
    EXPECT_EQ(portNote(5004), "");
    EXPECT_EQ(portNote(1024), "");
    EXPECT_EQ(portNote(1023),
              "Ports below 1024 need privileges on Linux (root or CAP_NET_BIND_SERVICE); without "
              "them the tuner cannot start on port 1023.");
    EXPECT_NE(portNote(80), "");
}

TEST(TunerStatusText, AddressCommits) {
    struct Case {
        std::string draft;
        std::string current;
        std::optional<std::string> committed;
    };
    // "é" composed, and as "e" with a combining acute accent.
    const std::string composed = "t\u00e9l\u00e9.example.org";
    const std::string decomposed = "te\u0301le\u0301.example.org";
    // nullopt means there is nothing to store, while an empty string is a real commit that clears
    // the address. That is why two blanks over a stored address give "" but an empty draft over an
    // empty address gives nullopt. Composed and decomposed accents count as the same address in
    // both directions. A trailing line break is not trimmed, so that draft differs from the
    // current address and is committed as typed.
    const std::vector<Case> cases{
        {"tv.example.org", "", "tv.example.org"},
        {"  tv.example.org\t", "tv.example.org", std::nullopt},
        {"", "tv.example.org", ""},
        {"  ", "tv.example.org", ""},
        {"", "", std::nullopt},
        {decomposed, composed, std::nullopt},
        {composed, decomposed, std::nullopt},
        {"tv.example.org:8443/path x", "", "tv.example.org:8443/path x"},
        {"tv.example.org\n", "tv.example.org", "tv.example.org\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addressCommit(c.draft, c.current), c.committed) << "'" << c.draft << "'";
    }
}

TEST(TunerStatusText, LineupCard) {
    EXPECT_EQ(lineupRule(100, 1000),
              "Tuner channels keep their broadcast numbers, your stations follow from 100, "
              "and imported sources from 1000.");
    struct Case {
        std::string text;
        std::optional<std::int64_t> base;
    };
    // A base outside 1 to 99,999 is moved to the nearest limit, unlike a port, which is refused.
    // Only text that is no whole number, such as "1,000", gives nullopt.
    const std::vector<Case> bases{
        {"100", 100},
        {" 250 ", 250},
        {"0", 1},
        {"-5", 1},
        {"99999", 99'999},
        {"100000", 99'999},
        {"+7", 7},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"1,000", std::nullopt},
        {"1 000", std::nullopt},
    };
    for (const auto& c : bases) {
        EXPECT_EQ(parseBase(c.text), c.base) << "'" << c.text << "'";
    }
    // The four numbers are, in order, tuner channels, stations, imported channels and those kept
    // by hand. The last part is left out when it is 0, and "station" is singular for 1.
    EXPECT_EQ(lineupResultText(LineupOrganizer::Summary{2, 5, 40, 3}),
              "2 tuner · 5 stations · 40 imported · 3 kept by hand");
    EXPECT_EQ(lineupResultText(LineupOrganizer::Summary{1, 1, 0, 0}), "1 tuner · 1 station · 0 imported");
    EXPECT_EQ(lineupResultText(std::nullopt), "Organizing failed: nothing was renumbered.");
}

TEST(TunerStatusText, DeviceGrid) {
    // Discovery answers only while the server runs.
    EXPECT_EQ(discoveryText(true, true), "Answering on UDP 65001");
    EXPECT_EQ(discoveryText(true, false), "Not answering: server stopped");
    EXPECT_EQ(discoveryText(false, true), "Off");
    EXPECT_EQ(discoveryText(false, false), "Off");
    // Hours become whole days rounded down: 336 / 24 = 14, while 36 hours are 1.5 days and read as
    // "1 day".
    EXPECT_EQ(guideWindowText(336), "14 days");
    EXPECT_EQ(guideWindowText(36), "1 day");
    EXPECT_EQ(guideWindowText(72), "3 days");
    EXPECT_EQ(engineText(true), "Native + ffmpeg — all formats");
    EXPECT_EQ(engineText(false), "Native engine — MP4, MOV, MKV, WebM");
    // 14 days of 24 hours are exactly 336, so a 14-day choice would still pass and a 15-day one
    // would fail.
    for (const auto days : offeredGuideDays) {
        EXPECT_LE(days * 24, 336) << "no choice reaches past the guide's longest window";
    }
}

TEST(TunerStatusText, CopyMarkSequences) {
    struct Step {
        double at;        // seconds after the start
        const char* copy; // text copied then, or nothing to only look
        std::optional<std::string> shown;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Each change of text brings a reset due 1.4 s later, and a reset clears the mark only if its
    // own text is the one shown. So the reset of "a" at 1.4 leaves "b" alone, but in the fourth
    // case it clears the "a" copied again at 1.0, since the earlier copy of "a" is still due then.
    const std::vector<Case> cases{
        {"one copy lasts 1.4 s", {{0, "a", "a"}, {1.39, nullptr, "a"}, {1.4, nullptr, std::nullopt}}},
        {"the same text again does not extend it",
         {{0, "a", "a"},
          {1.0, "a", "a"},
          {1.39, nullptr, "a"},
          {1.4, nullptr, std::nullopt},
          {2.4, nullptr, std::nullopt}}},
        {"another text moves the mark for its full time",
         {{0, "a", "a"},
          {1.0, "b", "b"},
          {1.4, nullptr, "b"},
          {2.39, nullptr, "b"},
          {2.4, nullptr, std::nullopt}}},
        {"back to the first text after the second",
         {{0, "a", "a"}, {0.5, "b", "b"}, {1.0, "a", "a"}, {1.4, nullptr, std::nullopt}}},
        {"a late look runs every due reset",
         {{0, "a", "a"}, {0.2, "b", "b"}, {0.4, "a", "a"}, {10, nullptr, std::nullopt}}},
    };
    for (const auto& c : cases) {
        CopyMark mark;
        for (const auto& step : c.steps) {
            if (step.copy != nullptr) {
                mark.copy(step.copy, after(step.at));
            } else {
                // Time passes for the mark only through these calls; it has no timer of its own
                // here.
                mark.advance(after(step.at));
            }
            EXPECT_EQ(mark.copied(), step.shown) << c.name << " at " << step.at;
        }
    }
}

TEST(TunerStatusText, CopyMarkNextReset) {
    CopyMark mark;
    EXPECT_EQ(mark.nextReset(), std::nullopt);
    mark.copy("a", after(0));
    mark.copy("b", after(1));
    ASSERT_TRUE(mark.nextReset());
    // The earliest pending reset is reported, even though it belongs to "a" and "b" is the text
    // shown. The comparison allows a tiny difference because the times are floating-point seconds
    // on a large base.
    EXPECT_NEAR((*mark.nextReset() - start).count(), 1.4, 1e-6);
    mark.advance(after(1.4));
    EXPECT_NEAR((*mark.nextReset() - start).count(), 2.4, 1e-6);
    // Clearing drops the pending resets along with the text, so no timer needs to be armed
    // afterwards.
    mark.clear();
    EXPECT_EQ(mark.copied(), std::nullopt);
    EXPECT_EQ(mark.nextReset(), std::nullopt);
}

TEST(TunerStatusText, TrimmingKeepsLineBreaks) {
    // No-break and em spaces are trimmed like plain blanks and tabs, and blanks between words
    // stay. The line break is left in place, which the address case ending in one relies on.
    EXPECT_EQ(trimmed("\u00a0\u2003 a b \t"), "a b");
    EXPECT_EQ(trimmed("\na\n"), "\na\n");
    EXPECT_EQ(trimmed(""), "");
}
