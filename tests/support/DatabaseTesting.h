#pragma once

#include "core/database/DatabaseError.h"
#include "core/database/DatabasePool.h"
#include "core/database/LibraryRecords.h"
#include "core/database/Record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

namespace ondaro::testing {

// The DatabaseError that `f` throws; a test failure when it throws none.
template <typename F>
DatabaseError catchDatabaseError(F&& f) {
    try {
        f();
    } catch (const DatabaseError& e) {
        return e;
    }
    ADD_FAILURE() << "no DatabaseError was thrown";
    return DatabaseError(DatabaseError::Kind::misuse, "none");
}

// A folder of `count` items, enough for the file to span many pages.
inline void addLibraryItems(DatabasePool& pool, int count) {
    pool.write([count](Connection& db) {
        MediaFolderRecord folder{std::nullopt, Bytes{'/', 'l'}, "/library", std::nullopt, false};
        insertRecord(db, folder);
        for (int i = 0; i < count; ++i) {
            MediaItemRecord item;
            item.folderId = *folder.id;
            item.relativePath = "Show " + std::to_string(i / 20) + "/Episode " + std::to_string(i) + ".mkv";
            item.fileSize = 1'000'000 + i;
            item.modifiedAt = dateFromUnixSeconds(1'700'000'000 + i);
            item.title = "Episode " + std::to_string(i);
            item.showTitle = "Show " + std::to_string(i / 20);
            insertRecord(db, item);
        }
    });
}

// Overwrites `count` pages of 4 KiB from page `first` (0 is the file's first) with a seeded
// generator's bytes, as a failing disk or a stray write would.
inline void damagePages(const std::filesystem::path& file, int first, int count, unsigned seed = 37) {
    constexpr std::streamoff pageSize = 4096;
    std::mt19937 random(seed);
    std::string garbage(static_cast<std::size_t>(count * pageSize), '\0');
    for (char& c : garbage) {
        c = static_cast<char>(random());
    }
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(first * pageSize);
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    if (!out.good()) {
        throw std::runtime_error("could not damage " + file.string());
    }
}

// The bytes of a database file and of each file beside it named after it (its log, index and
// journal), by name; of a link, where it points.
inline std::map<std::string, std::string> databaseFiles(const std::filesystem::path& database) {
    std::map<std::string, std::string> files;
    const auto name = database.filename().string();
    for (const auto& entry : std::filesystem::directory_iterator(database.parent_path())) {
        const auto found = entry.path().filename().string();
        if (found.starts_with(name)) {
            if (entry.is_symlink()) {
                files[found] = "link to " + std::filesystem::read_symlink(entry.path()).string();
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            files[found] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        }
    }
    return files;
}

} // namespace ondaro::testing
