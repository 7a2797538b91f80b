/*
 * Describes user accounts, their watch history and their devices as plain structs and maps each
 * onto its table for the templates of Record.h. History and device rows carry a userId, which
 * UserStore filters on. A role stays text inside the record and becomes a UserRole only through
 * userRole().
 */
#pragma once

#include "core/database/Record.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace ondaro {

enum class UserRole { owner, adult, kid, restricted };
// userRoleFromRaw searches this array, so an enumerator missing here could be stored but would
// read back as adult.
inline constexpr std::array<UserRole, 4> allUserRoles{UserRole::owner, UserRole::adult, UserRole::kid,
                                                      UserRole::restricted};
std::string_view rawValue(UserRole role);
std::string_view label(UserRole role);
std::optional<UserRole> userRoleFromRaw(std::string_view raw);

// updateRecord writes every column except the id, so a partly filled record overwrites the rest of
// its row. Load the record first and change it, as UserStore::regeneratePassword does.
struct UserRecord {
    std::optional<std::int64_t> id;
    std::string username;
    std::string displayName;
    // Kept as text, so a role this code does not know survives a load and an update unchanged.
    std::string role = "adult";
    std::string password;
    std::optional<std::string> maxRating;
    Date createdAt{};

    // The stored role, or `adult` for a text that names no role.
    UserRole userRole() const;
    // First characters of the first two space-separated words, upper-cased.
    std::string initials() const;

    bool operator==(const UserRecord&) const = default;
};

struct UserWatchRecord {
    std::optional<std::int64_t> id;
    std::int64_t userId = 0;
    std::optional<std::int64_t> mediaItemId;
    std::string guideNumber;
    std::string title;
    double fraction = 0;
    Date watchedAt{};

    bool operator==(const UserWatchRecord&) const = default;
};

struct UserDeviceRecord {
    std::optional<std::int64_t> id;
    std::int64_t userId = 0;
    std::string address;
    // UserStore::noteDevice does not write this column, so a label that is already set outlives
    // later visits.
    std::optional<std::string> label;
    Date lastSeenAt{};

    bool operator==(const UserDeviceRecord&) const = default;
};

template <>
struct RecordTraits<UserRecord> {
    using R = UserRecord;
    static constexpr const char* table = "appUser";
    // Members can be renamed freely, but the quoted names must match the columns of the table,
    // because decoding looks them up by name.
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("username", &R::username), field("displayName", &R::displayName),
        field("role", &R::role), field("password", &R::password), field("maxRating", &R::maxRating),
        field("createdAt", &R::createdAt));
};

template <>
struct RecordTraits<UserWatchRecord> {
    using R = UserWatchRecord;
    static constexpr const char* table = "userWatch";
    static constexpr auto fields = std::make_tuple(
        field("id", &R::id), field("userId", &R::userId), field("mediaItemId", &R::mediaItemId),
        field("guideNumber", &R::guideNumber), field("title", &R::title), field("fraction", &R::fraction),
        field("watchedAt", &R::watchedAt));
};

template <>
struct RecordTraits<UserDeviceRecord> {
    using R = UserDeviceRecord;
    static constexpr const char* table = "userDevice";
    static constexpr auto fields =
        std::make_tuple(field("id", &R::id), field("userId", &R::userId), field("address", &R::address),
                        field("label", &R::label), field("lastSeenAt", &R::lastSeenAt));
};

} // namespace ondaro
