#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ondaro::testing {

// A media clip made by ffmpeg once per build tree and shared by every test process that asks for
// the same clip: ctest runs each test in a process of its own, and encoding the same clips again
// for every one of them would cost most of the run. A clip is named after what it is and a hash of
// the arguments that make it, so a changed recipe makes a new file. It is written under a temporary
// name and linked into place, so a process never sees half a clip, nor a clip that changes under it.
//
// `arguments` are ffmpeg's inputs and options in shell syntax; the output file is added at the end.
// Returns the clip's path; the file is missing when ffmpeg failed, and `error` then holds its output.
inline std::filesystem::path sharedClip(const std::string& name, const std::string& arguments,
                                        std::string* error = nullptr) {
    std::uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (const unsigned char c : arguments) {
        hash = (hash ^ c) * 1099511628211ull;
    }
    char key[17];
    std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
    const std::filesystem::path dir = ONDARO_TEST_CLIP_DIR;
    const std::filesystem::path stem = std::filesystem::path(name).stem();
    const std::filesystem::path path =
        dir / (stem.string() + "-" + key + std::filesystem::path(name).extension().string());
    if (std::filesystem::exists(path)) {
        return path;
    }
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const std::filesystem::path partial =
        dir / (".partial-" + std::to_string(getpid()) + "-" + path.filename().string());
    const std::string command =
        "ffmpeg -nostdin -v error -y " + arguments + " '" + partial.string() + "' 2>&1";
    std::string output;
    int status = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            output += buffer;
        }
        status = pclose(pipe);
    }
    if (status == 0 && std::filesystem::exists(partial)) {
        // link() never replaces: when two processes make the same clip, the first one stays, so a
        // test that opens the clip twice reads the same bytes both times (x265 does not encode
        // the same bytes on every run).
        ::link(partial.c_str(), path.c_str());
        std::filesystem::remove(partial, ignored);
    } else {
        std::filesystem::remove(partial, ignored);
        if (error) {
            *error = "ffmpeg " + arguments + "\n" + output;
        }
    }
    return path;
}

// The same for an argument list, each argument quoted for the shell.
inline std::filesystem::path sharedClip(const std::string& name, const std::vector<std::string>& arguments,
                                        std::string* error = nullptr) {
    std::string line;
    for (const auto& argument : arguments) {
        line += line.empty() ? "'" : " '";
        for (const char c : argument) {
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        line += "'";
    }
    return sharedClip(name, line, error);
}

} // namespace ondaro::testing
