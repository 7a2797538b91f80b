#pragma once

#include "core/database/DatabasePool.h"
#include "core/database/UserRecords.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// Viewer profiles: users, the stations they may watch, their watch history and devices.
// Operations run synchronously; database errors reach the caller unless a comment says otherwise.
class UserStore final {
public:
    explicit UserStore(std::shared_ptr<DatabasePool> dbQueue)
        : dbQueue_(std::move(dbQueue)) {}

    std::vector<UserRecord> users();
    // A unique username made from the display name, a fresh access code.
    UserRecord create(const std::string& displayName, UserRole role);
    void update(const UserRecord& user);
    bool deleteUser(std::int64_t id);
    // A new access code; the user's devices are forgotten.
    std::string regeneratePassword(std::int64_t id);
    // Any database error gives none (and is logged).
    std::optional<UserRecord> authenticate(const std::string& username, const std::string& password) noexcept;
    std::optional<UserRecord> user(const std::string& username) noexcept;

    std::set<std::int64_t> allowedStationIDs(std::int64_t userID);
    void setAllowedStations(std::int64_t userID, const std::optional<std::set<std::int64_t>>& stationIDs);

    std::vector<UserWatchRecord> recentlyWatched(std::int64_t userID, std::int64_t limit);
    // Keeps one entry per guide number and title, the latest; errors are logged and dropped.
    void recordWatch(std::int64_t userID, std::optional<std::int64_t> mediaItemID,
                     const std::string& guideNumber, const std::string& title, double fraction) noexcept;

    std::vector<UserDeviceRecord> devices(std::int64_t userID);
    // Errors are logged and dropped.
    void noteDevice(std::int64_t userID, const std::string& address) noexcept;

    // Three groups of four characters from an alphabet without look-alikes, joined by "-".
    static std::string makeAccessCode();
    // Lower-cased; every run of characters that are neither letters nor numbers becomes one "-",
    // with none at the ends.
    static std::string normalizeUsername(std::string_view displayName);

private:
    std::shared_ptr<DatabasePool> dbQueue_;
};

} // namespace ondaro
