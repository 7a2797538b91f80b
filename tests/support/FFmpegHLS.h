#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureHTTPServer.h"
#include "tests/support/SharedClip.h"
#include "tests/support/TempDir.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace ondaro::testing {

// HLS made by ffmpeg's own muxer from one shared clip of 6 s (a key frame every second): MPEG-TS
// segments of 1 s each under "ts", and fMP4 segments under "fmp4", each folder with its
// "index.m3u8". Made once per process; `error` holds ffmpeg's output when it failed.
struct FFmpegHLS {
    static constexpr double clipSeconds = 6;

    TempDir dir;
    std::string error;

    FFmpegHLS() {
        namespace fs = std::filesystem;
        const auto clip = sharedClip("hls-source.ts",
                                     "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine -t "
                                     "6 -c:v libx264 -g 25 -c:a aac -f mpegts",
                                     &error);
        if (!fs::exists(clip)) {
            return;
        }
        fs::create_directories(dir / "ts");
        fs::create_directories(dir / "fmp4");
        const auto common = "ffmpeg -nostdin -v error -i '" + clip.string() +
                            "' -c copy -f hls -hls_time 1 -hls_list_size 0 ";
        error += run(common + "-hls_segment_filename '" + (dir / "ts/seg%03d.ts").string() + "' '" +
                     (dir / "ts/index.m3u8").string() + "' 2>&1");
        error +=
            run(common + "-bsf:a aac_adtstoasc -hls_segment_type fmp4 -hls_segment_filename '" +
                (dir / "fmp4/seg%03d.m4s").string() + "' '" + (dir / "fmp4/index.m3u8").string() + "' 2>&1");
    }

    static const FFmpegHLS& shared() {
        static const FFmpegHLS made;
        return made;
    }

    bool ready() const {
        return std::filesystem::exists(dir / "ts/index.m3u8") &&
               std::filesystem::exists(dir / "fmp4/index.m3u8");
    }

    // Every file of `folder` under "/<prefix>/<name>".
    void serve(FixtureHTTPServer& server, const std::string& folder, const std::string& prefix) const {
        for (const auto& entry : std::filesystem::directory_iterator(dir / folder)) {
            server.serve("/" + prefix + "/" + entry.path().filename().string(), readAll(entry.path()));
        }
    }

    // The names of the MPEG-TS segments of `folder`, in playing order.
    std::vector<std::string> segments(const std::string& folder) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir / folder)) {
            if (entry.path().extension() == ".ts") {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace ondaro::testing
