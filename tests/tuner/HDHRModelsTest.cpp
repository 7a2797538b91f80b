/*
 * Checks how the tuner's JSON models are written and read back. Encoding goes through ordered_json
 * and is compared as text, so member order and spelling count as well as values. Decoding goes
 * through json and get, with good input compared to a model value and bad input expected to throw
 * HDHRModelError. The bad inputs are a parameterized suite in which the name of a case also
 * selects the type it is decoded into.
 */
#include "core/tuner/HDHRModels.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Leaves isOndaro at its default, which the tests below rely on when they compare decoded values
// with this one.
DiscoverInfo sampleInfo() {
    DiscoverInfo info;
    info.friendlyName = "Ondaro";
    info.modelNumber = "OndaroTV2.0";
    info.firmwareName = "hdhomeruntc_atsc";
    info.firmwareVersion = "20190621";
    info.deviceID = "12345674";
    info.deviceAuth = "";
    info.baseURL = "http://192.168.1.7:5004";
    info.lineupURL = "http://192.168.1.7:5004/lineup.json";
    info.tunerCount = 4;
    return info;
}

TEST(HDHRModelsTest, DiscoverInfoEncodesEveryMemberInOrderWithPlainSlashes) {
    // ordered_json keeps members in the order they were inserted, whereas plain json would sort
    // them by name and fail this comparison.
    EXPECT_EQ(ordered_json(sampleInfo()).dump(),
              R"({"FriendlyName":"Ondaro","ModelNumber":"OndaroTV2.0","FirmwareName":"hdhomeruntc_atsc",)"
              R"("FirmwareVersion":"20190621","DeviceID":"12345674","DeviceAuth":"",)"
              R"("BaseURL":"http://192.168.1.7:5004","LineupURL":"http://192.168.1.7:5004/lineup.json",)"
              R"("TunerCount":4,"Ondaro":true})");
}

TEST(HDHRModelsTest, DiscoverInfoAlwaysCarriesOndaroTrue) {
    auto object = json::parse(ordered_json(sampleInfo()).dump());
    // With the member set to false, decoding must still yield true, which shows that the value in
    // the input has no say.
    object["Ondaro"] = false;
    const auto decoded = object.get<DiscoverInfo>();
    EXPECT_TRUE(decoded.isOndaro);
    EXPECT_EQ(decoded, sampleInfo());
    EXPECT_EQ(ordered_json(decoded)["Ondaro"], true);

    // A decoded value does not need the member at all.
    object.erase("Ondaro");
    EXPECT_EQ(object.get<DiscoverInfo>(), sampleInfo());
}

TEST(HDHRModelsTest, LineupEntryWritesHDOnlyWhenPresent) {
    // An absent HD must leave the member out altogether, not write it as null; the round trips
    // below show that a missing member reads back as nullopt.
    const LineupEntry without{"5.1", "News", "http://h:5004/auto/v5.1", std::nullopt};
    const LineupEntry with{"5.1", "News", "http://h:5004/auto/v5.1", 1};
    EXPECT_EQ(ordered_json(without).dump(),
              R"({"GuideNumber":"5.1","GuideName":"News","URL":"http://h:5004/auto/v5.1"})");
    EXPECT_EQ(ordered_json(with).dump(),
              R"({"GuideNumber":"5.1","GuideName":"News","URL":"http://h:5004/auto/v5.1","HD":1})");
    EXPECT_EQ(json::parse(ordered_json(without).dump()).get<LineupEntry>(), without);
    EXPECT_EQ(json::parse(ordered_json(with).dump()).get<LineupEntry>(), with);
}

TEST(HDHRModelsTest, DefaultLineupStatus) {
    EXPECT_EQ(ordered_json(LineupStatus{}).dump(),
              R"({"ScanInProgress":0,"ScanPossible":0,"Source":"Cable","SourceList":["Cable"]})");
    // Values that differ from the defaults prove that the members are really read, and the extra
    // "X" shows that an unknown member is ignored.
    const auto decoded =
        json::parse(
            R"({"ScanInProgress":1,"ScanPossible":1,"Source":"Antenna","SourceList":["Antenna","Cable"],"X":2})")
            .get<LineupStatus>();
    EXPECT_EQ(decoded, (LineupStatus{1, 1, "Antenna", {"Antenna", "Cable"}}));
}

TEST(HDHRModelsTest, LineupArrayKeepsMemberOrder) {
    const std::vector<LineupEntry> entries{{"1", "A", "u/1", 1}, {"2", "B", "u/2", std::nullopt}};
    EXPECT_EQ(
        ordered_json(entries).dump(),
        R"([{"GuideNumber":"1","GuideName":"A","URL":"u/1","HD":1},{"GuideNumber":"2","GuideName":"B","URL":"u/2"}])");
}

TEST(HDHRModelsTest, LineupTextIsTheArrayWrittenAnEntryAtATime) {
    // Written entry by entry, the text must be what the whole array gives, names that need
    // escaping or repair included.
    const std::vector<std::vector<LineupEntry>> lineups = {
        {},
        {{"1", "A", "u/1", 1}},
        {{"1", "A", "u/1", 1}, {"2.1", "B \"quoted\" \\ /", "u/2", std::nullopt}},
        {{"3", "bad \xff byte", "u/3", 1}, {"4", "control \x01\t", "u/4", 1}, {"5", "Caf\xc3\xa9", "u/5", 1}},
    };
    for (const auto& lineup : lineups) {
        EXPECT_EQ(lineupJSONText(lineup),
                  ordered_json(lineup).dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

struct BadInput {
    std::string name;
    std::string text;
};

// GoogleTest finds this by argument-dependent lookup and shows the name of a failing case instead
// of the raw bytes of the struct.
void PrintTo(const BadInput& input, std::ostream* os) {
    *os << input.name;
}

class HDHRModelsDecodeErrors : public ::testing::TestWithParam<BadInput> {};

// The start of the name picks the decoder: "entry" for LineupEntry, "status" for LineupStatus, and
// DiscoverInfo for the rest. A new case with another prefix would silently be tried as
// DiscoverInfo.
TEST_P(HDHRModelsDecodeErrors, Throw) {
    // Parsing stays outside EXPECT_THROW, so the text must be well-formed JSON and only the
    // decoding step can supply the expected error.
    const auto object = json::parse(GetParam().text);
    EXPECT_THROW(
        {
            if (GetParam().name.starts_with("entry")) {
                (void)object.get<LineupEntry>();
            } else if (GetParam().name.starts_with("status")) {
                (void)object.get<LineupStatus>();
            } else {
                (void)object.get<DiscoverInfo>();
            }
        },
        HDHRModelError);
}

// Fractions and booleans are listed because nlohmann's own conversion to int would accept 1.5 and
// true as 1. The large TunerCount is 2^64 - 1, which still parses as an unsigned integer, so it
// has to be refused for its range. Names become part of the test names and must be unique, with
// letters, digits or underscores only.
INSTANTIATE_TEST_SUITE_P(
    Cases, HDHRModelsDecodeErrors,
    ::testing::Values(
        BadInput{"entryMissingURL", R"({"GuideNumber":"1","GuideName":"A"})"},
        BadInput{"entryNumberNotText", R"({"GuideNumber":1,"GuideName":"A","URL":"u"})"},
        BadInput{"entryHDNotInteger", R"({"GuideNumber":"1","GuideName":"A","URL":"u","HD":"1"})"},
        BadInput{"entryHDFraction", R"({"GuideNumber":"1","GuideName":"A","URL":"u","HD":1.5})"},
        BadInput{"entryNotAnObject", R"(["GuideNumber"])"},
        BadInput{"statusSourceListNotArray",
                 R"({"ScanInProgress":0,"ScanPossible":0,"Source":"Cable","SourceList":"Cable"})"},
        BadInput{"statusSourceListElementNotText",
                 R"({"ScanInProgress":0,"ScanPossible":0,"Source":"Cable","SourceList":[1]})"},
        BadInput{"statusScanBoolean",
                 R"({"ScanInProgress":true,"ScanPossible":0,"Source":"C","SourceList":[]})"},
        BadInput{
            "infoMissingTunerCount",
            R"({"FriendlyName":"a","ModelNumber":"b","FirmwareName":"c","FirmwareVersion":"d","DeviceID":"e",)"
            R"("DeviceAuth":"","BaseURL":"f","LineupURL":"g"})"},
        BadInput{
            "infoTunerCountTooLarge",
            R"({"FriendlyName":"a","ModelNumber":"b","FirmwareName":"c","FirmwareVersion":"d","DeviceID":"e",)"
            R"("DeviceAuth":"","BaseURL":"f","LineupURL":"g","TunerCount":18446744073709551615})"}),
    [](const auto& info) { return info.param.name; });

} // namespace
} // namespace ondaro
