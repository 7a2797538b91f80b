/*
 * Checks the playlist text that M3UGenerator::generate builds from a list of entries and a guide
 * URL. Two tests compare the complete text; the others split it with lines and parse the EXTINF
 * rows with readExtInf, a small strict reader, so a stray quote, comma or line break shows as an
 * unreadable row or a wrong row count. The expected layout is one header row, then an EXTINF row
 * and a URL row per entry, so entry n, counted from 0, sits at rows 2n+1 and 2n+2.
 */
#include "core/stations/M3UGenerator.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using M3UGenerator::Entry;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// Reads an EXTINF line the way a strict client does: key="value" pairs up to the first comma
// outside quotes, then the title.
struct ExtInf {
    std::map<std::string, std::string> attributes;
    std::string title;
    bool readable = false;
};

// Walks the line with one index and gives up at the first thing out of place. On failure readable
// stays false, but attributes read up to then remain in the result, so callers check readable
// before trusting a whole row.
ExtInf readExtInf(const std::string& line) {
    ExtInf result;
    const std::string prefix = "#EXTINF:-1";
    if (line.rfind(prefix, 0) != 0) {
        return result;
    }
    std::size_t at = prefix.size();
    // At the top of each pass the index stands on the one space before an attribute; after the
    // closing quote it must find another space or the title's comma.
    while (at < line.size() && line[at] == ' ') {
        const auto equals = line.find("=\"", at + 1);
        // A missing equals sign is passed on as npos, so the one test below covers both a missing
        // value and an unclosed quote.
        const auto close = equals == std::string::npos ? equals : line.find('"', equals + 2);
        if (close == std::string::npos) {
            return result;
        }
        const std::string key = line.substr(at + 1, equals - at - 1);
        // A space, quote or comma inside a key means that text escaped from an earlier value. A
        // repeated key is refused too, since the map would hide the first value.
        if (key.find_first_of(" \",") != std::string::npos || result.attributes.contains(key)) {
            return result;
        }
        result.attributes[key] = line.substr(equals + 2, close - equals - 2);
        at = close + 1;
    }
    // Commas inside quoted values were jumped over, so this one is the true start of the title.
    if (at >= line.size() || line[at] != ',') {
        return result;
    }
    result.title = line.substr(at + 1);
    result.readable = true;
    return result;
}

TEST(M3UGeneratorTest, EmptyListGivesOnlyTheHeader) {
    EXPECT_EQ(M3UGenerator::generate({}, "http://h/xmltv.xml"),
              "#EXTM3U url-tvg=\"http://h/xmltv.xml\" x-tvg-url=\"http://h/xmltv.xml\"\n");
}

TEST(M3UGeneratorTest, WritesTwoLinesPerEntry) {
    const std::vector<Entry> entries{
        {"100", "Movies, Classics", std::nullopt, "http://h/auto/v100"},
        {"7.1", "News", "http://h/logo/2", "http://h/auto/v7.1"},
    };
    EXPECT_EQ(M3UGenerator::generate(entries, "http://h/xmltv.xml"),
              "#EXTM3U url-tvg=\"http://h/xmltv.xml\" x-tvg-url=\"http://h/xmltv.xml\"\n"
              "#EXTINF:-1 channel-id=\"100\" tvg-id=\"100\" channel-number=\"100\" tvg-chno=\"100\" "
              "tvg-name=\"Movies  Classics\",Movies  Classics\n"
              "http://h/auto/v100\n"
              "#EXTINF:-1 channel-id=\"7.1\" tvg-id=\"7.1\" channel-number=\"7.1\" tvg-chno=\"7.1\" "
              "tvg-name=\"News\" tvg-logo=\"http://h/logo/2\",News\n"
              "http://h/auto/v7.1\n");
}

// Characters are replaced one for one, never removed or joined: "\r\n" becomes two spaces, and ",
// " becomes two as well.
TEST(M3UGeneratorTest, CleansNames) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"Say \"Hi\"", "Say 'Hi'"},
        {"Line\nbreak", "Line break"},
        {"Carriage\rreturn", "Carriage return"},
        {"Crlf\r\nend", "Crlf  end"},
        {"A, B, C", "A  B  C"},
        {"Caf\u00e9 \u6771\u4eac", "Caf\u00e9 \u6771\u4eac"},
    };
    for (const auto& [name, clean] : cases) {
        const std::vector<Entry> entries{{"5", name, std::nullopt, "u"}};
        const std::vector<std::string> text = lines(M3UGenerator::generate(entries, "g"));
        ASSERT_EQ(text.size(), 3u) << name;
        const ExtInf extinf = readExtInf(text[1]);
        ASSERT_TRUE(extinf.readable) << text[1];
        EXPECT_EQ(extinf.attributes.at("tvg-name"), clean);
        EXPECT_EQ(extinf.title, clean);
        // A client that splits at the last comma must read the same title, which holds only while
        // the title itself contains none.
        EXPECT_EQ(text[1].substr(text[1].rfind(',') + 1), clean);
    }
}

// A logo that is absent and a logo that is an empty string are different inputs and must stay
// distinguishable in the output.
TEST(M3UGeneratorTest, MissingLogoWritesNoAttributeAndEmptyLogoAnEmptyOne) {
    const std::vector<Entry> entries{{"5", "A", std::nullopt, "u"}, {"6", "B", "", "v"}};
    const std::vector<std::string> text = lines(M3UGenerator::generate(entries, "g"));
    ASSERT_EQ(text.size(), 5u);
    EXPECT_FALSE(readExtInf(text[1]).attributes.contains("tvg-logo"));
    EXPECT_EQ(readExtInf(text[3]).attributes.at("tvg-logo"), "");
}

// Line breaks and double quotes in any value: every row stays two lines, every attribute keeps
// its quotes, and URLs carry the characters percent-encoded.
TEST(M3UGeneratorTest, NoValueBreaksALineOrAnAttribute) {
    const std::vector<Entry> entries{
        {"5\"1\r\n#EXTINF:-1,Fake", "Name\r\n#EXTINF", "http://l/\"a\"\r\nb.png",
         "http://s/x\r\n#EXTINF:-1,y\"z"},
        {"6", "Plain", std::nullopt, "http://s/6"},
    };
    const std::string text = M3UGenerator::generate(entries, "http://h/\"g\"\n.xml");
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const std::vector<std::string> rows = lines(text);
    ASSERT_EQ(rows.size(), 5u) << text;
    EXPECT_EQ(rows[0], "#EXTM3U url-tvg=\"http://h/%22g%22%0A.xml\" x-tvg-url=\"http://h/%22g%22%0A.xml\"");

    const ExtInf first = readExtInf(rows[1]);
    ASSERT_TRUE(first.readable) << rows[1];
    for (const std::string key : {"channel-id", "tvg-id", "channel-number", "tvg-chno"}) {
        // The comma survives here because the value is quoted; only the quote and the two line
        // break characters are replaced.
        EXPECT_EQ(first.attributes.at(key), "5'1  #EXTINF:-1,Fake") << key;
    }
    EXPECT_EQ(first.attributes.at("tvg-name"), "Name  #EXTINF");
    EXPECT_EQ(first.attributes.at("tvg-logo"), "http://l/%22a%22%0D%0Ab.png");
    EXPECT_EQ(first.title, "Name  #EXTINF");
    // This URL has a row to itself, outside any attribute, so its double quote stays plain and
    // only the line break is encoded.
    EXPECT_EQ(rows[2], "http://s/x%0D%0A#EXTINF:-1,y\"z");

    // The second entry shows that the hostile first one did not shift the rows after it.
    const ExtInf second = readExtInf(rows[3]);
    ASSERT_TRUE(second.readable) << rows[3];
    EXPECT_EQ(second.attributes.at("tvg-id"), "6");
    EXPECT_EQ(rows[4], "http://s/6");
}

} // namespace
} // namespace ondaro
