/*
 * Drives ArtworkExtractor from its small static steps up to whole looks for artwork, judging
 * results by what lands on disk. Helpers generate pictures and films with ffmpeg, lay them out in
 * temporary folders, and read a written picture back as a size and codec through ffprobe. The
 * sources are given different sizes, so the size of the result tells which source was used. Later
 * tests swap in a scripted ffmpeg or a small mounted disk to provoke timeouts, failed runs and
 * full or read-only folders, then check both the returned Result and the files left behind.
 */
#include "core/library/ArtworkExtractor.h"

#include "core/common/DiskReserve.h"
#include "tests/support/NonRegularFiles.h"
#include "tests/support/SharedClip.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

namespace ondaro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An absolute path handed to the extractor, unlike ffprobe in describeImage, which the shell looks
// up.
const fs::path realFFmpeg = "/usr/bin/ffmpeg";

// The extension in the name decides the picture format ffmpeg writes. A failed generation is
// recorded as a test failure but does not stop the test, so the returned path may then lead to
// nothing.
fs::path picture(const std::string& name, const std::string& size) {
    std::string error;
    const fs::path path = testing::sharedClip(
        name,
        {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":duration=0.04", "-frames:v", "1", "-update", "1"},
        &error);
    EXPECT_TRUE(error.empty()) << error;
    return path;
}

// The name must be one of the recipes below; at() throws std::out_of_range for another.
fs::path clip(const std::string& name) {
    // Wide on purpose: 900x300 shrinks to 600x200, a shape that none of the film frames has, so a
    // cover can be told from a frame grab.
    const std::string cover = picture("cover-900x300.jpg", "900x300").string();
    // Built on the first call only, with the cover path of that call baked in. The two covers are
    // stored differently: the MP4 carries the JPEG as a second video stream marked attached_pic,
    // the Matroska file as an attachment with a MIME type.
    static const std::map<std::string, std::vector<std::string>> recipes{
        {"film.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=4", "-c:v", "libx264"}},
        {"cover.mp4",
         {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-i", cover, "-map", "0", "-map",
          "1", "-c:v:0", "libx264", "-c:v:1", "copy", "-disposition:v:1", "attached_pic"}},
        {"cover.mkv",
         {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "libx264", "-attach",
          cover, "-metadata:s:t", "mimetype=image/jpeg"}},
    };
    std::string error;
    const fs::path path = testing::sharedClip(name, recipes.at(name), &error);
    EXPECT_TRUE(error.empty()) << error;
    return path;
}

// A file that cannot be opened gives empty Bytes, not an error.
Bytes readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces an existing file. The path needs a parent part,
// which the temporary folders supply.
void writeBytes(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One byte is enough where only names matter. It is no decodable picture, so the finders tested
// with it must go by name and file type alone.
void touch(const fs::path& path) {
    writeBytes(path, {1});
}

// "WIDTHxHEIGHT codec" of a picture, as ffprobe reads it; empty when it cannot.
std::string describeImage(const fs::path& path) {
    // The path stands between single quotes for the shell, so it must not contain one itself.
    const std::string command =
        "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
        "-of csv=p=0 '" +
        path.string() + "' 2>/dev/null";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            output += buffer;
        }
        pclose(pipe);
    }
    // "mjpeg,600,400\n"
    std::smatch match;
    // ffprobe prints the codec first; the groups are put in another order below, so
    // "mjpeg,600,400" becomes "600x400 mjpeg".
    static const std::regex line(R"(([a-z0-9]+),(\d+),(\d+))");
    return std::regex_search(output, match, line)
               ? match[2].str() + "x" + match[3].str() + " " + match[1].str()
               : "";
}

fs::path writeScript(const fs::path& path, const std::string& body) {
    // The stream is a temporary that closes at the end of this statement. The script must be
    // closed before it is run, since Linux refuses to execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Lists one level only, folders included. Sorting is needed because directory_iterator gives no
// fixed order.
std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// --- Seek time and names ------------------------------------------------------------------------

TEST(ArtworkExtractorSeekTest, AQuarterInWithinOneSecondAndTenMinutes) {
    // A quarter of the duration, held between 1 and 600 seconds: 2.0 gives 0.5 and is raised to 1,
    // 7200 gives 1800 and is cut to 600, 2399 stays at 599.75. Zero, negative and NaN durations
    // end at the lower bound, infinity at the upper one, and an unknown duration gets a fixed 15.
    const std::vector<std::pair<std::optional<double>, double>> cases{
        {std::nullopt, 15.0}, {2.0, 1.0}, {7200.0, 600.0},   {100.0, 25.0},   {0.0, 1.0},
        {-30.0, 1.0},         {NAN, 1.0}, {INFINITY, 600.0}, {2400.0, 600.0}, {2399.0, 599.75}};
    for (const auto& [duration, seconds] : cases) {
        // An unknown duration shows as -1 in the failure message.
        EXPECT_DOUBLE_EQ(ArtworkExtractor::seekTime(duration), seconds) << duration.value_or(-1);
    }
}

TEST(ArtworkExtractorNameTest, SeriesNamesHashThePicturePath) {
    // SHA-256 of "abc" begins ba7816bf8f01cfea4141.
    EXPECT_EQ(ArtworkExtractor::seriesArtworkName("abc"), "series-ba7816bf8f01cfea4141.jpg");
    // The whole path is hashed, not just the folder, so two pictures in one folder get separate
    // names and one cannot be served for the other.
    EXPECT_NE(ArtworkExtractor::seriesArtworkName("/shows/A/poster.jpg"),
              ArtworkExtractor::seriesArtworkName("/shows/A/folder.jpg"));
}

// --- Finding pictures ----------------------------------------------------------------------------

struct FindCase {
    // Also becomes part of the test's name, where GoogleTest takes only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> files; // beside "Show/Season 1/Movie.mkv", relative to the top
    // The expected finds, relative to the top; nullopt means that the search must come back empty.
    std::optional<std::string> sidecar;
    std::optional<std::string> series;
};

class ArtworkExtractorFindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(ArtworkExtractorFindTest, TriesNamesInTheirOrder) {
    const FindCase& c = GetParam();
    testing::TempDir dir;
    // Top sits one level below the temporary folder so that "../poster.jpg" lands outside it and
    // is still cleaned up with the rest.
    const fs::path top = dir / "Top";
    const fs::path media = top / "Show" / "Season 1" / "Movie.mkv";
    // Also creates the Show and Season 1 folders that the searches walk through.
    touch(media);
    for (const auto& file : c.files) {
        // A path such as "Movie.jpg/x" makes Movie.jpg a folder, which is how the directory case
        // is built.
        touch(top / file);
    }
    // Turns a found path into the form the cases use and passes an empty find through.
    const auto relative = [&](const std::optional<fs::path>& found) -> std::optional<std::string> {
        return found ? std::optional<std::string>(fs::relative(*found, top).string()) : std::nullopt;
    };
    EXPECT_EQ(relative(ArtworkExtractor::findSidecarImage(media)), c.sidecar);
    EXPECT_EQ(relative(ArtworkExtractor::findSeriesImage(media)), c.series);
    // Inside a library folder the search stops at its root.
    const auto withinShow = ArtworkExtractor::findSeriesImage(media, top / "Show");
    // With Top/Show as the root, Top itself is out of reach: "folder.jpeg" must no longer be
    // found, while "Show/poster.png" lies in the root and still is. Cases that expect no picture
    // take the other branch and compare nullopt with nullopt.
    if (c.series && !c.series->starts_with("Show/")) {
        EXPECT_EQ(withinShow, std::nullopt) << "above the root";
    } else {
        EXPECT_EQ(relative(withinShow), c.series);
    }
}

// The rows pin down which rule outranks which. Movie-thumb.png beats Movie-poster.jpg, so the name
// counts before the extension; folder.png beats show.jpg in the same way. Season 1/show.png beats
// poster.jpg two levels up, so nearness counts before the name.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ArtworkExtractorFindTest,
    ::testing::Values(FindCase{"nothing", {}, std::nullopt, std::nullopt},
                      FindCase{"thumbBeforePosterBeforeStem",
                               {"Show/Season 1/Movie.jpg", "Show/Season 1/Movie-poster.jpg",
                                "Show/Season 1/Movie-thumb.png"},
                               "Show/Season 1/Movie-thumb.png",
                               std::nullopt},
                      FindCase{"posterBeforeStem",
                               {"Show/Season 1/Movie.jpg", "Show/Season 1/Movie-poster.jpg"},
                               "Show/Season 1/Movie-poster.jpg",
                               std::nullopt},
                      FindCase{"extensionsInOrder",
                               {"Show/Season 1/Movie.png", "Show/Season 1/Movie.jpeg"},
                               "Show/Season 1/Movie.jpeg",
                               std::nullopt},
                      FindCase{"otherExtensionsIgnored",
                               {"Show/Season 1/Movie.gif", "Show/Season 1/Movie.JPG.txt"},
                               std::nullopt,
                               std::nullopt},
                      FindCase{"seriesOneLevelUp", {"Show/poster.png"}, std::nullopt, "Show/poster.png"},
                      FindCase{"seriesNearestFolderFirst",
                               {"poster.jpg", "Show/Season 1/show.png"},
                               std::nullopt,
                               "Show/Season 1/show.png"},
                      FindCase{"seriesNamesInOrder",
                               {"Show/cover.jpg", "Show/folder.png", "Show/show.jpg"},
                               std::nullopt,
                               "Show/folder.png"},
                      FindCase{"seriesTwoLevelsUp", {"folder.jpeg"}, std::nullopt, "folder.jpeg"},
                      // The great-grandparent is not searched.
                      FindCase{"seriesThreeLevelsUpIgnored", {"../poster.jpg"}, std::nullopt, std::nullopt},
                      // A folder named like a picture is no picture.
                      FindCase{"directoryIgnored",
                               {"Show/Season 1/Movie.jpg/x", "Show/poster.jpg/x"},
                               std::nullopt,
                               std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Thumbnails ----------------------------------------------------------------------------------

struct ThumbnailCase {
    // Used both to generate the source picture and to build its file name.
    std::string size;
    // Includes the dot, and thereby chooses the format that makeThumbnail has to decode.
    std::string extension;
    // The size alone; the codec is added in the check because the output is JPEG whatever the
    // input was.
    std::string expected;
};

class ArtworkExtractorThumbnailTest : public ::testing::TestWithParam<ThumbnailCase> {};

TEST_P(ArtworkExtractorThumbnailTest, WritesAJPEGNoSideOver600) {
    const ThumbnailCase& c = GetParam();
    testing::TempDir dir;
    const fs::path target = dir / "1.jpg";
    // Stops here on failure, since there would be no file to describe.
    ASSERT_TRUE(
        ArtworkExtractor::makeThumbnail(readBytes(picture("pic-" + c.size + c.extension, c.size)), target));
    EXPECT_EQ(describeImage(target), c.expected + " mjpeg");
    // Nothing but the picture is left behind.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"1.jpg"});
}

// The longer side is brought down to 600 and the other follows: 300x1500 is scaled by 0.4 to
// 120x600, and 1280x720 by 0.46875, where 337.5 rounds up to 338.
INSTANTIATE_TEST_SUITE_P(Sizes, ArtworkExtractorThumbnailTest,
                         ::testing::Values(ThumbnailCase{"1200x800", ".png", "600x400"},
                                           ThumbnailCase{"300x1500", ".jpg", "120x600"},
                                           ThumbnailCase{"1280x720", ".bmp", "600x338"},
                                           ThumbnailCase{"600x600", ".png", "600x600"},
                                           // Small pictures keep their size.
                                           ThumbnailCase{"64x32", ".jpg", "64x32"}),
                         [](const auto& info) {
                             // Drops the dot, which GoogleTest does not accept in a test name,
                             // giving for example "1200x800_png".
                             return info.param.size + "_" + info.param.extension.substr(1);
                         });

// An EXIF block saying how the stored picture is to be turned, put in front of a JPEG's segments.
Bytes withOrientation(const Bytes& jpeg, std::uint8_t orientation) {
    // The segment length 0x22 is 34 and counts itself: 2 length bytes, 6 for the Exif marker, and
    // 26 for the TIFF part (8 header, 2 entry count, 12 entry, 4 next directory). Adding or
    // removing bytes means changing it too.
    const Bytes app1{0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
                     // TIFF header, little-endian, first directory at 8
                     'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,
                     // one entry: Orientation (0x0112), SHORT, count 1, value
                     0x01, 0x00, 0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, orientation, 0x00, 0x00,
                     0x00,
                     // no next directory
                     0x00, 0x00, 0x00, 0x00};
    // The first two bytes are the JPEG start marker and must stay in front, so the block goes in
    // right after them. The input must hold at least those two bytes.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

TEST(ArtworkExtractorThumbnailTest, AppliesTheEXIFOrientation) {
    testing::TempDir dir;
    const Bytes stored = readBytes(picture("pic-1200x800.jpg", "1200x800"));
    // The stored picture shrinks to 600x400. Values 5, 6 and 8 include a quarter turn and so swap
    // the sides; 3 is a half turn and keeps them. 42 lies outside the defined 1 to 8 and is
    // treated as no turn, not as a broken picture.
    const std::vector<std::pair<std::uint8_t, std::string>> cases{
        {1, "600x400"}, {3, "600x400"}, {6, "400x600"}, {8, "400x600"}, {5, "400x600"}, {42, "600x400"}};
    for (const auto& [orientation, expected] : cases) {
        // Cast because a std::uint8_t would be printed as a character.
        SCOPED_TRACE(int(orientation));
        const fs::path target = dir / (std::to_string(orientation) + ".jpg");
        ASSERT_TRUE(ArtworkExtractor::makeThumbnail(withOrientation(stored, orientation), target));
        EXPECT_EQ(describeImage(target), expected + " mjpeg");
    }
}

TEST(ArtworkExtractorThumbnailTest, RefusesWhatIsNoUsablePicture) {
    testing::TempDir dir;
    const Bytes png = readBytes(picture("pic-64x32.png", "64x32"));
    // IHDR's width and height follow the 8-byte signature and the chunk's length and type.
    Bytes huge = png;
    // Both fields are big-endian: 0x000186A0 is 65536 + 34304 + 160 = 100000. The data behind them
    // still belongs to a 64x32 picture, so the claimed size is what makes this input huge.
    for (const std::size_t at : {16u, 20u}) {
        huge.at(at) = 0x00;
        huge.at(at + 1) = 0x01;
        huge.at(at + 2) = 0x86;
        huge.at(at + 3) = 0xA0; // 100000 pixels
    }
    const Bytes jpeg = readBytes(picture("pic-1200x800.jpg", "1200x800"));
    // The broken inputs fail at different depths. The 40 bytes of PNG hold the signature (8) and
    // the complete IHDR chunk (25), so the size can be read but the pixels are missing.
    const std::vector<std::pair<std::string, Bytes>> cases{
        {"empty", {}},
        {"garbage", Bytes(5000, 0x42)},
        {"jpegSignatureOnly", {0xFF, 0xD8, 0xFF}},
        {"truncatedPNG", Bytes(png.begin(), png.begin() + 40)},
        {"hugePNG", huge},
        {"jpegHeaderOnly", Bytes(jpeg.begin(), jpeg.begin() + 300)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ArtworkExtractor::makeThumbnail(bytes, dir / "out.jpg"));
        // The folder is shared by the cases, so a leftover from one would also show up in those
        // after it.
        EXPECT_TRUE(filesIn(dir.path()).empty());
    }
    // A directory that does not exist cannot take the picture.
    EXPECT_FALSE(ArtworkExtractor::makeThumbnail(png, dir / "missing" / "out.jpg"));
}

// --- Whole passes ----------------------------------------------------------------------------------

class ArtworkExtractorPassTest : public ::testing::Test {
protected:
    // Copies a generated file into the library and creates the folders on the way. copy_file
    // throws if the target exists, so a test can use each relative path only once.
    fs::path place(const fs::path& source, const std::string& relative) {
        const fs::path path = library_ / relative;
        fs::create_directories(path.parent_path());
        fs::copy_file(source, path);
        return path;
    }
    // A folder that does not exist beforehand; the extractor's constructor has to create it.
    fs::path artworkDir() const { return artwork_ / "art"; }

    // The library and the artwork live in separate folders, so listing the artwork folder shows
    // what the extractor wrote and no test input.
    testing::TempDir library_;
    testing::TempDir artwork_;
};

TEST_F(ArtworkExtractorPassTest, EpisodesShareTheSeriesPictureMadeOnce) {
    const ArtworkExtractor extractor(artworkDir(), std::nullopt);
    ASSERT_TRUE(fs::is_directory(artworkDir()));
    const fs::path poster = place(picture("pic-1200x800.png", "1200x800"), "Show/poster.png");
    const fs::path first = place(clip("film.mp4"), "Show/Season 1/S01E01.mp4");
    const fs::path second = place(clip("film.mp4"), "Show/Season 1/S01E02.mp4");

    // The arguments are the media file, the item's id, its duration in seconds and whether it is
    // an episode. That last flag decides between the shared series name and a name made from the
    // id.
    const auto name = extractor.artwork(first, 1, 4.0, true).name;
    // Must stop on failure, because the name is dereferenced below.
    ASSERT_EQ(name, ArtworkExtractor::seriesArtworkName(poster));
    EXPECT_EQ(describeImage(artworkDir() / *name), "600x400 mjpeg");

    // Reused as it stands, never rewritten.
    writeBytes(artworkDir() / *name, {'k', 'e', 'p', 't'});
    EXPECT_EQ(extractor.artwork(second, 2, 4.0, true).name, name);
    EXPECT_EQ(readBytes(artworkDir() / *name), (Bytes{'k', 'e', 'p', 't'}));

    // A film beside the same poster gets a picture of its own.
    EXPECT_EQ(extractor.artwork(first, 3, 4.0, false).name, "3.jpg");
    EXPECT_EQ(describeImage(artworkDir() / "3.jpg"), "600x400 mjpeg");
}

TEST_F(ArtworkExtractorPassTest, EachSourceInItsTurn) {
    // No ffmpeg is given, so the frame grabs below have to come from the in-process reader.
    const ArtworkExtractor extractor(artworkDir(), std::nullopt);
    struct Case {
        std::string name;
        // Files are placed only when the case runs; the function returns the media file to look
        // at.
        std::function<fs::path()> make;
        std::string expected; // the written picture's size
    };
    const std::vector<Case> cases{
        {"embeddedMP4", [&] { return place(clip("cover.mp4"), "a/cover.mp4"); }, "600x200"},
        {"embeddedMatroska", [&] { return place(clip("cover.mkv"), "b/cover.mkv"); }, "600x200"},
        // The attached cover wins over a sidecar.
        {"embeddedBeforeSidecar",
         [&] {
             place(picture("pic-64x32.jpg", "64x32"), "c/cover-poster.jpg");
             return place(clip("cover.mp4"), "c/cover.mp4");
         },
         "600x200"},
        {"sidecarPoster",
         [&] {
             // Both sidecars are present and differ in size: 120x600 shows that the poster was
             // taken, where Movie.jpg would have given 64x32.
             place(picture("pic-300x1500.jpg", "300x1500"), "d/Movie-poster.jpg");
             place(picture("pic-64x32.jpg", "64x32"), "d/Movie.jpg");
             return place(clip("film.mp4"), "d/Movie.mp4");
         },
         "120x600"},
        {"folderPictureForAFilm",
         [&] {
             // folder.jpg is not a sidecar name for Movie.mp4. The film gets it from the series
             // picture search, which therefore also serves items that are not episodes.
             place(picture("pic-64x32.jpg", "64x32"), "e/folder.jpg");
             return place(clip("film.mp4"), "e/Movie.mp4");
         },
         "64x32"},
        {"frameGrab", [&] { return place(clip("film.mp4"), "f/Movie.mp4"); }, "600x338"},
        // A broken sidecar hands over to the frame grab.
        {"brokenSidecar",
         [&] {
             writeBytes(library_ / "g/Movie.jpg", Bytes(3000, 0x77));
             return place(clip("film.mp4"), "g/Movie.mp4");
         },
         "600x338"},
    };
    // Raised before use, so the first case writes 101.jpg. Separate ids keep one case from passing
    // on the picture of another.
    std::int64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path media = c.make();
        ++id;
        ASSERT_EQ(extractor.artwork(media, id, 2.0, false).name, std::to_string(id) + ".jpg");
        EXPECT_EQ(describeImage(artworkDir() / (std::to_string(id) + ".jpg")), c.expected + " mjpeg");
    }
    // Nothing half-written is left in the artwork folder.
    for (const auto& file : filesIn(artworkDir())) {
        EXPECT_TRUE(std::regex_match(file, std::regex(R"(\d+\.jpg)"))) << file;
    }
}

TEST_F(ArtworkExtractorPassTest, AnItemPictureIsWrittenOverTheOldOne) {
    const ArtworkExtractor extractor(artworkDir(), std::nullopt);
    // An old file under the item's name must not be taken as finished work, unlike a series
    // picture, which is reused as it stands.
    writeBytes(artworkDir() / "7.jpg", Bytes(100, 0x11));
    ASSERT_EQ(extractor.artwork(place(clip("film.mp4"), "Movie.mp4"), 7, 4.0, false).name, "7.jpg");
    EXPECT_EQ(describeImage(artworkDir() / "7.jpg"), "600x338 mjpeg");
}

TEST_F(ArtworkExtractorPassTest, NothingWhenNoSourceGivesAPicture) {
    const fs::path garbage = library_ / "broken.mp4";
    writeBytes(garbage, Bytes(20000, 0x33));
    // A sidecar too large to read counts as none.
    const fs::path big = library_ / "broken.jpg";
    fs::copy_file(picture("pic-64x32.jpg", "64x32"), big);
    // Growing the file keeps the valid JPEG at its start, so its size, one byte over the limit, is
    // the reason it is turned down.
    fs::resize_file(big, ArtworkExtractor::maxImageBytes + 1);

    // No name and no error: the item has no artwork, and is passed by from now on.
    const ArtworkExtractor::Result none;
    const ArtworkExtractor withoutFFmpeg(artworkDir(), std::nullopt);
    // Asked as an episode, so the series picture search runs as well before the look comes back
    // empty.
    EXPECT_EQ(withoutFFmpeg.artwork(garbage, 1, std::nullopt, true), none);
    EXPECT_EQ(withoutFFmpeg.artwork(library_ / "missing.mkv", 2, 10.0, false), none);
    const ArtworkExtractor withFFmpeg(artworkDir(), realFFmpeg);
    // With the real ffmpeg the garbage gets one more try, and its failure must also count as no
    // artwork and not as an error.
    EXPECT_EQ(withFFmpeg.artwork(garbage, 3, 10.0, false), none);
    EXPECT_TRUE(filesIn(artworkDir()).empty());
}

// A FIFO, a socket or a link to a device in a media file's place has no artwork, found at once:
// neither the in-process readers nor ffmpeg's frame grab, which would wait on a FIFO until its
// time limit, wait on it.
TEST_F(ArtworkExtractorPassTest, WhatIsNoRegularFileHasNoArtworkFoundAtOnce) {
    using namespace std::chrono_literals;
    const ArtworkExtractor withFFmpeg(artworkDir(), realFFmpeg);
    const testing::NonRegularFiles others(library_.path(), ".mp4");
    // Guards the loop below: if a kind could not be created, the test would otherwise pass without
    // having tried it.
    ASSERT_EQ(others.entries().size(), others.kinds);
    for (const auto& entry : others.entries()) {
        // Both start out with values the checks reject, so a call that did not finish and assign
        // them cannot pass for an empty answer.
        ArtworkExtractor::Result result{"unset", {}, {}};
        std::optional<Bytes> frame = Bytes{};
        EXPECT_TRUE(others.returnsWithin(10s, [&] {
            result = withFFmpeg.artwork(entry.path, 1, 10.0, false);
            frame = withFFmpeg.extractFrame(entry.path, 1.0);
        })) << entry.kind;
        EXPECT_EQ(result, ArtworkExtractor::Result{}) << entry.kind;
        EXPECT_FALSE(frame) << entry.kind;
    }
    EXPECT_TRUE(filesIn(artworkDir()).empty());
}

// A picture the artwork folder will not take is not an item without artwork: whatever source gave
// it, the look ends with the folder's error and leaves nothing half-written, and the same look
// makes the picture once the folder takes it again. A disk with only its reserve left takes none.
TEST_F(ArtworkExtractorPassTest, APictureTheFolderWillNotTakeEndsTheLookWithItsError) {
    // 72 MiB. The size is needed again below to work out how much the reserve keeps of this disk.
    constexpr std::uint64_t diskBytes = 72 << 20;
    const auto disk = testing::SmallDisk::make(diskBytes);
    // Mounting may not be possible where the tests run; the test is then skipped and not failed.
    if (!disk) {
        GTEST_SKIP() << testing::SmallDisk::cannotMount;
    }
    const fs::path art = disk->path() / "art";
    const ArtworkExtractor extractor(art, std::nullopt);
    struct Source {
        std::string name;
        fs::path media;
        bool episode;
    };
    // The sources are in the library, outside the small disk, so they stay readable while the
    // artwork folder is at fault.
    place(picture("pic-1200x800.png", "1200x800"), "Show/poster.png");
    place(picture("pic-64x32.jpg", "64x32"), "b/Movie-poster.jpg");
    const std::vector<Source> sources{
        {"seriesPicture", place(clip("film.mp4"), "Show/Season 1/S01E01.mp4"), true},
        {"embedded", place(clip("cover.mp4"), "a/cover.mp4"), false},
        {"sidecar", place(clip("film.mp4"), "b/Movie.mp4"), false},
        {"frameGrab", place(clip("film.mp4"), "c/Movie.mp4"), false},
    };
    struct Fault {
        std::string name;
        // Both return whether the step worked. Remounting can fail, while filling and emptying
        // report true.
        std::function<bool()> apply;
        std::function<bool()> undo;
        std::errc error;
    };
    const std::vector<Fault> faults{
        {"fullDisk",
         [&] {
             disk->fill();
             return true;
         },
         [&] {
             disk->unfill();
             return true;
         },
         std::errc::no_space_on_device},
        {"readOnlyDisk", [&] { return disk->setReadOnly(true); }, [&] { return disk->setReadOnly(false); },
         std::errc::read_only_file_system},
        {"onlyTheReserveLeft",
         [&] {
             // Leaves as many bytes free as the reserve keeps on a disk of this size. The disk is
             // not full, yet the look must report no space just as for a full one.
             disk->fill(diskReserve.keptOn(diskBytes));
             return true;
         },
         [&] {
             disk->unfill();
             return true;
         },
         std::errc::no_space_on_device},
    };
    std::int64_t id = 0;
    for (const Fault& fault : faults) {
        for (const Source& source : sources) {
            SCOPED_TRACE(fault.name + " " + source.name);
            ++id;
            ASSERT_TRUE(fault.apply());
            // The whole Result is compared: no name, the error, and the folder that caused it.
            EXPECT_EQ(extractor.artwork(source.media, id, 2.0, source.episode),
                      (ArtworkExtractor::Result{std::nullopt, std::make_error_code(fault.error), art}));
            // The fault is lifted before the retry, which uses the same id and source, so only the
            // state of the disk differs between the two looks.
            ASSERT_TRUE(fault.undo());
            EXPECT_TRUE(filesIn(art).empty());
            const auto again = extractor.artwork(source.media, id, 2.0, source.episode);
            EXPECT_TRUE(again.name.has_value());
            EXPECT_FALSE(again.error);
            // The shared series picture is made again by the next case.
            for (const auto& name : filesIn(art)) {
                // Without this the series picture would be reused in the next round and nothing
                // written, so the fault would not be met. The list is a copy, so removing files
                // while walking it is fine.
                fs::remove(art / name);
            }
        }
    }
}

// --- ffmpeg ------------------------------------------------------------------------------------------

TEST_F(ArtworkExtractorPassTest, FFmpegGrabsAFrameAt600PixelsWide) {
    const ArtworkExtractor extractor(artworkDir(), realFFmpeg);
    const auto jpeg = extractor.extractFrame(clip("film.mp4"), 1.0);
    ASSERT_TRUE(jpeg.has_value());
    // extractFrame returns the JPEG as bytes in memory; they go to a file only because ffprobe
    // needs one.
    writeBytes(library_ / "grab.jpg", *jpeg);
    EXPECT_EQ(describeImage(library_ / "grab.jpg"), "600x338 mjpeg");
    EXPECT_FALSE(extractor.extractFrame(library_ / "missing.mp4", 1.0).has_value());
}

// A stand-in for ffmpeg that records its arguments, then answers as `behaviour` says with the
// picture it was asked for.
class ArtworkExtractorFFmpegTest : public ArtworkExtractorPassTest {
protected:
    // The loop over the arguments does nothing but leave the last one, the output path, in $last.
    // "fail" writes a good picture and exits with 1, so the exit status must outweigh the file.
    // "hang" uses exec so that the sleep takes over the shell's process and ends when that process
    // is killed. Paths and behaviour are single-quoted and must not contain a quote.
    fs::path fake(const std::string& behaviour) {
        const std::string jpeg = picture("pic-1200x800.jpg", "1200x800").string();
        return writeScript(library_ / ("ffmpeg-" + std::to_string(count_++)),
                           "printf '%s\\n' \"$@\" > '" + argsFile().string() +
                               "'\nfor last; do :; done\n"
                               "case '" +
                               behaviour +
                               "' in\n"
                               "  answer) cp '" +
                               jpeg +
                               "' \"$last\" ;;\n"
                               "  fail) cp '" +
                               jpeg +
                               "' \"$last\"; exit 1 ;;\n"
                               "  hang) cp '" +
                               jpeg +
                               "' \"$last\"; exec sleep 60 ;;\n"
                               "  nothing) ;;\n"
                               "esac");
    }
    // Rewritten by each run of a script, so it holds the arguments of the latest run only.
    fs::path argsFile() const { return library_ / "ffmpeg-args"; }
    // Reads one argument per line; an argument containing a line break would come back as two.
    std::vector<std::string> recordedArguments() const {
        std::ifstream in(argsFile());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Numbers the scripts, so each call of fake writes a new file.
    int count_ = 0;
};

TEST_F(ArtworkExtractorFFmpegTest, TheLastResortRunsFFmpegAndLeavesNoTemporaryFile) {
    // A file the in-process reader cannot open: only the stand-in gives a picture.
    const fs::path media = library_ / "only ffmpeg's.xyz";
    writeBytes(media, Bytes(1000, 0x01));
    const std::vector<std::pair<std::string, bool>> cases{
        {"answer", true}, {"fail", false}, {"hang", false}, {"nothing", false}};
    for (const auto& [behaviour, succeeds] : cases) {
        SCOPED_TRACE(behaviour);
        // The 500 ms limit is far below the 60 seconds "hang" sleeps, so that case ends through
        // the limit and gives no picture although a complete one was written.
        const ArtworkExtractor extractor(artworkDir(), fake(behaviour), 500ms);
        const auto name = extractor.artwork(media, 9, 7200.0, false).name;
        // Only the returned name is checked for the failing cases: 9.jpg from the first case is
        // still in the folder.
        EXPECT_EQ(name.has_value(), succeeds);
        if (succeeds) {
            // The script delivers 1200x800, so the extractor scales the frame itself and does not
            // rely on ffmpeg having done so.
            EXPECT_EQ(describeImage(artworkDir() / "9.jpg"), "600x400 mjpeg");
        }
        const auto arguments = recordedArguments();
        // The 14 fixed arguments and the output path. Stopping here also protects the end() - 1
        // and back() below from an empty list.
        ASSERT_EQ(arguments.size(), 15u);
        const std::vector<std::string> head(arguments.begin(), arguments.end() - 1);
        // 600.0 is the seek time for 7200 seconds. The scale filter caps the width at 600 without
        // enlarging smaller films, and -2 keeps the proportions with an even height.
        const std::vector<std::string> expected{
            "-hide_banner", "-loglevel", "error", "-nostdin",
            "-ss",          "600.0",     "-i",    media.string(),
            "-frames:v",    "1",         "-vf",   "scale='min(600,iw)':-2",
            "-q:v",         "4"};
        EXPECT_EQ(head, expected);
        const fs::path temporary = arguments.back();
        EXPECT_EQ(temporary.parent_path(), fs::temp_directory_path());
        // The name holds a random (version 4) UUID in capitals: the third group starts with 4 and
        // the fourth with 8, 9, A or B.
        EXPECT_TRUE(
            std::regex_match(temporary.filename().string(),
                             std::regex("od-frame-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                        "[0-9A-F]{12}\\.jpg")))
            << temporary;
        // Holds for the failed and timed-out runs too, where a picture had already been written to
        // that path.
        EXPECT_FALSE(fs::exists(temporary));
    }
}

// ffmpeg says nothing of why it failed; a temporary folder without room is not a file without a
// frame.
TEST_F(ArtworkExtractorFFmpegTest, AFullTemporaryFolderIsNotAFileWithoutAFrame) {
    const auto disk = testing::SmallDisk::make(4 << 20);
    if (!disk) {
        GTEST_SKIP() << testing::SmallDisk::cannotMount;
    }
    const fs::path media = library_ / "only ffmpeg's.xyz";
    writeBytes(media, Bytes(1000, 0x01));
    // The artwork folder and the script are outside the small disk, so only the temporary file is
    // short of room.
    const ArtworkExtractor extractor(artworkDir(), fake("answer"), 5s);
    const char* previous = std::getenv("TMPDIR");
    // Copied at once, because changing the variable may invalidate the pointer from getenv. The
    // pointer itself is later used only to tell a variable that was unset from one that was empty.
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv("TMPDIR", disk->path().c_str(), 1);
    disk->fill();
    const auto full = extractor.artwork(media, 9, 7200.0, false);
    disk->unfill();
    const auto roomy = extractor.artwork(media, 10, 7200.0, false);
    // The environment belongs to the whole process, so later tests would otherwise look for their
    // temporary files on a disk that is gone.
    if (previous != nullptr) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    // The folder named in the result is the temporary one, not the artwork folder, since that is
    // where room was missing.
    EXPECT_EQ(full, (ArtworkExtractor::Result{
                        std::nullopt, std::make_error_code(std::errc::no_space_on_device), disk->path()}));
    // The same file succeeds once there is room, so the first answer must not mark the item as
    // having no artwork.
    EXPECT_EQ(roomy.name, "10.jpg");
}

} // namespace
} // namespace ondaro
