/*
 * Gives tests a private place on disk and a way to put byte buffers there. A FixtureFiles owns a
 * TempDir, so the paths that write() returns stay good only while that object lives. Clean-up
 * happens in the destructor and reports no failure.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace ondaro::testing {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ondaro-test-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // string and afterwards is the path itself.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // A test may have taken the owner's rights from this directory, and without them
        // remove_all could not list or unlink its entries. Subdirectories are not changed.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Byte fixtures written as files of their own: "f0.mkv", "f1.mkv", … unless a name is given.
class FixtureFiles {
public:
    explicit FixtureFiles(std::string extension = ".mkv")
        : extension_(std::move(extension)) {}

    std::filesystem::path write(const std::vector<std::uint8_t>& bytes, const std::string& name = "") {
        // The counter moves only for unnamed files; a name used twice overwrites the first file.
        const auto path = dir_ / (name.empty() ? "f" + std::to_string(count_++) + extension_ : name);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

private:
    TempDir dir_;
    std::string extension_;
    int count_ = 0;
};

} // namespace ondaro::testing
