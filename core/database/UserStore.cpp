/*
 * Manages user accounts, access codes, station access, watch history and known devices on top of
 * the database pool. Database work runs in read or write callbacks on dbQueue_, and changes of
 * several steps share one write callback. Usernames are lower-cased both when create() makes them
 * and when user() looks them up, so the case typed at sign-in does not matter. The noexcept
 * methods log a database error and carry on with an absent or missing result; the others let it
 * reach the caller.
 */
#include "core/database/UserStore.h"

#include "core/common/Log.h"
#include "core/common/SystemRandom.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <exception>
#include <memory>
#include <unordered_set>

namespace ondaro {

namespace {

// Holds 31 symbols, without i, l, o, 0 and 1, which are easily mistaken for one another.
constexpr std::string_view accessCodeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr std::string_view emptyUsernameBase = "user";

// Splits a text into user-perceived characters.
std::vector<icu::UnicodeString> graphemes(const icu::UnicodeString& text) {
    std::vector<icu::UnicodeString> result;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the text is split by code points instead, so a combining accent
    // becomes an element of its own. moveIndex32 still keeps surrogate pairs together.
    if (U_FAILURE(status)) {
        for (int32_t i = 0; i < text.length();) {
            const int32_t next = text.moveIndex32(i, 1);
            result.emplace_back(text, i, next - i);
            i = next;
        }
        return result;
    }
    it->setText(text);
    // Each step takes the text between two neighbouring boundaries; an empty text has no second
    // boundary and gives an empty list.
    for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
         start = end, end = it->next()) {
        result.emplace_back(text, start, end - start);
    }
    return result;
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace

// These texts are stored in appUser, so changing one makes existing rows with the old text read as
// adult.
std::string_view rawValue(UserRole role) {
    switch (role) {
    case UserRole::owner:
        return "owner";
    case UserRole::adult:
        return "adult";
    case UserRole::kid:
        return "kid";
    case UserRole::restricted:
        return "restricted";
    }
    return "adult";
}

std::string_view label(UserRole role) {
    switch (role) {
    case UserRole::owner:
        return "Owner";
    case UserRole::adult:
        return "Adult";
    case UserRole::kid:
        return "Kid";
    case UserRole::restricted:
        return "Restricted";
    }
    return "Adult";
}

std::optional<UserRole> userRoleFromRaw(std::string_view raw) {
    for (auto role : allUserRoles) {
        if (rawValue(role) == raw) {
            return role;
        }
    }
    return std::nullopt;
}

UserRole UserRecord::userRole() const {
    return userRoleFromRaw(role).value_or(UserRole::adult);
}

// For "anna  maria lee" the double space produces an empty word, which is dropped, and only the
// first two of the three words count, so the result is "AM".
std::string UserRecord::initials() const {
    std::vector<std::string_view> words;
    std::string_view rest = displayName;
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        const auto word = rest.substr(0, space);
        if (!word.empty()) {
            words.push_back(word);
        }
        // With no space left, `rest` is emptied to end the loop; substr(space + 1) would wrap
        // round to 0 and repeat the last word for ever.
        rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    }
    auto first = [](std::string_view text) {
        // Taking a whole user-perceived character keeps a letter together with its combining
        // marks, and an emoji built from several code points in one piece.
        const auto chars = graphemes(
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
        return chars.empty() ? icu::UnicodeString() : chars.front();
    };
    icu::UnicodeString result;
    if (words.empty()) {
        result = first(displayName);
    } else {
        for (std::size_t i = 0; i < words.size() && i < 2; ++i) {
            result += first(words[i]);
        }
    }
    // Upper-casing the finished text can lengthen it: "ß" becomes "SS".
    return utf8(result.toUpper(icu::Locale::getRoot()));
}

// Gives three groups of four symbols joined by dashes, 14 characters in all. The dashes belong to
// the stored code, and authenticate() compares them too.
std::string UserStore::makeAccessCode() {
    std::string code;
    for (int group = 0; group < 3; ++group) {
        if (group > 0) {
            code += '-';
        }
        for (int i = 0; i < 4; ++i) {
            code += accessCodeAlphabet[randomInRange(0, accessCodeAlphabet.size() - 1)];
        }
    }
    return code;
}

// Keeps letters and numbers of any script and turns each run of other characters into one dash.
// The dash is held back until the next kept character, so none leads or trails: " Anna & Bob! "
// becomes "anna-bob". A name without letters or numbers gives an empty text, which create()
// handles.
std::string UserStore::normalizeUsername(std::string_view displayName) {
    auto lower = icu::UnicodeString::fromUTF8(
        icu::StringPiece(displayName.data(), static_cast<int32_t>(displayName.size())));
    lower.toLower(icu::Locale::getRoot());
    std::string out;
    bool pendingDash = false;
    for (const auto& character : graphemes(lower)) {
        // The first code point decides for the whole character, so marks that follow a letter are
        // kept with it.
        const UChar32 c = character.char32At(0);
        const auto category = u_charType(c);
        const bool letter = U_GET_GC_MASK(c) & U_GC_L_MASK;
        const bool number =
            category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
        if (letter || number) {
            if (pendingDash && !out.empty()) {
                out += '-';
            }
            pendingDash = false;
            out += utf8(character);
        } else {
            pendingDash = true;
        }
    }
    return out;
}

std::vector<UserRecord> UserStore::users() {
    return dbQueue_->read([](Connection& db) { return fetchRecords<UserRecord>(db, "ORDER BY createdAt"); });
}

UserRecord UserStore::create(const std::string& displayName, UserRole role) {
    const std::string base = normalizeUsername(displayName);
    const auto taken = dbQueue_->read([](Connection& db) {
        const auto names = db.fetchColumn<std::string>("SELECT username FROM appUser");
        return std::unordered_set<std::string>(names.begin(), names.end());
    });
    std::string candidate = base;
    // Numbering starts at 2: with "anna" taken, "anna2" is tried, then "anna3". A name that
    // normalizes to nothing starts at "user2"; plain "user" is not tried.
    if (candidate.empty() || taken.contains(candidate)) {
        const std::string stem = base.empty() ? std::string(emptyUsernameBase) : base;
        for (std::int64_t i = 2;; ++i) {
            candidate = stem + std::to_string(i);
            if (!taken.contains(candidate)) {
                break;
            }
        }
    }
    // The values follow the member order of UserRecord. The id is left empty so that insertRecord
    // fills it in, and the returned record carries both the new id and the access code.
    UserRecord user{std::nullopt,     candidate,    displayName,  std::string(rawValue(role)),
                    makeAccessCode(), std::nullopt, currentDate()};
    dbQueue_->write([&](Connection& db) { insertRecord(db, user); });
    return user;
}

// Replaces every column but the id, the password included, and throws recordNotFound when the id
// is empty or has no row.
void UserStore::update(const UserRecord& user) {
    dbQueue_->write([&](Connection& db) { updateRecord(db, user); });
}

bool UserStore::deleteUser(std::int64_t id) {
    return dbQueue_->write([&](Connection& db) { return deleteRecord<UserRecord>(db, id); });
}

std::string UserStore::regeneratePassword(std::int64_t id) {
    const std::string code = makeAccessCode();
    dbQueue_->write([&](Connection& db) {
        if (auto user = fetchRecord<UserRecord>(db, id)) {
            user->password = code;
            updateRecord(db, *user);
        }
        // Forgets the user's devices in the same write as the new code, so a failure leaves both
        // as they were.
        db.execute("DELETE FROM userDevice WHERE userId = ?", id);
    });
    return code;
}

std::optional<UserRecord> UserStore::user(const std::string& username) noexcept {
    try {
        auto lower = icu::UnicodeString::fromUTF8(username);
        // toLower changes `lower` in place and returns it. The root locale makes the result
        // independent of the system language and matches normalizeUsername; under Turkish rules
        // "I" would become a dotless letter and miss the stored name.
        const std::string name = utf8(lower.toLower(icu::Locale::getRoot()));
        return dbQueue_->read([&](Connection& db) {
            auto found = fetchRecords<UserRecord>(db, "WHERE username = ? LIMIT 1", name);
            return found.empty() ? std::nullopt : std::optional<UserRecord>(std::move(found.front()));
        });
    } catch (const std::exception& e) {
        // Signing in fails closed: a user who cannot be read is no user.
        logger(logCategory::database)->warn("Could not look up user \"{}\": {}", username, e.what());
        return std::nullopt;
    }
}

// An unknown user, a failed lookup and a wrong password all give nullopt, so the caller cannot
// tell them apart.
std::optional<UserRecord> UserStore::authenticate(const std::string& username,
                                                  const std::string& password) noexcept {
    auto found = user(username);
    if (found && found->password == password) {
        return found;
    }
    return std::nullopt;
}

std::set<std::int64_t> UserStore::allowedStationIDs(std::int64_t userID) {
    const auto ids = dbQueue_->read([&](Connection& db) {
        return db.fetchColumn<std::int64_t>("SELECT stationId FROM userStationAccess WHERE userId = ?",
                                            userID);
    });
    return {ids.begin(), ids.end()};
}

void UserStore::setAllowedStations(std::int64_t userID,
                                   const std::optional<std::set<std::int64_t>>& stationIDs) {
    // The new list replaces the old one as a whole; with both steps in one write, a failed insert
    // leaves the earlier list in place.
    dbQueue_->write([&](Connection& db) {
        db.execute("DELETE FROM userStationAccess WHERE userId = ?", userID);
        if (stationIDs) {
            for (const auto id : *stationIDs) {
                db.execute("INSERT OR IGNORE INTO userStationAccess(userId, stationId) VALUES (?, ?)", userID,
                           id);
            }
        }
    });
}

// Newest first. SQLite reads a negative limit as no limit, and 0 gives no rows.
std::vector<UserWatchRecord> UserStore::recentlyWatched(std::int64_t userID, std::int64_t limit) {
    return dbQueue_->read([&](Connection& db) {
        return fetchRecords<UserWatchRecord>(db, "WHERE userId = ? ORDER BY watchedAt DESC LIMIT ?", userID,
                                             limit);
    });
}

void UserStore::recordWatch(std::int64_t userID, std::optional<std::int64_t> mediaItemID,
                            const std::string& guideNumber, const std::string& title,
                            double fraction) noexcept {
    try {
        dbQueue_->write([&](Connection& db) {
            // Removing the earlier row for the same user, guide number and title first means a
            // repeat viewing moves to the top instead of appearing twice. The media item plays no
            // part in the match.
            db.execute("DELETE FROM userWatch\nWHERE userId = ? AND guideNumber = ? AND title = ?", userID,
                       guideNumber, title);
            UserWatchRecord watch{std::nullopt, userID,   mediaItemID,  guideNumber,
                                  title,        fraction, currentDate()};
            insertRecord(db, watch);
        });
    } catch (const std::exception& e) {
        // The history is a convenience; the tune it records goes on without it.
        logger(logCategory::database)->warn("Could not record what user {} watched: {}", userID, e.what());
    }
}

std::vector<UserDeviceRecord> UserStore::devices(std::int64_t userID) {
    return dbQueue_->read([&](Connection& db) {
        return fetchRecords<UserDeviceRecord>(db, "WHERE userId = ? ORDER BY lastSeenAt DESC", userID);
    });
}

void UserStore::noteDevice(std::int64_t userID, const std::string& address) noexcept {
    try {
        dbQueue_->write([&](Connection& db) {
            // The conflict clause needs a unique index on userId and address. A known address only
            // gets a new time and keeps its id and label; `excluded` is the row the INSERT tried
            // to add.
            db.execute("INSERT INTO userDevice(userId, address, lastSeenAt) VALUES (?, ?, ?)\n"
                       "ON CONFLICT(userId, address) DO UPDATE SET lastSeenAt = excluded.lastSeenAt",
                       userID, address, currentDate());
        });
    } catch (const std::exception& e) {
        // Only the device list misses this visit; the request itself is served.
        logger(logCategory::database)
            ->warn("Could not note device {} of user {}: {}", address, userID, e.what());
    }
}

} // namespace ondaro
