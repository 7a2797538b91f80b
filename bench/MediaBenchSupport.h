#pragma once

// What the media benchmarks share: a directory of files that ffmpeg (or the bench itself) makes once
// per process and that goes at exit, the CPU time a benchmark counts, and the time a streamer takes
// to its first chunk.

#include <stdlib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <system_error>

namespace ondaro::bench {

// A directory /tmp/<prefix>-XXXXXX filled by `fill` when it is made, and removed with everything in
// it when it goes. Make one a function's static, so that the files are made on first use.
class ScratchMedia {
public:
    ScratchMedia(const std::string& prefix, const std::function<bool(ScratchMedia&)>& fill) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data())) {
            directory_ = pattern;
            ok_ = fill(*this);
        }
    }
    ~ScratchMedia() {
        std::error_code ignored;
        if (!directory_.empty()) {
            std::filesystem::remove_all(directory_, ignored);
        }
    }
    ScratchMedia(const ScratchMedia&) = delete;
    ScratchMedia& operator=(const ScratchMedia&) = delete;

    // Whether the directory was made and `fill` said it went well.
    bool ok() const { return ok_; }
    std::filesystem::path path(const std::string& name) const { return directory_ / name; }
    // The path in single quotes, for a command line.
    std::string quoted(const std::string& name) const {
        // Appended rather than "'" + …: GCC 12 warns falsely (-Wrestrict) on that at -O2.
        std::string text(1, '\'');
        text += path(name).string();
        text += '\'';
        return text;
    }
    // Whether the file `name` was made.
    bool has(const std::string& name) const { return made_.count(name) > 0; }

    // ffmpeg's inputs and options in shell syntax; the file is the output. False when ffmpeg failed.
    bool make(const std::string& name, const std::string& arguments) {
        const std::string command = "ffmpeg -nostdin -v error -y " + arguments + " " + quoted(name);
        return std::system(command.c_str()) == 0 && made_.insert(name).second;
    }
    bool write(const std::string& name, std::span<const std::uint8_t> bytes) {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::error_code error;
        return std::filesystem::file_size(path(name), error) == bytes.size() && !error &&
               made_.insert(name).second;
    }

private:
    std::filesystem::path directory_;
    std::set<std::string> made_;
    bool ok_ = false;
};

// CPU seconds, user and system, of this process (RUSAGE_SELF) or of its children that have been
// waited for (RUSAGE_CHILDREN).
inline double cpuSeconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Times opening the file `name` of `media` unpaced, at the offset in seconds of the benchmark's
// argument, up to its first chunk with bytes in it (past any "nothing yet"), afresh each iteration
// as a tune does: what a viewer waits for before the picture starts.
template <typename Streamer>
void timeFirstChunk(benchmark::State& state, const ScratchMedia& media, const std::string& name) {
    if (!media.ok()) {
        state.SkipWithError("ffmpeg could not make the item");
        return;
    }
    const std::filesystem::path file = media.path(name);
    const auto offset = static_cast<double>(state.range(0));
    typename Streamer::Options options;
    options.paced = false;
    std::size_t bytes = 0;
    for (auto _ : state) {
        Streamer streamer(file, offset, options);
        auto chunk = streamer.nextChunk();
        while (chunk && chunk->empty()) {
            chunk = streamer.nextChunk();
        }
        if (!chunk) {
            state.SkipWithError("no chunk");
            return;
        }
        bytes += chunk->size();
    }
    state.counters["first_chunk_bytes"] =
        benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

} // namespace ondaro::bench
