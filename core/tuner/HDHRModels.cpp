/*
 * Converts the device description, the lineup rows and the scan status between their structs and
 * JSON. Decoding goes from the public from_json overloads into a decode template per struct, which
 * fetches each member through small checked readers that throw HDHRModelError. Encoding starts
 * each value from an empty ordered object and adds members in the order they should appear. The
 * lineup text is put together from separately encoded rows and turns an exception into an empty
 * array instead of passing it on.
 */
#include "core/tuner/HDHRModels.h"

#include <fmt/format.h>

#include <limits>

namespace ondaro {

namespace {

// Returns a reference into `json`, so the result must not outlive it. The object check comes first
// because nlohmann's find() answers end() on other types, which would report an array or a number
// as a missing key.
template <typename Json>
const Json& member(const Json& json, const char* key) {
    if (!json.is_object()) {
        throw HDHRModelError("expected a JSON object");
    }
    const auto it = json.find(key);
    if (it == json.end()) {
        throw HDHRModelError(fmt::format("missing key \"{}\"", key));
    }
    return *it;
}

template <typename Json>
std::string stringValue(const Json& value, const char* key) {
    if (!value.is_string()) {
        throw HDHRModelError(fmt::format("\"{}\" is not a string", key));
    }
    return value.template get<std::string>();
}

// Only JSON integers: nlohmann would otherwise read 1.5 as 1 and true as 1.
template <typename Json>
std::int64_t integerValue(const Json& value, const char* key) {
    // Unsigned has to be tested first: is_number_integer() is also true for unsigned values, and
    // reading those straight as signed would wrap large ones. 9223372036854775807 passes, while
    // 9223372036854775808 fails the range check and falls through to the throw.
    if (value.is_number_unsigned()) {
        const auto number = value.template get<std::uint64_t>();
        if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(number);
        }
    } else if (value.is_number_integer()) {
        return value.template get<std::int64_t>();
    }
    throw HDHRModelError(fmt::format("\"{}\" is not a 64-bit integer", key));
}

template <typename Json>
std::string requiredString(const Json& json, const char* key) {
    return stringValue(member(json, key), key);
}

template <typename Json>
std::int64_t requiredInteger(const Json& json, const char* key) {
    return integerValue(member(json, key), key);
}

template <typename Json>
void decode(const Json& json, DiscoverInfo& value) {
    // Filled apart and moved over only at the end, so a throw halfway leaves the caller's `value`
    // as it was.
    DiscoverInfo decoded;
    decoded.friendlyName = requiredString(json, "FriendlyName");
    decoded.modelNumber = requiredString(json, "ModelNumber");
    decoded.firmwareName = requiredString(json, "FirmwareName");
    decoded.firmwareVersion = requiredString(json, "FirmwareVersion");
    decoded.deviceID = requiredString(json, "DeviceID");
    decoded.deviceAuth = requiredString(json, "DeviceAuth");
    decoded.baseURL = requiredString(json, "BaseURL");
    decoded.lineupURL = requiredString(json, "LineupURL");
    decoded.tunerCount = requiredInteger(json, "TunerCount");
    value = std::move(decoded);
}

template <typename Json>
void decode(const Json& json, LineupEntry& value) {
    // A fresh entry also means that an absent HD leaves `hd` empty, even when `value` held a
    // number before.
    LineupEntry decoded;
    decoded.guideNumber = requiredString(json, "GuideNumber");
    decoded.guideName = requiredString(json, "GuideName");
    decoded.url = requiredString(json, "URL");
    // Optional: an absent key or null; any other non-integer is a type error.
    if (const auto it = json.find("HD"); it != json.end() && !it->is_null()) {
        decoded.hd = integerValue(*it, "HD");
    }
    value = std::move(decoded);
}

template <typename Json>
void decode(const Json& json, LineupStatus& value) {
    LineupStatus decoded;
    decoded.scanInProgress = requiredInteger(json, "ScanInProgress");
    decoded.scanPossible = requiredInteger(json, "ScanPossible");
    decoded.source = requiredString(json, "Source");
    const Json& list = member(json, "SourceList");
    if (!list.is_array()) {
        throw HDHRModelError("\"SourceList\" is not an array");
    }
    // A new LineupStatus already lists "Cable"; without the clear, ["Antenna"] would decode as
    // Cable, Antenna.
    decoded.sourceList.clear();
    for (const Json& element : list) {
        decoded.sourceList.push_back(stringValue(element, "SourceList"));
    }
    value = std::move(decoded);
}

} // namespace

void to_json(nlohmann::ordered_json& json, const DiscoverInfo& value) {
    json = nlohmann::ordered_json::object();
    json["FriendlyName"] = value.friendlyName;
    json["ModelNumber"] = value.modelNumber;
    json["FirmwareName"] = value.firmwareName;
    json["FirmwareVersion"] = value.firmwareVersion;
    json["DeviceID"] = value.deviceID;
    json["DeviceAuth"] = value.deviceAuth;
    json["BaseURL"] = value.baseURL;
    json["LineupURL"] = value.lineupURL;
    json["TunerCount"] = value.tunerCount;
    // A constant, not the `isOndaro` field, so a struct with that field set to false still encodes
    // as true.
    json["Ondaro"] = true;
}

void to_json(nlohmann::ordered_json& json, const LineupEntry& value) {
    json = nlohmann::ordered_json::object();
    json["GuideNumber"] = value.guideNumber;
    json["GuideName"] = value.guideName;
    json["URL"] = value.url;
    if (value.hd) {
        json["HD"] = *value.hd;
    }
}

std::string lineupJSONText(std::span<const LineupEntry> lineup) {
    try {
        std::string text = "[";
        for (const LineupEntry& entry : lineup) {
            // The bracket alone has size 1, so the comma is skipped for the first row and put
            // before each later one.
            if (text.size() > 1) {
                text.push_back(',');
            }
            // With the default handler, dump() throws on invalid UTF-8, and a single bad channel
            // name would cost the whole lineup.
            text.append(
                nlohmann::ordered_json(entry).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
        text.push_back(']');
        return text;
    } catch (const std::exception&) {
        // Drops the rows already written. An empty lineup gives the same text, so the caller
        // cannot tell the two apart.
        return "[]";
    }
}

void to_json(nlohmann::ordered_json& json, const LineupStatus& value) {
    json = nlohmann::ordered_json::object();
    json["ScanInProgress"] = value.scanInProgress;
    json["ScanPossible"] = value.scanPossible;
    json["Source"] = value.source;
    json["SourceList"] = value.sourceList;
}

void from_json(const nlohmann::ordered_json& json, DiscoverInfo& value) {
    decode(json, value);
}
void from_json(const nlohmann::ordered_json& json, LineupEntry& value) {
    decode(json, value);
}
void from_json(const nlohmann::ordered_json& json, LineupStatus& value) {
    decode(json, value);
}
// nlohmann::json is a separate type from ordered_json and needs its own overloads; members are
// looked up by key, so their order does not matter.
void from_json(const nlohmann::json& json, DiscoverInfo& value) {
    decode(json, value);
}
void from_json(const nlohmann::json& json, LineupEntry& value) {
    decode(json, value);
}
void from_json(const nlohmann::json& json, LineupStatus& value) {
    decode(json, value);
}

} // namespace ondaro
