#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// The JSON bodies HDHomeRun clients read over HTTP. Each encodes to an object whose members follow
// the field order below (nlohmann::ordered_json; slashes are never escaped) and decodes from such
// an object: every listed key is required unless marked optional, other keys are ignored, and a
// missing key or a value of the wrong JSON type throws HDHRModelError.
namespace ondaro {

class HDHRModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The body of "/discover.json".
struct DiscoverInfo {
    std::string friendlyName;
    std::string modelNumber;
    std::string firmwareName;
    std::string firmwareVersion;
    std::string deviceID; // the id's eight-digit text form
    std::string deviceAuth;
    std::string baseURL;
    std::string lineupURL;
    std::int64_t tunerCount = 0;
    // Another instance of this program tells such a tuner from real hardware by this member; it
    // is always true, also after decoding a false one.
    bool isOndaro = true;

    bool operator==(const DiscoverInfo&) const = default;
};

// One row of "/lineup.json".
struct LineupEntry {
    std::string guideNumber;
    std::string guideName;
    std::string url;
    std::optional<std::int64_t> hd; // the member is left out when absent

    bool operator==(const LineupEntry&) const = default;
};

// The body of "/lineup_status.json".
struct LineupStatus {
    std::int64_t scanInProgress = 0;
    std::int64_t scanPossible = 0;
    std::string source = "Cable";
    std::vector<std::string> sourceList{"Cable"};

    bool operator==(const LineupStatus&) const = default;
};

void to_json(nlohmann::ordered_json& json, const DiscoverInfo& value);
void to_json(nlohmann::ordered_json& json, const LineupEntry& value);
void to_json(nlohmann::ordered_json& json, const LineupStatus& value);
// The text of "/lineup.json": the entries as one compact JSON array, invalid UTF-8 replaced.
// Written an entry at a time, so that no tree of the whole lineup is made.
std::string lineupJSONText(std::span<const LineupEntry> lineup);

void from_json(const nlohmann::ordered_json& json, DiscoverInfo& value);
void from_json(const nlohmann::ordered_json& json, LineupEntry& value);
void from_json(const nlohmann::ordered_json& json, LineupStatus& value);
void from_json(const nlohmann::json& json, DiscoverInfo& value);
void from_json(const nlohmann::json& json, LineupEntry& value);
void from_json(const nlohmann::json& json, LineupStatus& value);

} // namespace ondaro
