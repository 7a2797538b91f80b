/*
 * Checks how application settings travel between a typed struct and a table of key and text rows.
 * The fixture writes or reads raw rows behind the store's back, so a test can compare what load
 * returns with what the table really holds. Load is not read-only: it stores a new device id when
 * the table lacks a usable one, and several tests depend on that write. Save is checked for
 * completeness, for leaving foreign keys alone and for rolling back as a whole. The last tests
 * call the text conversions directly, without a database.
 */
#include "core/database/SettingsStore.h"

#include "core/common/HDHRDeviceID.h"
#include "core/database/DatabaseManager.h"
#include "core/database/LibraryRecords.h"

#include <gtest/gtest.h>

using namespace ondaro;

namespace {

// GoogleTest builds a new fixture for each test, so rows written by one test cannot reach another.
class SettingsStoreTest : public ::testing::Test {
protected:
    // Must stay above the store: members are initialised in declaration order, and the store's
    // initialiser already calls dbQueue() on this manager.
    DatabaseManager manager = DatabaseManager::inMemory();
    SettingsStore store{manager.dbQueue()};

    // Writes a row without going through SettingsStore, which lets a test plant keys the store
    // does not know.
    void put(const std::string& key, const std::string& value) {
        manager.dbQueue()->write([&](Connection& db) {
            SettingRecord row{key, value};
            saveRecord(db, row);
        });
    }
    // Returns raw texts by key, so assertions see the stored form before any parsing or defaulting
    // by load.
    std::map<std::string, std::string> table() {
        std::map<std::string, std::string> rows;
        for (auto& r :
             manager.dbQueue()->read([](Connection& db) { return fetchRecords<SettingRecord>(db); })) {
            rows[r.key] = r.value;
        }
        return rows;
    }
};

// One row of the parsing table: a text planted under a key, a predicate the loaded settings must
// meet, and a phrase printed when they do not.
struct ParseCase {
    std::string key;
    std::string stored;
    std::function<bool(const AppSettings&)> holds;
    std::string expectation;
};

} // namespace

TEST_F(SettingsStoreTest, EmptyTableLoadsDefaultsAndStoresANewDeviceID) {
    const auto loaded = store.load();
    AppSettings expected;
    // A new id cannot be predicted, so it is copied over; the comparison then requires the
    // remaining fields to equal their defaults.
    expected.deviceID = loaded.deviceID;
    EXPECT_EQ(loaded, expected);
    EXPECT_TRUE(HDHRDeviceID::isValid(loaded.deviceID));

    const auto rows = table();
    // Exactly one row shows that load saves the new id but does not write the defaults of other
    // settings. The assertion is fatal because at() below would throw on a missing key.
    ASSERT_EQ(rows.size(), 1u);
    const auto& text = rows.at("deviceID");
    EXPECT_EQ(text, HDHRDeviceID::hexString(loaded.deviceID));
    EXPECT_TRUE(text.starts_with("10") || text.starts_with("11") || text.starts_with("12") ||
                text.starts_with("13"));
    // A second load keeps the id it stored.
    EXPECT_EQ(store.load().deviceID, loaded.deviceID);
}

// Bad numbers are treated in two ways. The boost is clamped to the nearest bound, so 15 gives 12
// and -4 gives 0, while a port of 70000 or a tuner count of 0 is discarded and the default stays.
// Switches are true for exactly "1", and mode names must match case and all.
TEST_F(SettingsStoreTest, StoredTextsParseByTheirRules) {
    const std::vector<ParseCase> cases{
        {"xmltvWindowHours", "48", [](auto& s) { return s.xmltvWindowHours == 336; }, "48 reads as 336"},
        {"xmltvWindowHours", "72", [](auto& s) { return s.xmltvWindowHours == 72; }, "72"},
        {"xmltvWindowHours", "0", [](auto& s) { return s.xmltvWindowHours == 336; },
         "below 1 hour keeps default"},
        {"xmltvWindowHours", "-5", [](auto& s) { return s.xmltvWindowHours == 336; },
         "negative keeps default"},
        {"audioBoostDB", "15", [](auto& s) { return s.audioBoostDB == 12; }, "clamped to 12"},
        {"audioBoostDB", "-4", [](auto& s) { return s.audioBoostDB == 0; }, "clamped to 0"},
        {"audioBoostDB", "4.5", [](auto& s) { return s.audioBoostDB == 0; }, "not an integer"},
        {"audioBoostDB", "7", [](auto& s) { return s.audioBoostDB == 7; }, "7"},
        {"lineupVirtualBase", "0", [](auto& s) { return s.lineupVirtualBase == 100; }, "0 keeps 100"},
        {"lineupVirtualBase", "-1", [](auto& s) { return s.lineupVirtualBase == 100; }, "-1 keeps 100"},
        {"lineupVirtualBase", "500", [](auto& s) { return s.lineupVirtualBase == 500; }, "500"},
        {"lineupExternalBase", "0", [](auto& s) { return s.lineupExternalBase == 1000; }, "0 keeps 1000"},
        {"tunerCount", "0", [](auto& s) { return s.tunerCount == 4; }, "no tuner keeps default"},
        {"tunerCount", "-3", [](auto& s) { return s.tunerCount == 4; }, "negative keeps default"},
        {"tunerCount", "2", [](auto& s) { return s.tunerCount == 2; }, "2"},
        {"tunerCount", "99999999999999999999", [](auto& s) { return s.tunerCount == 4; }, "overflow"},
        {"httpPort", "70000", [](auto& s) { return s.httpPort == 5004; }, "above 65535"},
        {"httpPort", "0", [](auto& s) { return s.httpPort == 5004; }, "port 0"},
        {"httpPort", " 5004", [](auto& s) { return s.httpPort == 5004; }, "leading space"},
        {"httpPort", "", [](auto& s) { return s.httpPort == 5004; }, "empty"},
        {"httpPort", "8080", [](auto& s) { return s.httpPort == 8080; }, "8080"},
        {"httpPort", "+8080", [](auto& s) { return s.httpPort == 8080; }, "leading plus"},
        {"httpPort", "80 80", [](auto& s) { return s.httpPort == 5004; }, "inner space"},
        {"udpDiscoveryEnabled", "true", [](auto& s) { return !s.udpDiscoveryEnabled; }, "only 1 is true"},
        {"udpDiscoveryEnabled", "01", [](auto& s) { return !s.udpDiscoveryEnabled; }, "01 is false"},
        {"strictXMLTV", "1", [](auto& s) { return s.strictXMLTV; }, "1 is true"},
        {"launchAtLogin", "", [](auto& s) { return !s.launchAtLogin; }, "empty is false"},
        {"appearanceMode", "Dark", [](auto& s) { return s.appearanceMode == AppearanceMode::system; },
         "case"},
        {"appearanceMode", "dark", [](auto& s) { return s.appearanceMode == AppearanceMode::dark; }, "dark"},
        {"appShapeMode", "menuBarOnly", [](auto& s) { return s.appShapeMode == AppShapeMode::menuBarOnly; },
         "raw"},
        {"appShapeMode", "tray", [](auto& s) { return s.appShapeMode == AppShapeMode::windowAndMenuBar; },
         "unknown"},
        {"baseURLOverride", "", [](auto& s) { return !s.baseURLOverride; }, "empty is absent"},
        {"baseURLOverride", "http://tv.lan:5004",
         [](auto& s) { return s.baseURLOverride == "http://tv.lan:5004"; }, "kept"},
        {"externalDomain", "", [](auto& s) { return !s.externalDomain; }, "empty is absent"},
        {"ffmpegBookmark", "", [](auto& s) { return s.ffmpegBookmark == Bytes{}; },
         "empty is present and empty"},
        {"ffmpegBookmark", "L3Vzci9iaW4vZmZtcGVn",
         [](auto& s) {
             // Twenty characters without padding decode to fifteen bytes, three for each group of
             // four. The malformed texts below leave the bookmark absent, unlike "", which gives a
             // present, empty one.
             return s.ffmpegBookmark ==
                    Bytes{'/', 'u', 's', 'r', '/', 'b', 'i', 'n', '/', 'f', 'f', 'm', 'p', 'e', 'g'};
         },
         "decoded"},
        {"ffmpegBookmark", "L3Vz*i9i", [](auto& s) { return !s.ffmpegBookmark; }, "outside the alphabet"},
        {"ffmpegBookmark", "L3V", [](auto& s) { return !s.ffmpegBookmark; }, "truncated"},
        {"ffmpegBookmark", "L3Vz\nci9i", [](auto& s) { return !s.ffmpegBookmark; }, "line break"},
    };
    for (const auto& c : cases) {
        // A new database for each case keeps an earlier case's row, or the device id that load
        // stored, from influencing the next one.
        DatabaseManager fresh = DatabaseManager::inMemory();
        fresh.dbQueue()->write([&](Connection& db) {
            SettingRecord row{c.key, c.stored};
            insertRecord(db, row);
        });
        const auto loaded = SettingsStore(fresh.dbQueue()).load();
        EXPECT_TRUE(c.holds(loaded)) << c.key << " = \"" << c.stored << "\": " << c.expectation;
    }
}

// A stored id is kept if it parses as hexadecimal and passes validation; otherwise load replaces
// it and writes the replacement back. A leading plus is accepted, but a 0x prefix is not.
TEST_F(SettingsStoreTest, DeviceIDRule) {
    struct Case {
        std::string stored;
        std::optional<std::uint32_t> kept; // none: replaced by a new id
    };
    const std::vector<Case> cases{
        {"12345674", 0x12345674},     {"12345674", 0x12345674},
        {"1234567a", std::nullopt},                                // wrong check digit
        {"0x12345674", std::nullopt}, {"112345674", std::nullopt}, // nine significant digits
        {"00000000", std::nullopt},                                // passes the check but is no device
        {"FFFFFFFF", std::nullopt},                                // the discovery wildcard
        {"", std::nullopt},           {"+12345674", 0x12345674},
    };
    // A lower-case id with a valid check digit: 0x1ABCDEF0 | checksum.
    const std::uint32_t lowerID = 0x1ABCDEF0u | HDHRDeviceID::checksum(0x1ABCDEF0u);
    std::vector<Case> all = cases;
    std::string lowerText = HDHRDeviceID::hexString(lowerID);
    std::transform(lowerText.begin(), lowerText.end(), lowerText.begin(), ::tolower);
    all.push_back({lowerText, lowerID});

    for (const auto& c : all) {
        DatabaseManager fresh = DatabaseManager::inMemory();
        fresh.dbQueue()->write([&](Connection& db) {
            SettingRecord row{"deviceID", c.stored};
            insertRecord(db, row);
        });
        SettingsStore s(fresh.dbQueue());
        const auto loaded = s.load();
        // Read after load on purpose, because load itself may have rewritten this row.
        const auto stored = fresh.dbQueue()->read(
            [](Connection& db) { return fetchRecord<SettingRecord>(db, std::string("deviceID")); });
        if (c.kept) {
            EXPECT_EQ(loaded.deviceID, *c.kept) << c.stored;
            // Comparing with the original text rather than hexString catches a silent
            // normalisation: "+12345674" must still have its plus sign.
            EXPECT_EQ(stored->value, c.stored) << "a kept id is not rewritten at load";
        } else {
            EXPECT_TRUE(HDHRDeviceID::isValid(loaded.deviceID)) << c.stored;
            EXPECT_EQ(stored->value, HDHRDeviceID::hexString(loaded.deviceID)) << c.stored;
        }
    }
    // The next save writes a lower-case id in upper case.
    DatabaseManager fresh = DatabaseManager::inMemory();
    fresh.dbQueue()->write([&](Connection& db) {
        SettingRecord row{"deviceID", lowerText};
        insertRecord(db, row);
    });
    SettingsStore s(fresh.dbQueue());
    // Load accepts the lower-case text without touching the row, so the change to upper case has
    // to come from save.
    s.save(s.load());
    EXPECT_EQ(
        fresh.dbQueue()
            ->read([](Connection& db) { return fetchRecord<SettingRecord>(db, std::string("deviceID")); })
            ->value,
        HDHRDeviceID::hexString(lowerID));
}

TEST_F(SettingsStoreTest, SaveWritesEveryKeyAndLoadReadsItBack) {
    // Starting from load supplies a device id that a later load accepts; a rejected id would be
    // replaced and break the whole-struct comparison below.
    AppSettings s = store.load();
    s.httpPort = 8080;
    s.tunerCount = 2;
    s.udpDiscoveryEnabled = false;
    s.watchFoldersEnabled = false;
    s.xmltvWindowHours = 72;
    s.baseURLOverride = "http://tv.lan:8080";
    s.ffmpegBookmark = Bytes{0, 1, 2, 250, 251};
    s.appShapeMode = AppShapeMode::windowOnly;
    s.launchAtLogin = true;
    s.audioBoostDB = 6;
    s.appearanceMode = AppearanceMode::light;
    s.externalDomain = "tv.example.org";
    s.lineupVirtualBase = 200;
    s.lineupExternalBase = 2000;
    s.mergeDuplicateStations = false;
    s.strictXMLTV = true;
    // Planted before the save, so a save that cleared the table first would lose it.
    put("someoneElsesKey", "kept");
    store.save(s);

    const auto rows = table();
    // Seventeen settings, namely the sixteen assigned above and the device id, plus the one
    // foreign row.
    EXPECT_EQ(rows.size(), 18u);
    EXPECT_EQ(rows.at("someoneElsesKey"), "kept");
    EXPECT_EQ(rows.at("udpDiscoveryEnabled"), "0");
    // Five bytes make one full group and a remainder of two: 0, 1, 2 become "AAEC", and 250, 251
    // become "+vs=" with one padding character.
    EXPECT_EQ(rows.at("ffmpegBookmark"), "AAEC+vs=");
    EXPECT_EQ(rows.at("appShapeMode"), "windowOnly");
    EXPECT_EQ(store.load(), s);

    // Absent optionals are written as "" and read back as absent.
    s.baseURLOverride.reset();
    s.ffmpegBookmark.reset();
    store.save(s);
    EXPECT_EQ(table().at("baseURLOverride"), "");
    EXPECT_EQ(table().at("ffmpegBookmark"), "");
    // Comparing whole structs would fail here: the saved bookmark was absent, but the reloaded one
    // holds an empty byte list.
    const auto reloaded = store.load();
    EXPECT_FALSE(reloaded.baseURLOverride);
    EXPECT_EQ(reloaded.ffmpegBookmark, Bytes{}); // "" reads as a present, empty bookmark
}

TEST_F(SettingsStoreTest, SaveIsAllOrNothing) {
    const AppSettings before = store.load();
    // Gives each setting a row first. Load alone stores just the device id, and without this save
    // strictXMLTV would be inserted, which an UPDATE trigger does not see.
    store.save(before);
    // A trigger makes the write of one key fail half-way through the save.
    manager.dbQueue()->write([](Connection& db) {
        // RAISE(ABORT) undoes only the failing statement, so restoring keys written earlier in the
        // same save depends on the surrounding transaction.
        db.execute("CREATE TRIGGER failLate BEFORE UPDATE ON setting WHEN NEW.key = 'strictXMLTV' "
                   "BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
    });
    AppSettings changed = before;
    changed.httpPort = 9000;
    changed.strictXMLTV = true;
    EXPECT_THROW(store.save(changed), DatabaseError);
    // Had a write of httpPort outlived the failure, this would read 9000.
    EXPECT_EQ(table().at("httpPort"), "5004") << "keys before the failure stay unchanged";
}

TEST(SettingText, Base64RoundTripsEveryLength) {
    // Lengths 0 to 9 cover the three possible remainders modulo 3, and so no padding, one padding
    // character and two.
    for (std::size_t n = 0; n < 10; ++n) {
        Bytes bytes;
        for (std::size_t i = 0; i < n; ++i) {
            // The cast wraps modulo 256, giving 200, 237, 18 and so on, which brings high and low
            // byte values into the test.
            bytes.push_back(static_cast<std::uint8_t>(i * 37 + 200));
        }
        EXPECT_EQ(settingText::base64Decode(settingText::base64Encode(bytes)), bytes) << n;
    }
    EXPECT_EQ(settingText::base64Encode(Bytes{'M', 'a'}), "TWE=");
    // Padding may only end the text: here a letter follows it, and below a complete second group
    // does.
    EXPECT_FALSE(settingText::base64Decode("TW=E"));
    EXPECT_FALSE(settingText::base64Decode("TWE=TWE="));
}

TEST(SettingText, DecimalBounds) {
    EXPECT_EQ(settingText::decimal("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(settingText::decimal("9223372036854775807"), INT64_MAX);
    // One above INT64_MAX must be refused rather than wrapped or clamped.
    EXPECT_FALSE(settingText::decimal("9223372036854775808"));
    EXPECT_FALSE(settingText::decimal("+"));
    EXPECT_FALSE(settingText::decimal("1e3"));
    // Leading zeros do not switch to octal or make the text invalid.
    EXPECT_EQ(settingText::decimal("007"), 7);
}
