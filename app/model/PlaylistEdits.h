#pragma once

#include "core/database/LibraryStore.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The station editor's playlist edits as intents, applied to the rows as stored when the edit is
// written (`AppModel::changeStationItems`), never as a whole list taken from the screen: an edit
// made before the last one's reload, or after a failed load, changes only what it names.
namespace ondaro::PlaylistEdits {

// An entry as the screen saw it: its media item and which occurrence of that item it is. Row ids
// are renewed by every write, so an entry is found again by these instead.
struct EntryKey {
    std::int64_t mediaItemID = 0;
    std::size_t occurrence = 0;
    bool operator==(const EntryKey&) const = default;
};
// The keys of the entries at `positions` of a playlist with these media item ids, in order.
std::vector<EntryKey> keysAt(const std::vector<std::int64_t>& mediaItemIDs,
                             const std::vector<std::size_t>& positions);

// The stored items, then each given id that is not among them (in the order given).
LibraryStore::PlaylistChange append(std::vector<std::int64_t> mediaItemIDs);
// The stored items less the entries named; entries no longer stored are passed over.
LibraryStore::PlaylistChange remove(std::vector<EntryKey> entries);
// The named entries (in stored order) to the top or the bottom, the others keeping their order.
LibraryStore::PlaylistChange move(std::vector<EntryKey> entries, bool toTop);

} // namespace ondaro::PlaylistEdits
