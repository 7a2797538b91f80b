/*
 * Turns AppSettings into key/value text rows and back. save() renders the settings through rows()
 * and writes each pair inside one write block; load() reads the whole table into a map and parses
 * it key by key over a default-constructed AppSettings, so a missing key leaves its default in
 * place. The number and base64 parsers report bad text as nullopt rather than by throwing. load()
 * may also write: when no valid device id is stored it makes one and stores it before returning,
 * so that later loads give the same id.
 */
#include "core/database/SettingsStore.h"

#include "core/common/HDHRDeviceID.h"
#include "core/database/LibraryRecords.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

namespace ondaro {

// These texts are what the database holds, so changing one makes rows already written read as the
// default mode.
std::string_view rawValue(AppearanceMode mode) {
    switch (mode) {
    case AppearanceMode::system:
        return "system";
    case AppearanceMode::light:
        return "light";
    case AppearanceMode::dark:
        return "dark";
    }
    return "system";
}

std::string_view label(AppearanceMode mode) {
    switch (mode) {
    case AppearanceMode::system:
        return "System";
    case AppearanceMode::light:
        return "Light";
    case AppearanceMode::dark:
        return "Dark";
    }
    return "System";
}

AppearanceMode next(AppearanceMode mode) {
    switch (mode) {
    case AppearanceMode::system:
        return AppearanceMode::light;
    case AppearanceMode::light:
        return AppearanceMode::dark;
    case AppearanceMode::dark:
        return AppearanceMode::system;
    }
    return AppearanceMode::system;
}

// Searches through rawValue, so each text is spelled in one place only. A mode left out of
// allAppearanceModes could be saved but would not be recognised on load.
std::optional<AppearanceMode> appearanceModeFromRaw(std::string_view raw) {
    for (auto mode : allAppearanceModes) {
        if (rawValue(mode) == raw) {
            return mode;
        }
    }
    return std::nullopt;
}

std::string_view rawValue(AppShapeMode mode) {
    switch (mode) {
    case AppShapeMode::windowAndMenuBar:
        return "windowAndMenuBar";
    case AppShapeMode::windowOnly:
        return "windowOnly";
    case AppShapeMode::menuBarOnly:
        return "menuBarOnly";
    }
    return "windowAndMenuBar";
}

std::optional<AppShapeMode> appShapeModeFromRaw(std::string_view raw) {
    for (auto mode : allAppShapeModes) {
        if (rawValue(mode) == raw) {
            return mode;
        }
    }
    return std::nullopt;
}

namespace settingText {

namespace {

// The position of a symbol is its 6-bit value: the encoder indexes this text and the decoder uses
// the result of find(), so the order must not change.
constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Optional sign, then one or more digits of the radix; the magnitude must fit 64 bits.
std::optional<std::pair<bool, std::uint64_t>> signedMagnitude(std::string_view text, unsigned radix) {
    bool negative = false;
    // Only one sign is removed. A second sign, or a space anywhere, fails the digit test below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a lone "+" or "-" as well as an empty text.
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (radix == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (radix == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        // The limit is tested before multiplying, because unsigned overflow would wrap silently.
        // In radix 10 a value of 1844674407370955161 may still take the digit 5, giving the 64-bit
        // maximum, but with the digit 6 the limit drops to 1844674407370955160 and the text is
        // refused.
        if (digit >= radix || value > (std::numeric_limits<std::uint64_t>::max() - digit) / radix) {
            return std::nullopt;
        }
        value = value * radix + digit;
    }
    return std::pair{negative, value};
}

} // namespace

std::optional<std::int64_t> decimal(std::string_view text) {
    const auto parsed = signedMagnitude(text, 10);
    if (!parsed) {
        return std::nullopt;
    }
    const auto [negative, magnitude] = *parsed;
    constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        return magnitude <= maxPositive ? std::optional<std::int64_t>(static_cast<std::int64_t>(magnitude))
                                        : std::nullopt;
    }
    // The negative range reaches one further than the positive: "-9223372036854775808" has the
    // magnitude maxPositive + 1 and is accepted, while the same digits without the sign give
    // nullopt.
    if (magnitude > maxPositive + 1) {
        return std::nullopt;
    }
    // That one magnitude does not fit a positive int64_t, so the minimum is returned directly
    // instead of by cast and negation.
    return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
}

// There is no rejected case: "true", "01" and an empty text all read as false, so a stored flag
// replaces the default whatever it says.
bool flag(std::string_view text) {
    return text == "1";
}

// Upper and lower case digits are accepted, but a "0x" prefix is not, since 'x' is no digit.
std::optional<std::uint64_t> hexadecimal(std::string_view text) {
    const auto parsed = signedMagnitude(text, 16);
    if (!parsed) {
        return std::nullopt;
    }
    // "-0" is zero; any other negative number is out of range.
    if (parsed->first && parsed->second != 0) {
        return std::nullopt;
    }
    return parsed->second;
}

std::string base64Encode(const Bytes& bytes) {
    std::string out;
    // Every started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Bytes past the end count as zero bits. The single byte 0x4D gives the group 0x4D0000,
        // whose first two 6-bit parts are 19 and 16, so the text is "TQ==".
        const std::uint32_t group = (std::uint32_t(bytes[i]) << 16) |
                                    (i + 1 < bytes.size() ? std::uint32_t(bytes[i + 1]) << 8 : 0) |
                                    (i + 2 < bytes.size() ? std::uint32_t(bytes[i + 2]) : 0);
        out += base64Alphabet[(group >> 18) & 63];
        out += base64Alphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? base64Alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? base64Alphabet[group & 63] : '=';
    }
    return out;
}

// Strict decoding: missing padding, white space and the URL-safe symbols '-' and '_' all give
// nullopt.
std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char symbol = text[i + j];
            if (symbol == '=') {
                // Padding only in the last two places of the last group.
                if (i + 4 != text.size() || j < 2) {
                    return std::nullopt;
                }
                ++padding;
                // The shift is made for '=' too, so the bytes always end up in the same places:
                // "TQ==" gives 0x4D0000 with a padding of 2, and only the top byte is kept below.
                group <<= 6;
                continue;
            }
            const auto pos = base64Alphabet.find(symbol);
            // A symbol that follows '=' is refused as well, so "TQ=A" does not decode.
            if (pos == std::string_view::npos || padding > 0) {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(pos);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) {
            out.push_back(static_cast<std::uint8_t>(group >> 8));
        }
        if (padding < 1) {
            out.push_back(static_cast<std::uint8_t>(group));
        }
    }
    return out;
}

} // namespace settingText

namespace {

constexpr std::int64_t legacyGuideWindowHours = 48;

std::string flagText(bool value) {
    return value ? "1" : "0";
}

// Relies on saveRecord, which tries an UPDATE first and inserts when no row changed, so a key that
// is already stored is overwritten. The caller supplies the write block.
void writeRow(Connection& db, const std::string& key, const std::string& value) {
    SettingRecord row{key, value};
    saveRecord(db, row);
}

} // namespace

// Absent optionals are written as an empty text instead of being left out, so saving also clears
// an earlier value; load() reads an empty baseURLOverride or externalDomain as absent. The keys
// must match those used in load().
std::vector<std::pair<std::string, std::string>> SettingsStore::rows(const AppSettings& settings) {
    using namespace settingText;
    return {
        {"httpPort", std::to_string(settings.httpPort)},
        {"tunerCount", std::to_string(settings.tunerCount)},
        {"deviceID", HDHRDeviceID::hexString(settings.deviceID)},
        {"udpDiscoveryEnabled", flagText(settings.udpDiscoveryEnabled)},
        {"watchFoldersEnabled", flagText(settings.watchFoldersEnabled)},
        {"xmltvWindowHours", std::to_string(settings.xmltvWindowHours)},
        {"baseURLOverride", settings.baseURLOverride.value_or("")},
        {"ffmpegBookmark", settings.ffmpegBookmark ? base64Encode(*settings.ffmpegBookmark) : ""},
        {"appShapeMode", std::string(rawValue(settings.appShapeMode))},
        {"launchAtLogin", flagText(settings.launchAtLogin)},
        {"audioBoostDB", std::to_string(settings.audioBoostDB)},
        {"lineupVirtualBase", std::to_string(settings.lineupVirtualBase)},
        {"lineupExternalBase", std::to_string(settings.lineupExternalBase)},
        {"mergeDuplicateStations", flagText(settings.mergeDuplicateStations)},
        {"strictXMLTV", flagText(settings.strictXMLTV)},
        {"appearanceMode", std::string(rawValue(settings.appearanceMode))},
        {"externalDomain", settings.externalDomain.value_or("")},
    };
}

AppSettings SettingsStore::load() {
    using namespace settingText;
    const auto stored = dbQueue_->read([](Connection& db) { return fetchRecords<SettingRecord>(db); });
    // The transparent comparator std::less<> lets find() take a string_view without building a
    // string.
    std::map<std::string, std::string, std::less<>> values;
    for (const auto& row : stored) {
        values.emplace(row.key, row.value);
    }
    // Returns a pointer into `values`, or null for a missing key; the map is not changed after
    // this point, so the pointer stays valid.
    auto text = [&](std::string_view key) -> const std::string* {
        const auto it = values.find(key);
        return it == values.end() ? nullptr : &it->second;
    };
    // A missing key and an unparsable text both give nullopt, so the code below needs one check
    // before its own range test.
    auto integer = [&](std::string_view key) -> std::optional<std::int64_t> {
        const auto* raw = text(key);
        return raw ? decimal(*raw) : std::nullopt;
    };
    auto readFlag = [&](std::string_view key, bool& field) {
        if (const auto* raw = text(key)) {
            field = flag(*raw);
        }
    };

    AppSettings settings;
    // The range is tested before the narrowing cast; 70000 would otherwise wrap to port 4464.
    if (auto number = integer("httpPort"); number && *number >= 1 && *number <= 65535) {
        settings.httpPort = static_cast<std::uint16_t>(*number);
    }
    if (auto number = integer("tunerCount"); number && *number >= 1) {
        settings.tunerCount = *number;
    }
    readFlag("udpDiscoveryEnabled", settings.udpDiscoveryEnabled);
    readFlag("watchFoldersEnabled", settings.watchFoldersEnabled);
    if (auto number = integer("xmltvWindowHours"); number && *number >= 1) {
        // Early versions stored a two-day window; it reads as the current default.
        settings.xmltvWindowHours =
            *number == legacyGuideWindowHours ? AppSettings{}.xmltvWindowHours : *number;
    }
    if (const auto* raw = text("baseURLOverride")) {
        settings.baseURLOverride = raw->empty() ? std::nullopt : std::optional<std::string>(*raw);
    }
    if (const auto* raw = text("ffmpegBookmark")) {
        settings.ffmpegBookmark = base64Decode(*raw);
    }
    if (const auto* raw = text("appShapeMode")) {
        settings.appShapeMode = appShapeModeFromRaw(*raw).value_or(settings.appShapeMode);
    }
    readFlag("launchAtLogin", settings.launchAtLogin);
    if (auto number = integer("lineupVirtualBase"); number && *number > 0) {
        settings.lineupVirtualBase = *number;
    }
    if (auto number = integer("lineupExternalBase"); number && *number > 0) {
        settings.lineupExternalBase = *number;
    }
    readFlag("mergeDuplicateStations", settings.mergeDuplicateStations);
    readFlag("strictXMLTV", settings.strictXMLTV);
    // Numbers outside the range are pulled to its nearest end, not dropped: "20" reads as 12 and
    // "-3" as 0.
    if (auto number = integer("audioBoostDB")) {
        settings.audioBoostDB = std::clamp<std::int64_t>(*number, 0, 12);
    }
    if (const auto* raw = text("appearanceMode")) {
        settings.appearanceMode = appearanceModeFromRaw(*raw).value_or(settings.appearanceMode);
    }
    if (const auto* raw = text("externalDomain")) {
        settings.externalDomain = raw->empty() ? std::nullopt : std::optional<std::string>(*raw);
    }

    std::optional<std::uint32_t> storedID;
    if (const auto* raw = text("deviceID"); raw && !raw->empty()) {
        // The text is parsed as 64 bits, so the upper bound has to be tested before the cast:
        // "100000001" would otherwise be cut down to 1.
        if (auto number = hexadecimal(*raw);
            number && *number <= 0xFFFFFFFFu && HDHRDeviceID::isValid(static_cast<std::uint32_t>(*number))) {
            storedID = static_cast<std::uint32_t>(*number);
        }
    }
    if (storedID) {
        settings.deviceID = *storedID;
    } else {
        // Only the deviceID row is written here; the other settings wait for save(). If this write
        // throws, load() throws too, and no id that failed to be stored is handed out.
        const std::uint32_t made = HDHRDeviceID::generate();
        dbQueue_->write([&](Connection& db) { writeRow(db, "deviceID", HDHRDeviceID::hexString(made)); });
        settings.deviceID = made;
    }
    return settings;
}

void SettingsStore::save(const AppSettings& settings) {
    // The texts are built before the write starts, so the write block does nothing but store rows.
    const auto texts = rows(settings);
    dbQueue_->write([&](Connection& db) {
        for (const auto& [key, value] : texts) {
            writeRow(db, key, value);
        }
    });
}

} // namespace ondaro
