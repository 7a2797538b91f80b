// Checks the published guide with the XMLTV project's own validator (tv_validate_file from
// xmltv-util, installed by scripts/setup.sh), against the DTD on disk and never the network.
#include "core/stations/XMLTVGenerator.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro {
namespace {

using namespace std::string_literals;

constexpr const char* validator = "/usr/bin/tv_validate_file";
constexpr const char* dtd = "/usr/share/xmltv/xmltv.dtd";

struct RunResult {
    int exitCode = -1;
    std::string output;
};

// The validator is a Perl script: it is told where the DTD is, its supplement lookup is pointed at
// the installed files, and a proxy nobody listens on stops any fetch that remained.
RunResult runValidator(const std::filesystem::path& file) {
    const std::string command = "env XMLTV_SUPPLEMENT=/usr/share/xmltv http_proxy=http://127.0.0.1:9 "
                                "https_proxy=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 no_proxy= "s +
                                validator + " --dtd-file " + dtd + " '" + file.string() + "' 2>&1";
    RunResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The findings other than the accepted one. Guide numbers such as 100 stay the channel ids
// because clients match them against the lineup and the playlist's tvg-id, so the validator's
// "Invalid channel-id" rule (it wants ids like bbc1.bbc.co.uk) is the one finding accepted.
std::vector<std::string> unexpectedFindings(const RunResult& run) {
    static const std::regex invalidChannelID(R"(^Line \d+ Invalid channel-id '[^']*'$)");
    std::vector<std::string> findings;
    std::istringstream lines(run.output);
    bool sawInvalidChannelID = false;
    std::vector<std::string> rest;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, invalidChannelID)) {
            sawInvalidChannelID = true;
        } else {
            rest.push_back(line);
        }
    }
    if (run.exitCode == 0 && rest == std::vector<std::string>{"Validated ok."}) {
        return {};
    }
    if (run.exitCode == 1 && sawInvalidChannelID && rest == std::vector<std::string>{"1 error found."}) {
        return {};
    }
    rest.push_back("(exit code " + std::to_string(run.exitCode) + ")");
    return rest;
}

GuideProgramme programme(const std::string& channel, Date start, double seconds, std::string title) {
    GuideProgramme p;
    p.channelID = channel;
    p.start = start;
    p.stop = start + Seconds(seconds);
    p.title = std::move(title);
    return p;
}

// A guide of the kind the tuner publishes, with text chosen to trip an unsafe writer: markup
// characters, non-ASCII letters, mis-decoded UTF-8, control characters and broken UTF-8.
std::string hostileGuide() {
    const std::string base = "http://127.0.0.1:5004";
    const std::string nasty = "Tom & Jerry's \"Best\" <Cartoons> ]]> \x01\x1f\0\xFF\xC0\xAF\uFFFE"s;
    const Date start = dateFromUnixSeconds(1'704'110'400); // 2024-01-01 12:00 UTC

    const std::vector<GuideChannel> channels{
        {"100", nasty, base + "/logo/1?size=big&fmt=\"png\""},
        {"101", "Caf\u00e9 M\u00fcller \u2014 \u00d1and\u00fa \u6771\u4eac\u30c6\u30ec\u30d3", std::nullopt},
        {"7.1", "It\u00e2\u0080\u0099s Showtime \u0085\u20ac", base + "/logo/3"},
    };

    std::vector<GuideProgramme> programmes;
    Date at = start;
    for (int i = 1; i <= 4; ++i) {
        GuideProgramme episode =
            programme("100", at, 2700, "Show & \"Tell\" \u00e9pisode " + std::to_string(i));
        episode.subtitle = "Part <" + std::to_string(i) + "> \u2019s \x0b" + nasty;
        episode.category = "Series";
        episode.seasonNumber = 2;
        episode.episodeNumber = i;
        episode.year = 2019;
        episode.iconURL = base + "/art/" + std::to_string(i) + "?a=1&b='2'";
        episode.runtimeSeconds = 2650;
        episode.width = 1920;
        episode.height = 1080;
        episode.audioCodec = "E-AC-3";
        programmes.push_back(episode);
        at = episode.stop;

        GuideProgramme flex = programme("100", at, 300, nasty);
        flex.desc = "Channel intermission";
        flex.isFlex = true;
        programmes.push_back(flex);
        at = flex.stop;
    }

    GuideProgramme filmWithYear = programme("101", start, 6000, "L'\u00c9t\u00e9 <meurtrier> & co");
    filmWithYear.category = "Movie";
    filmWithYear.year = 1983;
    filmWithYear.runtimeSeconds = 5999;
    filmWithYear.width = 720;
    filmWithYear.height = 576;
    filmWithYear.audioCodec = "aac";
    programmes.push_back(filmWithYear);
    GuideProgramme filmWithoutYear = programme("101", filmWithYear.stop, 5400, "\u6771\u4eac\u7269\u8a9e");
    filmWithoutYear.desc = "\u00c2\u0080\u0099 d\u00e9j\u00e0 vu \"quoted\"";
    filmWithoutYear.width = 2560;
    filmWithoutYear.height = 1080;
    filmWithoutYear.audioCodec = "DTS-HD MA";
    programmes.push_back(filmWithoutYear);
    GuideProgramme missingItem = programme("7.1", start, 1800, channels[2].name);
    missingItem.isFlex = true;
    programmes.push_back(missingItem);

    std::string document = XMLTVGenerator::generate(channels, programmes, base + "/?a=1&b=2", true);

    // Outside channels as the tuner splices them: channel lines before the first programme,
    // hourly placeholders before the end.
    const std::vector<GuideChannel> outside{
        {"1000", "News & Weather <Live> \"24/7\"", "http://cdn.example/logo.png?w=1&h=\"2\"\r\n"},
        {"1001", "Deportes Espa\u00f1a \u00a1Ol\u00e9! \x02", std::nullopt},
    };
    std::string channelLines;
    std::string placeholders;
    for (const GuideChannel& c : outside) {
        XMLTVGenerator::appendOutsideChannel(channelLines, c, base, true);
        for (int hour = 0; hour < 3; ++hour) {
            const Date from = start + Seconds(3600.0 * hour);
            XMLTVGenerator::appendPlaceholderProgramme(placeholders, c.guideNumber, c.name, "Info & \"More\"",
                                                       from, from + Seconds(3600));
        }
    }
    document.insert(document.find("<programme"), channelLines);
    document.insert(document.find("</tv>"), placeholders);
    return document;
}

TEST(XMLTVValidateTest, StrictGuidePassesTheXMLTVValidator) {
    ASSERT_TRUE(std::filesystem::exists(validator))
        << validator << " is missing: install xmltv-util (scripts/setup.sh installs it)";
    ASSERT_TRUE(std::filesystem::exists(dtd)) << dtd << " is missing: install xmltv-util";

    const std::string document = hostileGuide();
    const auto file = std::filesystem::path(testing::TempDir()) /
                      ("ondaro-xmltv-validate-" + std::to_string(getpid()) + ".xml");
    {
        std::ofstream out(file, std::ios::binary);
        out << document;
        ASSERT_TRUE(out.good());
    }
    const RunResult run = runValidator(file);
    std::filesystem::remove(file);

    EXPECT_EQ(unexpectedFindings(run), std::vector<std::string>{}) << run.output << "\n" << document;
}

// The test's own guard: a guide that is not well-formed must be caught, or a pass means nothing.
TEST(XMLTVValidateTest, ValidatorRejectsABrokenGuide) {
    ASSERT_TRUE(std::filesystem::exists(validator)) << validator << " is missing: install xmltv-util";
    std::string document = hostileGuide();
    document.insert(document.find("</tv>"), "  <programme start=\"x\" channel=\"100\"><title>a & b</title>"
                                            "</programme>\n");
    const auto file = std::filesystem::path(testing::TempDir()) /
                      ("ondaro-xmltv-broken-" + std::to_string(getpid()) + ".xml");
    {
        std::ofstream out(file, std::ios::binary);
        out << document;
    }
    const RunResult run = runValidator(file);
    std::filesystem::remove(file);
    EXPECT_FALSE(unexpectedFindings(run).empty()) << run.output;
}

} // namespace
} // namespace ondaro
