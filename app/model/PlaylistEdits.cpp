/*
 * Turns playlist edits into functions that take the stored rows and return the new list of media
 * item ids. The builders only capture their arguments; the work happens when the returned function
 * is called with the rows. Removing and moving find their entries by item id and occurrence, so
 * the count made for a key and the count made over the rows must both run from the top, starting
 * at zero.
 */
#include "app/model/PlaylistEdits.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace ondaro::PlaylistEdits {

namespace {

// Whether each stored row is one of the named entries.
std::vector<bool> named(const std::vector<StationItemRecord>& rows, const std::vector<EntryKey>& entries) {
    std::set<std::pair<std::int64_t, std::size_t>> wanted;
    for (const auto& key : entries) {
        wanted.emplace(key.mediaItemID, key.occurrence);
    }
    std::map<std::int64_t, std::size_t> seen;
    std::vector<bool> marks;
    marks.reserve(rows.size());
    for (const auto& row : rows) {
        // The count is read before it is raised, so the first row of an item is occurrence 0. Rows
        // 7, 9, 7 with the key {7, 1} give false, false, true.
        marks.push_back(wanted.contains({row.mediaItemId, seen[row.mediaItemId]++}));
    }
    return marks;
}

} // namespace

std::vector<EntryKey> keysAt(const std::vector<std::int64_t>& mediaItemIDs,
                             const std::vector<std::size_t>& positions) {
    std::vector<std::size_t> occurrence(mediaItemIDs.size());
    std::map<std::int64_t, std::size_t> seen;
    for (std::size_t i = 0; i < mediaItemIDs.size(); ++i) {
        occurrence[i] = seen[mediaItemIDs[i]]++;
    }
    std::vector<EntryKey> keys;
    for (const std::size_t p : positions) {
        // A position past the end yields no key, so the result can be shorter than `positions`.
        if (p < mediaItemIDs.size()) {
            keys.push_back({mediaItemIDs[p], occurrence[p]});
        }
    }
    return keys;
}

LibraryStore::PlaylistChange append(std::vector<std::int64_t> mediaItemIDs) {
    return [ids = std::move(mediaItemIDs)](const std::vector<StationItemRecord>& rows) {
        std::vector<std::int64_t> result;
        std::set<std::int64_t> present;
        for (const auto& row : rows) {
            result.push_back(row.mediaItemId);
            present.insert(row.mediaItemId);
        }
        for (const std::int64_t id : ids) {
            // Only stored rows count as present: an id given twice and not stored is added twice.
            if (!present.contains(id)) {
                result.push_back(id);
            }
        }
        return result;
    };
}

LibraryStore::PlaylistChange remove(std::vector<EntryKey> entries) {
    return [entries = std::move(entries)](const std::vector<StationItemRecord>& rows) {
        const auto marks = named(rows, entries);
        std::vector<std::int64_t> result;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!marks[i]) {
                result.push_back(rows[i].mediaItemId);
            }
        }
        return result;
    };
}

LibraryStore::PlaylistChange move(std::vector<EntryKey> entries, bool toTop) {
    return [entries = std::move(entries), toTop](const std::vector<StationItemRecord>& rows) {
        const auto marks = named(rows, entries);
        std::vector<std::int64_t> moving;
        std::vector<std::int64_t> rest;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            (marks[i] ? moving : rest).push_back(rows[i].mediaItemId);
        }
        // With rows 1, 2, 3, 4 and the entries of 2 and 4 named, the top gives 2, 4, 1, 3 and the
        // bottom 1, 3, 2, 4.
        auto& first = toTop ? moving : rest;
        auto& second = toTop ? rest : moving;
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
}

} // namespace ondaro::PlaylistEdits
