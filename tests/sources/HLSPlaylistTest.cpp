/*
 * Feeds short playlist texts to HLSPlaylist::parse and compares the variants, segments and flags
 * that come back with expected values. Most tests go through the parsed helper, which supplies a
 * base address and unwraps the optional result; the tests for rejected or cut-off text call parse
 * directly because they need to see the missing value. Many tests are tables of input and result
 * pairs run in a loop, with the input streamed into the failure message. The only state they share
 * is the constant base address, so they can run in any order.
 */
#include "core/sources/HLSPlaylist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {
namespace {

// The port, two directories and a file name let root-relative, parent-relative, query-only and
// scheme-relative references each resolve to a visibly different address. Expected URLs below
// spell this address out, so changing it means changing them too.
constexpr std::string_view base = "http://127.0.0.1:8080/live/chan/index.m3u8";
using Segment = HLSPlaylist::Segment;
using Variant = HLSPlaylist::Variant;

// A rejected text is reported without ending the test, and the caller then gets an empty playlist.
// Callers that index into the lists should therefore assert the size first. Texts that are meant
// to be rejected must go to parse itself.
HLSPlaylist parsed(std::string_view text, std::string_view baseURL = base) {
    auto playlist = HLSPlaylist::parse(text, baseURL);
    EXPECT_TRUE(playlist.has_value()) << text;
    return playlist.value_or(HLSPlaylist{});
}

// Gathering the numbers into one list lets a single comparison check values, order and segment
// count together.
std::vector<std::int64_t> sequences(const HLSPlaylist& playlist) {
    std::vector<std::int64_t> result;
    for (const auto& segment : playlist.segments) {
        result.push_back(segment.sequence);
    }
    return result;
}

TEST(HLSPlaylistTest, TextThatDoesNotOpenWithTheHeaderIsNoPlaylist) {
    // The header has to be complete, in upper case and at the very first byte. Even a byte order
    // mark, one space or an empty line ahead of it makes the result nullopt, although later lines
    // may be indented.
    for (const std::string_view text : {"", "#EXTM3", " #EXTM3U\nseg.ts", "\xEF\xBB\xBF#EXTM3U\nseg.ts",
                                        "\n#EXTM3U", "#extm3u\nseg.ts", "<html>#EXTM3U</html>"}) {
        EXPECT_EQ(HLSPlaylist::parse(text, base), std::nullopt) << text;
    }
}

TEST(HLSPlaylistTest, TheHeaderAloneIsAnEmptyPlaylistWithDefaults) {
    EXPECT_EQ(parsed("#EXTM3U"), HLSPlaylist{});
    // Checked separately because the comparison above would still hold if the default itself
    // changed.
    EXPECT_EQ(parsed("#EXTM3U").targetDuration, std::nullopt);
}

TEST(HLSPlaylistTest, MasterPlaylistListsVariantsInTextOrder) {
    // The variants are neither sorted nor merged: two entries share 2500000 and keep their places.
    // The entry without a bandwidth is still listed, with 0.
    const auto playlist = parsed("#EXTM3U\n"
                                 "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\n"
                                 "low/index.m3u8\n"
                                 "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=2500000\n"
                                 "mid/index.m3u8\n"
                                 "#EXT-X-STREAM-INF:BANDWIDTH=2500000\n"
                                 "http://127.0.0.2/high.m3u8\n"
                                 "#EXT-X-STREAM-INF:RESOLUTION=1920x1080\n"
                                 "none.m3u8\n"
                                 "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=1000,BANDWIDTH=2000\n"
                                 "average.m3u8\n");
    const std::vector<Variant> expected = {
        {800000, "http://127.0.0.1:8080/live/chan/low/index.m3u8"},
        {2500000, "http://127.0.0.1:8080/live/chan/mid/index.m3u8"},
        {2500000, "http://127.0.0.2/high.m3u8"},
        {0, "http://127.0.0.1:8080/live/chan/none.m3u8"},
        // The first "BANDWIDTH=" in the line ends another attribute's name.
        {1000, "http://127.0.0.1:8080/live/chan/average.m3u8"},
    };
    EXPECT_EQ(playlist.variants, expected);
    // A URI that follows a stream tag becomes a variant only and must not show up as a segment as
    // well.
    EXPECT_TRUE(playlist.segments.empty());
}

TEST(HLSPlaylistTest, BandwidthValues) {
    // Leading digits are enough here, so 123abc gives 123, whereas the media sequence must be a
    // number as a whole. The name has to match in case and be followed directly by the equals
    // sign. A value that cannot be used gives 0 but does not drop the variant.
    const struct {
        std::string_view attributes;
        std::int64_t bandwidth;
    } cases[] = {
        {"BANDWIDTH=123", 123}, {"BANDWIDTH=123abc", 123},
        {"BANDWIDTH=", 0},      {"BANDWIDTH=-5", 0},
        {"BANDWIDTH = 5", 0},   {"BANDWIDTH=99999999999999999999", 0}, // past the 64-bit range
        {"bandwidth=5", 0},
    };
    for (const auto& test : cases) {
        const auto playlist =
            parsed("#EXTM3U\n#EXT-X-STREAM-INF:" + std::string(test.attributes) + "\nv.m3u8\n");
        // Stops the test before the index below could reach into an empty list.
        ASSERT_EQ(playlist.variants.size(), 1u) << test.attributes;
        EXPECT_EQ(playlist.variants[0].bandwidth, test.bandwidth) << test.attributes;
    }
}

TEST(HLSPlaylistTest, PendingValuesCarryAsTheLinesSay) {
    // The stream tag and the segment duration wait independently. v.m3u8 takes bandwidth 2 and
    // leaves 4.5 pending, the broken address takes nothing, and a.ts then gets 4.5 with sequence
    // 0. Nothing is left for b.ts, so its duration is 0.
    const auto playlist = parsed("#EXTM3U\n"
                                 "#EXT-X-STREAM-INF:BANDWIDTH=1\n"
                                 "#EXT-X-STREAM-INF:BANDWIDTH=2\n" // replaces the first
                                 "#EXTINF:4.5,\n"                  // waits for the next segment
                                 "v.m3u8\n"
                                 "http://[::1/broken\n" // unresolvable: skipped, nothing consumed
                                 "a.ts\n"
                                 "b.ts\n");
    EXPECT_EQ(playlist.variants, (std::vector<Variant>{{2, "http://127.0.0.1:8080/live/chan/v.m3u8"}}));
    ASSERT_EQ(playlist.segments.size(), 2u);
    EXPECT_EQ(playlist.segments[0].duration, 4.5);
    EXPECT_EQ(playlist.segments[0].sequence, 0);
    EXPECT_EQ(playlist.segments[1].duration, 0);
    EXPECT_EQ(playlist.segments[1].sequence, 1);
}

TEST(HLSPlaylistTest, SegmentSequencesCountFromTheMediaSequence) {
    EXPECT_EQ(sequences(parsed("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:100\na.ts\nb.ts\nc.ts\n")),
              (std::vector<std::int64_t>{100, 101, 102}));
    EXPECT_EQ(sequences(parsed("#EXTM3U\na.ts\nb.ts\nc.ts\n")), (std::vector<std::int64_t>{0, 1, 2}));
    // The value in force when a URI is read is used for it.
    EXPECT_EQ(sequences(parsed("#EXTM3U\na.ts\n#EXT-X-MEDIA-SEQUENCE:50\nb.ts\n")),
              (std::vector<std::int64_t>{0, 51}));
    // Near the top of the range the numbers stop rather than wrap.
    constexpr auto top = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(sequences(parsed("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9223372036854775806\na.ts\nb.ts\nc.ts\n")),
              (std::vector<std::int64_t>{top - 1, top, top}));
}

TEST(HLSPlaylistTest, MediaSequenceValues) {
    // Signs are accepted, but the whole value must be one integer that fits 64 bits, or else the
    // numbering starts at 0. The space in front of 7 counts as part of the value, since it lies
    // inside the line where trimming does not reach.
    const struct {
        std::string_view value;
        std::int64_t first;
    } cases[] = {
        {"7", 7},
        {"+7", 7},
        {"-7", -7},
        {"", 0},
        {"7.5", 0},
        {"x", 0},
        {" 7", 0},
        {"+-7", 0},
        {"0x10", 0},
        {"99999999999999999999", 0},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& test : cases) {
        const auto playlist =
            parsed("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:" + std::string(test.value) + "\na.ts\n");
        ASSERT_EQ(playlist.segments.size(), 1u) << test.value;
        EXPECT_EQ(playlist.segments[0].sequence, test.first) << test.value;
    }
}

TEST(HLSPlaylistTest, DecimalNumbersOfTargetAndSegmentDurations) {
    // Each text is tried in both tags. They differ for negative numbers: -2 leaves the target
    // duration unset but is kept as the segment's duration. For the empty text the info is
    // ",title", whose first non-empty piece is "title", and that reads as 0.
    const struct {
        std::string_view value;
        std::optional<double> targetDuration; // none when unreadable or not above 0
        double segmentDuration;               // 0 when unreadable
    } cases[] = {
        {"10", 10, 10},
        {"0.5", 0.5, 0.5},
        {"9.009", 9.009, 9.009},
        {"+2", 2, 2},
        {"-2", std::nullopt, -2},
        {"0", std::nullopt, 0},
        {"1e1", 10, 10},
        {".5", 0.5, 0.5},
        {"5.", 5, 5},
        {"1e9", 1e9, 1e9},
        {"ten", std::nullopt, 0},
        {"", std::nullopt, 0},
        {"inf", std::nullopt, 0},
        {"nan", std::nullopt, 0},
        {"0x10", std::nullopt, 0},
        {"1e", std::nullopt, 0},
        {"1e999", std::nullopt, 0},
        {"4 s", std::nullopt, 0},
    };
    for (const auto& test : cases) {
        const std::string value(test.value);
        const auto playlist =
            parsed("#EXTM3U\n#EXT-X-TARGETDURATION:" + value + "\n#EXTINF:" + value + ",title\na.ts\n");
        EXPECT_EQ(playlist.targetDuration, test.targetDuration) << value;
        ASSERT_EQ(playlist.segments.size(), 1u) << value;
        EXPECT_EQ(playlist.segments[0].duration, test.segmentDuration) << value;
    }
}

TEST(HLSPlaylistTest, SegmentDurationIsTheFirstNonEmptyPieceOfTheInfo) {
    // Empty pieces between commas are passed over, so ",,3" gives 3. In ",title" the first piece
    // with text is not a number, and the search does not go on from there.
    const struct {
        std::string_view info;
        double duration;
    } cases[] = {
        {"9.009,", 9.009}, {"9.009", 9.009}, {"9.009,News at nine", 9.009},
        {",title", 0},     {",,3", 3},       {"", 0},
    };
    for (const auto& test : cases) {
        const auto playlist = parsed("#EXTM3U\n#EXTINF:" + std::string(test.info) + "\na.ts\n");
        ASSERT_EQ(playlist.segments.size(), 1u);
        EXPECT_EQ(playlist.segments[0].duration, test.duration) << test.info;
    }
}

TEST(HLSPlaylistTest, URILinesResolveAgainstThePlaylistAddress) {
    // Relative names replace index.m3u8, while a bare query keeps it. The form starting with two
    // slashes takes only the scheme from the base.
    const struct {
        std::string_view line;
        std::string_view url;
    } cases[] = {
        {"seg1.ts", "http://127.0.0.1:8080/live/chan/seg1.ts"},
        {"/root/seg1.ts", "http://127.0.0.1:8080/root/seg1.ts"},
        {"../other/seg1.ts", "http://127.0.0.1:8080/live/other/seg1.ts"},
        {"?part=2", "http://127.0.0.1:8080/live/chan/index.m3u8?part=2"},
        {"//127.0.0.2:9000/seg1.ts", "http://127.0.0.2:9000/seg1.ts"},
        {"https://127.0.0.3/a/seg1.ts?token=x", "https://127.0.0.3/a/seg1.ts?token=x"},
        // Any scheme is kept; the relay refuses what it cannot load.
        {"ftp://127.0.0.4/seg1.ts", "ftp://127.0.0.4/seg1.ts"},
    };
    for (const auto& test : cases) {
        const auto playlist = parsed("#EXTM3U\n" + std::string(test.line) + "\n");
        ASSERT_EQ(playlist.segments.size(), 1u) << test.line;
        EXPECT_EQ(playlist.segments[0].url, test.url) << test.line;
    }
}

TEST(HLSPlaylistTest, LinesThatDoNotResolveAreSkipped) {
    // The explicit length 6 keeps the zero byte inside the view. Built from the literal alone, the
    // view would end after "a", which is a perfectly resolvable name.
    for (const std::string_view line :
         {std::string_view("http://[::1/x"), std::string_view("http://"), std::string_view("a\0b.ts", 6)}) {
        const auto playlist = parsed("#EXTM3U\n" + std::string(line) + "\nlast.ts\n");
        ASSERT_EQ(playlist.segments.size(), 1u) << line;
        EXPECT_EQ(playlist.segments[0].url, "http://127.0.0.1:8080/live/chan/last.ts");
        // A skipped line uses up no sequence number, so the first segment that resolves still gets
        // 0.
        EXPECT_EQ(playlist.segments[0].sequence, 0);
    }
    // Without a usable base only absolute addresses resolve.
    const auto playlist = parsed("#EXTM3U\nrelative.ts\nhttp://127.0.0.1/abs.ts\n", "not a url");
    EXPECT_EQ(playlist.segments, (std::vector<Segment>{{0, "http://127.0.0.1/abs.ts", 0, false}}));
}

TEST(HLSPlaylistTest, CarriageReturnLineFeedParsesLikeLineFeed) {
    const std::string lines = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:3\n#EXTINF:4.0,\n"
                              "a.ts\n#EXTINF:3.5,\nb.ts\n#EXT-X-ENDLIST\n";
    std::string crlf;
    for (const char c : lines) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    const auto expected = parsed(lines);
    // Makes sure the reference result has real content; otherwise two equally empty playlists
    // would satisfy the comparison below.
    EXPECT_EQ(expected.segments.size(), 2u);
    EXPECT_TRUE(expected.hasEndList);
    EXPECT_EQ(parsed(crlf), expected);
}

TEST(HLSPlaylistTest, SpacesAroundLinesAreTrimmed) {
    // Tabs, spaces, a no-break space and an ideographic space.
    const auto playlist =
        parsed("#EXTM3U\n  #EXT-X-MEDIA-SEQUENCE:9\n\t#EXTINF:2.5,\n\xC2\xA0 a.ts \xE3\x80\x80\n"
               "   \n#EXT-X-ENDLIST  \n");
    // Exactly one segment is expected, so the line of three spaces must count as blank. Taken as a
    // URI, it would be an empty reference, which resolves to the playlist's own address.
    EXPECT_EQ(playlist.segments,
              (std::vector<Segment>{{9, "http://127.0.0.1:8080/live/chan/a.ts", 2.5, false}}));
    EXPECT_TRUE(playlist.hasEndList);
}

TEST(HLSPlaylistTest, KeysMarkTheSegmentsTheyCover) {
    // A key stays in force until the next key tag, and METHOD=NONE ends it. The first tag has a
    // comma inside its quoted URI and the second puts METHOD last, so the method must be found in
    // spite of both.
    const auto playlist = parsed("#EXTM3U\n"
                                 "clear.ts\n"
                                 "#EXT-X-KEY:METHOD=AES-128,URI=\"key,1.bin\",IV=0x1\n"
                                 "locked.ts\n"
                                 "#EXT-X-KEY:URI=\"k\",METHOD=SAMPLE-AES\n"
                                 "sample.ts\n"
                                 "#EXT-X-KEY:METHOD=NONE\n"
                                 "open.ts\n");
    std::vector<bool> encrypted;
    for (const auto& segment : playlist.segments) {
        encrypted.push_back(segment.encrypted);
    }
    EXPECT_EQ(encrypted, (std::vector<bool>{false, true, true, false}));
    EXPECT_FALSE(playlist.hasInitSection);
    EXPECT_TRUE(parsed("#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\na.m4s\n").hasInitSection);
}

// The tag marks the one segment after it; its sequence's tag is another.
TEST(HLSPlaylistTest, DiscontinuitiesMarkTheSegmentAfterThem) {
    // The first tag begins with the full name of the discontinuity tag, so matching by prefix
    // alone would wrongly mark a.ts. The mark outlasts the duration and key lines in between, and
    // b.ts uses it up before c.ts is read.
    const auto playlist = parsed("#EXTM3U\n#EXT-X-DISCONTINUITY-SEQUENCE:3\n"
                                 "a.ts\n"
                                 "#EXT-X-DISCONTINUITY\n#EXTINF:4,\n"
                                 "b.ts\n"
                                 "c.ts\n"
                                 "  #EXT-X-DISCONTINUITY\r\n"
                                 "#EXT-X-KEY:METHOD=NONE\n"
                                 "d.ts\n");
    std::vector<bool> marked;
    for (const auto& segment : playlist.segments) {
        marked.push_back(segment.discontinuity);
    }
    EXPECT_EQ(marked, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(playlist.segments[1].duration, 4);
}

TEST(HLSPlaylistTest, CommentsAndOtherTagsAreIgnored) {
    // The second header at the end is ignored like an unknown tag; only the opening one has
    // meaning.
    const auto playlist = parsed("#EXTM3U\n#EXT-X-VERSION:3\n# a comment\n"
                                 "#EXT-X-PROGRAM-DATE-TIME:2026-01-01T00:00:00Z\na.ts\n#EXTM3U\n");
    EXPECT_EQ(playlist.segments.size(), 1u);
    EXPECT_FALSE(playlist.hasEndList);
}

TEST(HLSPlaylistTest, EveryPrefixOfAPlaylistParsesWithoutHarm) {
    const std::string text =
        "#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=5\r\nv.m3u8\r\n#EXT-X-MEDIA-SEQUENCE:4\r\n"
        "#EXTINF:2,\r\na.ts\r\n#EXT-X-ENDLIST\r\n";
    // Cuts fall inside tags, numbers and addresses, and between a carriage return and its line
    // feed. The bytes after the cut still exist in the text, so reading past the end of the view
    // at length 6 would find the missing U and fail the check below.
    for (std::size_t length = 0; length <= text.size(); ++length) {
        const auto playlist = HLSPlaylist::parse(std::string_view(text).substr(0, length), base);
        // The header is 7 characters long, so parsing succeeds from that length on, with or
        // without a line ending.
        EXPECT_EQ(playlist.has_value(), length >= 7) << length;
        if (playlist) {
            // Only an upper bound fits every cut: a shortened address such as "v.m" already counts
            // as one entry, while a cut before it leaves none.
            EXPECT_LE(playlist->variants.size(), 1u);
            EXPECT_LE(playlist->segments.size(), 1u);
        }
    }
}

} // namespace
} // namespace ondaro
