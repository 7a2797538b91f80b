#pragma once

#include "tests/support/ChildProcess.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <sstream>
#include <string>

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

} // namespace ondaro::testing
