#pragma once

#include "core/database/LibraryRecords.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// The rules by which a smart station fills its playlist from the library. Stored as JSON text
// in `StationRecord.rulesJSON`.
struct SmartRules {
    enum class Kind { any, tv, movies };
    enum class SortBy { series, year, title };

    Kind kind = Kind::any;
    // When not empty, only episodes of these shows qualify (compared without regard to case).
    std::vector<std::string> series;
    // Comma-separated keywords matched as whole words in title, show title or relative path.
    std::string keywords;
    std::optional<std::int64_t> yearFrom; // inclusive
    std::optional<std::int64_t> yearTo;   // inclusive
    SortBy sortBy = SortBy::series;

    // No rule narrows the selection; the order does not count.
    bool isEmpty() const;

    // The keywords of a `keywords` text: split at ",", trimmed of spaces and tabs, lower-cased,
    // empty ones dropped, in order.
    static std::vector<std::string> keywordList(std::string_view keywords);

    bool operator==(const SmartRules&) const = default;
};

inline constexpr std::array<SmartRules::Kind, 3> allSmartRuleKinds{
    SmartRules::Kind::any, SmartRules::Kind::tv, SmartRules::Kind::movies};
inline constexpr std::array<SmartRules::SortBy, 3> allSmartRuleSortOrders{
    SmartRules::SortBy::series, SmartRules::SortBy::year, SmartRules::SortBy::title};

std::string_view rawValue(SmartRules::Kind kind);
std::string_view rawValue(SmartRules::SortBy sortBy);
// Exactly the raw values, case-sensitive; anything else gives no value.
std::optional<SmartRules::Kind> smartRulesKindFromRaw(std::string_view raw);
std::optional<SmartRules::SortBy> smartRulesSortByFromRaw(std::string_view raw);

// Compact JSON: "kind", "series", "keywords" and "sortBy" always, the years only when present.
// Nothing when a text is not valid UTF-8 and so cannot be written.
std::optional<std::string> encodeSmartRules(const SmartRules& rules);
// Every key optional (missing or null: the default), unknown keys ignored; a value of the
// wrong type or an unknown kind or sort text fails the whole text.
std::optional<SmartRules> decodeSmartRules(std::string_view json);

// The station's rules: none unless `isSmart` is set and `rulesJSON` decodes.
std::optional<SmartRules> rules(const StationRecord& station);
// Stores the rules into `rulesJSON` (none, or rules that cannot be encoded, clear it); `isSmart`
// is left as it is.
void setRules(StationRecord& station, const std::optional<SmartRules>& rules);

} // namespace ondaro
