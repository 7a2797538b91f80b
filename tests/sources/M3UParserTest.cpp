/*
 * Checks how playlist text becomes channels and how a single #EXTINF line becomes a title and an
 * attribute map. Most cases are table rows that hold an input and its full expected result; the
 * two parameterized suites send each row through M3UParser::parse or M3UParser::parseExtinf and
 * compare for equality. The expected channels are built with two small helpers, so a field that a
 * row does not set is expected to be absent. The plain tests at the end add the counts of cut
 * texts, a playlist cut at each length, and bytes that are not UTF-8.
 */
#include "core/sources/M3UParser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondaro {
namespace {

using M3UParser::Channel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Leaves the optional fields at their defaults, so a row that expects such a channel also demands
// that no id, logo, number or group was read.
Channel channel(std::string name, std::string streamURL) {
    Channel c;
    c.name = std::move(name);
    c.streamURL = std::move(streamURL);
    return c;
}

// Overwrites all four optional fields, so pass std::nullopt for one that must be absent. The four
// share one type: arguments in the wrong order still compile and only show up as a failing row.
Channel withFields(Channel c, std::optional<std::string> tvgId, std::optional<std::string> logo,
                   std::optional<std::string> number, std::optional<std::string> group) {
    c.tvgId = std::move(tvgId);
    c.logoURL = std::move(logo);
    c.channelNumber = std::move(number);
    c.groupTitle = std::move(group);
    return c;
}

// The label becomes part of the test's name, so within one suite it must be unique and made of
// ASCII letters, digits and underscores, as GoogleTest requires.
struct PlaylistCase {
    const char* label;
    std::string text;
    std::vector<Channel> expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of PlaylistCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const PlaylistCase& c, std::ostream* out) {
    *out << c.label;
}

class M3UParserPlaylistTest : public ::testing::TestWithParam<PlaylistCase> {};

// Compares the whole vector, so a surplus channel or a changed order fails just as a wrong field
// does.
TEST_P(M3UParserPlaylistTest, yieldsTheChannels) {
    EXPECT_EQ(M3UParser::parse(GetParam().text), GetParam().expected);
}

// The comma inside the quoted group title makes the title "BBC News" come out right only if quoted
// commas are passed over. The tvg-name "News" differs from the title on purpose: the rows expect
// the title to win.
const std::string fullLine = "#EXTINF:-1 tvg-id=\"news.uk\" tvg-name=\"News\" tvg-logo=\"http://l/n.png\" "
                             "group-title=\"News, Weather\",BBC News";

// An address pairs with the latest #EXTINF before it and uses it up: two #EXTINF lines in a row
// yield only "Second", a repeated address adds nothing, and an address with no #EXTINF yields no
// channel. An empty title falls back to tvg-name. If that attribute is present but empty the name
// stays empty; only if it is missing is a name generated, numbered by the channels so far, so the
// third one becomes "Channel 3".
INSTANTIATE_TEST_SUITE_P(
    Playlists, M3UParserPlaylistTest,
    ::testing::Values(
        PlaylistCase{"allFields",
                     "#EXTM3U\n" + fullLine + "\nhttp://s/1\n",
                     {withFields(channel("BBC News", "http://s/1"), "news.uk", "http://l/n.png", std::nullopt,
                                 "News, Weather")}},
        PlaylistCase{"crlfLineEnds",
                     "#EXTM3U\r\n" + fullLine + "\r\nhttp://s/1\r\n",
                     {withFields(channel("BBC News", "http://s/1"), "news.uk", "http://l/n.png", std::nullopt,
                                 "News, Weather")}},
        // A lone CR ends no line: the whole text is the one directive line it starts with.
        PlaylistCase{"loneCRIsNoLineEnd", "#EXTM3U\r#EXTINF:-1,A\rhttp://s/a\r#EXTINF:-1,B\rhttp://s/b", {}},
        // A CR inside a title cannot start a channel of its own with an address of its own.
        PlaylistCase{"loneCRCannotInjectAChannel",
                     "#EXTINF:-1,Innocent\r#EXTINF:-1,Injected\rhttp://evil/x\nhttp://s/a\n",
                     {channel("Injectedhttp://evil/x", "http://s/a")}},
        PlaylistCase{"mixedLineEndsAndBlankLines",
                     "#EXTINF:-1,A\r\n\r\n\n  http://s/a  \r\n#EXTINF:-1,B\nhttp://s/b",
                     {channel("A", "http://s/a"), channel("B", "http://s/b")}},
        PlaylistCase{
            "controlCharactersDropped",
            std::string("#EXTINF:-1 tvg-id=\"n\x1b\" group-title=\"\x07\",A\x1b[2J") + '\0' +
                "B\nhttp://s/a\n",
            {withFields(channel("A[2JB", "http://s/a"), "n", std::nullopt, std::nullopt, std::nullopt)}},
        // Names are cut at a character boundary; a logo address too long to be one is forgotten.
        PlaylistCase{"overLongTextsBounded",
                     "#EXTINF:-1 tvg-logo=\"http://l/" + std::string(3000, 'x') + "\"," +
                         std::string(1, 'a') +
                         [] {
                             // The pair C3 A9 is one two-byte UTF-8 character. With the single "a"
                             // in front, each of them starts at an odd offset, so a cut at an even
                             // byte count would split one.
                             std::string e;
                             // Makes a title of 1 + 200 * 2 = 401 bytes, well past what the
                             // expected name keeps.
                             for (int i = 0; i < 200; ++i) {
                                 e += "\xC3\xA9";
                             }
                             return e;
                         }() +
                         "\nhttp://s/a\n",
                     {channel(
                         "a" +
                             [] {
                                 std::string e;
                                 // Gives 1 + 127 * 2 = 255 bytes. One more character would end at
                                 // byte 257, so the name stops before it instead of keeping half
                                 // of it.
                                 for (int i = 0; i < 127; ++i) {
                                     e += "\xC3\xA9";
                                 }
                                 return e;
                             }(),
                         "http://s/a")}},
        PlaylistCase{"overLongStreamAddressDropsTheChannel",
                     "#EXTINF:-1,A\nhttp://s/" + std::string(9000, 'x') + "\n#EXTINF:-1,B\nhttp://s/b\n",
                     {channel("B", "http://s/b")}},
        PlaylistCase{"byteOrderMarkBeforeExtinf",
                     "\xEF\xBB\xBF#EXTINF:-1,A\nhttp://s/a\n",
                     {channel("A", "http://s/a")}},
        PlaylistCase{"unicodeSpacesTrimmed",
                     "#EXTINF:-1,A\n\xC2\xA0http://s/a\xE2\x80\x83\n",
                     {channel("A", "http://s/a")}},
        PlaylistCase{
            "emptyTitleEmptyTvgName", "#EXTINF:-1 tvg-name=\"\",\nhttp://s/a\n", {channel("", "http://s/a")}},
        PlaylistCase{"emptyTitleTvgName",
                     "#EXTINF:-1 tvg-name=\"Named\",\nhttp://s/a\n",
                     {channel("Named", "http://s/a")}},
        PlaylistCase{
            "generatedNameCountsChannels",
            "#EXTINF:-1,A\nhttp://s/a\n#EXTINF:-1,B\nhttp://s/b\n#EXTINF:-1,\nhttp://s/c\n",
            {channel("A", "http://s/a"), channel("B", "http://s/b"), channel("Channel 3", "http://s/c")}},
        PlaylistCase{"directivesBetweenPair",
                     "#EXTINF:-1,A\n#EXTVLCOPT:http-user-agent=x\n#EXTGRP:News\nhttp://s/a\n",
                     {channel("A", "http://s/a")}},
        PlaylistCase{"streamWithoutExtinf", "#EXTM3U\nhttp://s/lonely\n", {}},
        PlaylistCase{"extinfAtEnd", "#EXTM3U\nhttp://s/x\n#EXTINF:-1,Late", {}},
        PlaylistCase{"secondAddressSkipped",
                     "#EXTINF:-1,A\nhttp://s/a\nhttp://s/again\n",
                     {channel("A", "http://s/a")}},
        PlaylistCase{"twoExtinfInARow",
                     "#EXTINF:-1,First\n#EXTINF:-1,Second\nhttp://s/2\n",
                     {channel("Second", "http://s/2")}},
        PlaylistCase{"lowerCaseDirectiveSkipped", "#extinf:-1,A\nhttp://s/a\n", {}},
        PlaylistCase{"empty", "", {}}, PlaylistCase{"headerOnly", "#EXTM3U", {}},
        PlaylistCase{"htmlPage", "<!DOCTYPE html>\n<html><body>Not found</body></html>\n", {}},
        PlaylistCase{"emptyChannelNumberHidesLaterOnes",
                     "#EXTINF:-1 tvg-chno=\"\" channel-number=\"7\",A\nhttp://s/a\n",
                     {channel("A", "http://s/a")}},
        PlaylistCase{
            "channelIdAlone",
            "#EXTINF:-1 channel-id=\"12\",A\nhttp://s/a\n",
            {withFields(channel("A", "http://s/a"), std::nullopt, std::nullopt, "12", std::nullopt)}},
        PlaylistCase{"upperCaseAttributeNames",
                     "#EXTINF:-1 TVG-ID=\"x\" Tvg-Logo=\"http://l\",A\nhttp://s/a\n",
                     {withFields(channel("A", "http://s/a"), "x", "http://l", std::nullopt, std::nullopt)}},
        PlaylistCase{"emptyAttributesAbsent",
                     "#EXTINF:-1 tvg-id=\"\" tvg-logo=\"\" group-title=\"\",A\nhttp://s/a\n",
                     {channel("A", "http://s/a")}}),
    [](const auto& info) { return std::string(info.param.label); });

struct ExtinfCase {
    const char* label;
    std::string line;
    std::string title;
    // Keys are expected in lower case however the line spells them, while values keep their spaces
    // and entities.
    std::map<std::string, std::string> attributes;
};

void PrintTo(const ExtinfCase& c, std::ostream* out) {
    *out << c.label;
}

class M3UParserExtinfTest : public ::testing::TestWithParam<ExtinfCase> {};

// Calls the line reader directly, so the fallbacks for an empty title that parse applies do not
// show here: a line without a comma simply has the title "".
TEST_P(M3UParserExtinfTest, readsTitleAndAttributes) {
    const auto extinf = M3UParser::parseExtinf(GetParam().line);
    EXPECT_EQ(extinf.title, GetParam().title);
    EXPECT_EQ(extinf.attributes, GetParam().attributes);
}

// The title starts after the last comma outside quotes, so "Smith, John" gives "John". Attributes
// are looked for in the whole line, the title included. A key reaches back to the preceding space
// or to the #EXTINF: prefix, which is why a comma or a tab ends up inside it, as in "-1,tvg-id".
// An unclosed quote drops its attribute and hides the commas after it, but not those before it.
INSTANTIATE_TEST_SUITE_P(
    Lines, M3UParserExtinfTest,
    ::testing::Values(
        ExtinfCase{"lastCommaOutsideQuotes", "#EXTINF:-1,Smith, John", "John", {}},
        ExtinfCase{"commaInQuotedValue",
                   "#EXTINF:-1 group-title=\"A, B\",\tTitle  ",
                   "Title",
                   {{"group-title", "A, B"}}},
        ExtinfCase{"attributeAfterTitle", "#EXTINF:-1,x tvg-id=\"y\"", "x tvg-id=\"y\"", {{"tvg-id", "y"}}},
        ExtinfCase{
            "attributeRightAfterComma", "#EXTINF:-1,tvg-id=\"y\"", "tvg-id=\"y\"", {{"-1,tvg-id", "y"}}},
        ExtinfCase{
            "missingClosingQuoteDropsLast", "#EXTINF:-1 tvg-id=\"a\" tvg-name=\"b,c", "", {{"tvg-id", "a"}}},
        ExtinfCase{"commaBeforeUnclosedQuote",
                   "#EXTINF:-1 tvg-id=\"a\",T tvg-name=\"b",
                   "T tvg-name=\"b",
                   {{"tvg-id", "a"}}},
        ExtinfCase{"repeatedKeyLastWins", "#EXTINF:-1 tvg-id=\"a\" TVG-ID=\"b\",T", "T", {{"tvg-id", "b"}}},
        ExtinfCase{"keyAfterColon", "#EXTINF:tvg-id=\"a\",T", "T", {{"tvg-id", "a"}}},
        ExtinfCase{"tabDoesNotEndKey", "#EXTINF:-1\ttvg-id=\"a\",T", "T", {{"-1\ttvg-id", "a"}}},
        ExtinfCase{"valueKeptAsWritten",
                   "#EXTINF:-1 tvg-name=\" A &amp; B \",T",
                   "T",
                   {{"tvg-name", " A &amp; B "}}},
        ExtinfCase{"noComma", "#EXTINF:-1 tvg-id=\"a\"", "", {{"tvg-id", "a"}}}),
    [](const auto& info) { return std::string(info.param.label); });

// Every prefix of a valid playlist parses without harm, and a cut anywhere before the address
// line's first byte yields no channel.
TEST(M3UParserTest, boundsAreCounted) {
    // One parse feeds both counts. The escape byte removed from "A" and the 300-byte name make two
    // shortened texts; the address of 9009 bytes costs channel "C" and makes the one dropped.
    M3UParser::TextCuts cuts;
    const auto channels = M3UParser::parse(
        "#EXTINF:-1,A\x1b\nhttp://s/a\n#EXTINF:-1," + std::string(300, 'n') +
            "\nhttp://s/b\n#EXTINF:-1,C\nhttp://s/" + std::string(9000, 'c') + "\n#EXTINF:-1,D\nhttp://s/d\n",
        &cuts);
    // Has to be an ASSERT, since the next check indexes the vector. The three left are "A", the
    // long name and "D".
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[1].name, std::string(M3UParser::maxNameBytes, 'n'));
    EXPECT_EQ(cuts.shortened, 2u);
    EXPECT_EQ(cuts.dropped, 1u);
}

TEST(M3UParserTest, everyPrefixOfAPlaylistIsSafe) {
    // The address is last and has no line end, so each further byte of the prefix lengthens the
    // expected address by one.
    const std::string text = "#EXTM3U\r\n" + fullLine + "\r\nhttp://s/1";
    const auto addressAt = text.find("http://s/1");
    for (std::size_t length = 0; length <= text.size(); ++length) {
        const auto channels = M3UParser::parse(std::string_view(text).substr(0, length));
        // At length == addressAt the prefix stops just before the "h", so there is still no
        // address. One byte more and "h" alone already counts as one.
        if (length <= addressAt) {
            EXPECT_THAT(channels, IsEmpty()) << length;
        } else {
            ASSERT_EQ(channels.size(), 1u) << length;
            EXPECT_EQ(channels[0].streamURL, text.substr(addressAt, length - addressAt));
        }
    }
}

TEST(M3UParserTest, oneByteShortOfTheClosingQuoteLosesOnlyThatAttribute) {
    // The line ends with the closing quote of tvg-logo, so removing one byte leaves that value
    // open while tvg-id before it is complete.
    const std::string line = "#EXTINF:-1 tvg-id=\"a\" tvg-logo=\"http://l\"";
    const auto extinf = M3UParser::parseExtinf(std::string_view(line).substr(0, line.size() - 1));
    EXPECT_THAT(extinf.attributes, ElementsAre(Pair("tvg-id", "a")));
}

TEST(M3UParserTest, bytesThatAreNotUTF8PassThrough) {
    // The stray \x80 stands at the end of its line, where Unicode spaces are trimmed, so this also
    // shows that trimming does not eat bytes that merely resemble part of such a space.
    const auto channels = M3UParser::parse("#EXTINF:-1,\xFF\xFE\nhttp://s/\x80\n");
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].name, "\xFF\xFE");
    EXPECT_EQ(channels[0].streamURL, "http://s/\x80");
}

} // namespace
} // namespace ondaro
