#pragma once

#include "tests/support/ChildProcess.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace ondaro::testing {

// The longest run of decoded pictures of a recording that each repeat one of the few before them.
// Colour bars encoded again and again decode as one or two pictures in turn, while the test clips
// (ffmpeg's testsrc2) change with every frame: a slate of a second shows as a run of most of its
// pictures, items alone as none, or as one where an item shows its first picture twice. A slate
// takes the size of the item before it, so its size does not tell it apart.
inline int stillPictures(const std::filesystem::path& file) {
    std::istringstream lines(
        run("ffmpeg -nostdin -v error -i '" + file.string() + "' -map 0:v:0 -f framemd5 -"));
    std::deque<std::string> recent;
    int run = 0;
    int longest = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string hash = line.substr(line.find_last_of(',') + 1);
        run = std::find(recent.begin(), recent.end(), hash) != recent.end() ? run + 1 : 0;
        longest = std::max(longest, run);
        recent.push_back(hash);
        if (recent.size() > 4) {
            recent.pop_front();
        }
    }
    return longest;
}

// For each decoded picture of a recording, in order: whether it shows colour bars (the slate's,
// drawn in-process or by ffmpeg). Bars are the same all the way down the picture's upper half,
// which the test clips (ffmpeg's testsrc2) never are: each picture's upper half is shrunk to two
// rows of sixteen pixels, and bars leave those rows alike.
inline std::vector<bool> barsPictures(const std::filesystem::path& file) {
    // One line of 32 values per picture.
    std::istringstream lines(
        run("ffmpeg -nostdin -v error -i '" + file.string() +
            "' -map 0:v:0 -fps_mode passthrough -vf crop=iw:ih/2:0:0,scale=16:2:flags=area,format=gray "
            "-f rawvideo - | od -An -tu1 -v -w32"));
    std::vector<bool> bars;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream values(line);
        std::vector<int> row(32, 0);
        for (int& value : row) {
            values >> value;
        }
        if (!values) {
            break;
        }
        int unlike = 0;
        for (std::size_t x = 0; x < 16; ++x) {
            unlike = std::max(unlike, std::abs(row[x] - row[16 + x]));
        }
        bars.push_back(unlike <= 6);
    }
    return bars;
}

} // namespace ondaro::testing
