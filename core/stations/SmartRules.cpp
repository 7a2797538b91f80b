/*
 * Converts smart-station rules to and from JSON text, stores them in a station record and splits
 * keyword text into search terms. Encoding uses ordered_json, so keys are written in the order
 * they are assigned. Decoding starts from default rules and lets readKey replace one field at a
 * time, returning nothing if one of them fails. The spellings in rawValue serve both directions,
 * since the reverse lookups compare against them.
 */
#include "core/stations/SmartRules.h"

#include "core/stations/TextMatch.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace ondaro {

namespace {

using Json = nlohmann::json;

// A whole number that fits a signed 64-bit integer; a real counts when it is one exactly.
std::optional<std::int64_t> wholeNumber(const Json& value) {
    // Unsigned must be tested first: the library also reports unsigned values as integers, and
    // reading 9223372036854775808 as signed would not keep its value.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    // 1999.0 is accepted as 1999, 1999.5 is not. The range is checked before the cast because
    // converting a double outside it is undefined.
    if (value.is_number_float()) {
        const double real = value.get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::isfinite(real) && real == std::trunc(real) && real >= -9223372036854775808.0 &&
            real < 9223372036854775808.0) {
            return static_cast<std::int64_t>(real);
        }
    }
    return std::nullopt;
}

// Reads one optional key into `target`; false when the value is of the wrong kind.
template <typename T, typename Read>
bool readKey(const Json& object, const char* key, T& target, Read read) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return true;
    }
    // `read` returns an empty optional for a value it rejects, and `target` is written only after
    // it succeeds. A missing or null key therefore leaves the default in place.
    auto value = read(*it);
    if (!value) {
        return false;
    }
    target = std::move(*value);
    return true;
}

} // namespace

std::string_view rawValue(SmartRules::Kind kind) {
    switch (kind) {
    case SmartRules::Kind::any:
        return "any";
    case SmartRules::Kind::tv:
        return "tv";
    case SmartRules::Kind::movies:
        return "movies";
    }
    // Reached only by a value that is none of the enumerators.
    return "any";
}

std::string_view rawValue(SmartRules::SortBy sortBy) {
    switch (sortBy) {
    case SmartRules::SortBy::series:
        return "series";
    case SmartRules::SortBy::year:
        return "year";
    case SmartRules::SortBy::title:
        return "title";
    }
    return "series";
}

std::optional<SmartRules::Kind> smartRulesKindFromRaw(std::string_view raw) {
    // Depends on the array listing every enumerator: one left out could be encoded but never
    // decoded.
    for (auto kind : allSmartRuleKinds) {
        if (rawValue(kind) == raw) {
            return kind;
        }
    }
    return std::nullopt;
}

std::optional<SmartRules::SortBy> smartRulesSortByFromRaw(std::string_view raw) {
    for (auto sortBy : allSmartRuleSortOrders) {
        if (rawValue(sortBy) == raw) {
            return sortBy;
        }
    }
    return std::nullopt;
}

bool SmartRules::isEmpty() const {
    return kind == Kind::any && series.empty() && keywords.empty() && !yearFrom && !yearTo;
}

std::vector<std::string> SmartRules::keywordList(std::string_view keywords) {
    std::vector<std::string> list;
    std::string piece;
    // Ends the current keyword and clears `piece` for the next. " News,, Sci Fi" gives "news" and
    // "sci fi": the empty piece between the commas is dropped, and the blank inside a keyword
    // stays.
    const auto finish = [&] {
        auto keyword = unicode::lowercased(unicode::trimmedSpacesAndTabs(piece));
        if (!keyword.empty()) {
            list.push_back(std::move(keyword));
        }
        piece.clear();
    };
    // Split by whole characters: a comma carrying a combining mark is no separator.
    for (const auto& character : unicode::characters(keywords)) {
        if (character == ",") {
            finish();
        } else {
            piece += character;
        }
    }
    // The last keyword has no comma after it to end it.
    finish();
    return list;
}

std::optional<std::string> encodeSmartRules(const SmartRules& rules) {
    nlohmann::ordered_json json;
    json["kind"] = rawValue(rules.kind);
    json["series"] = rules.series;
    json["keywords"] = rules.keywords;
    if (rules.yearFrom) {
        json["yearFrom"] = *rules.yearFrom;
    }
    if (rules.yearTo) {
        json["yearTo"] = *rules.yearTo;
    }
    json["sortBy"] = rawValue(rules.sortBy);
    // dump() throws on invalid UTF-8 with its default error handling, and this turns that into an
    // empty result.
    try {
        return json.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt; // a text that is not valid UTF-8
    }
}

std::optional<SmartRules> decodeSmartRules(std::string_view text) {
    // The final false turns parse exceptions off, so malformed text comes back as a discarded
    // value, tested next.
    const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::nullopt;
    }
    SmartRules rules;
    const auto oneText = [](const Json& v) -> std::optional<std::string> {
        return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
    };
    // One element that is not a string rejects the whole array; none is skipped.
    const auto texts = [](const Json& v) -> std::optional<std::vector<std::string>> {
        if (!v.is_array()) {
            return std::nullopt;
        }
        std::vector<std::string> out;
        out.reserve(v.size());
        for (const auto& element : v) {
            if (!element.is_string()) {
                return std::nullopt;
            }
            out.push_back(element.get<std::string>());
        }
        return out;
    };
    const auto kind = [](const Json& v) -> std::optional<SmartRules::Kind> {
        return v.is_string() ? smartRulesKindFromRaw(v.get_ref<const std::string&>()) : std::nullopt;
    };
    const auto sortBy = [](const Json& v) -> std::optional<SmartRules::SortBy> {
        return v.is_string() ? smartRulesSortByFromRaw(v.get_ref<const std::string&>()) : std::nullopt;
    };
    // Two optionals with different meanings: the outer tells readKey whether the value could be
    // read, the inner is the type of the year fields. in_place builds the outer around a year that
    // is present.
    const auto year = [](const Json& v) -> std::optional<std::optional<std::int64_t>> {
        const std::optional<std::int64_t> whole = wholeNumber(v);
        if (!whole) {
            return std::nullopt;
        }
        return std::optional<std::optional<std::int64_t>>(std::in_place, *whole);
    };
    // The chain stops at the first key that fails. Fields already filled do not matter then, as
    // `rules` is local and is not returned.
    const bool ok = readKey(json, "kind", rules.kind, kind) && readKey(json, "series", rules.series, texts) &&
                    readKey(json, "keywords", rules.keywords, oneText) &&
                    readKey(json, "yearFrom", rules.yearFrom, year) &&
                    readKey(json, "yearTo", rules.yearTo, year) &&
                    readKey(json, "sortBy", rules.sortBy, sortBy);
    if (!ok) {
        return std::nullopt;
    }
    return rules;
}

// Not smart, no text and undecodable text all give the same empty result, so a caller cannot tell
// them apart.
std::optional<SmartRules> rules(const StationRecord& station) {
    if (!station.isSmart || !station.rulesJSON) {
        return std::nullopt;
    }
    return decodeSmartRules(*station.rulesJSON);
}

// Storing rules does not make a station smart: while `isSmart` is false, rules() still returns
// nothing for it.
void setRules(StationRecord& station, const std::optional<SmartRules>& rules) {
    station.rulesJSON = rules ? encodeSmartRules(*rules) : std::nullopt;
}

} // namespace ondaro
