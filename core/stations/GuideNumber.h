#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>

namespace ondaro {

// The key channels are ordered by: major first, then minor. Texts are never compared.
struct GuideNumberKey {
    std::int64_t major = std::numeric_limits<std::int64_t>::max();
    std::int64_t minor = 0;

    auto operator<=>(const GuideNumberKey&) const = default;
};

// "7", "100", "5.1": the text is split at its first "." (leading dots skipped, a dot fused with a
// combining mark is no dot). A missing or unreadable major sorts last; a missing or unreadable
// minor counts as 0, so "5" and "5.0" are equal keys. Never fails.
GuideNumberKey parseGuideNumber(std::string_view text);

// Whether the key came from a text with a readable major number.
bool hasReadableMajor(const GuideNumberKey& key);

// Two texts name the same channel number when they are equal, or when both have a readable major
// number and their keys are equal ("5", "5.0" and "05"). Lineups and tunes use this one rule, so a
// number never reaches a channel the lineup does not publish under it.
bool sameGuideNumber(std::string_view a, std::string_view b);

// The text every form of one number shares: two texts have equal identities exactly when
// sameGuideNumber holds for them. For sets and maps of numbers, and for layers that cannot see
// this rule but are handed it.
std::string guideNumberIdentity(std::string_view text);

// Numbers held, told apart as sameGuideNumber tells them: a set holding "5" holds "05" and "5.0".
class GuideNumberSet {
public:
    void insert(std::string_view number) { identities_.insert(guideNumberIdentity(number)); }
    bool contains(std::string_view number) const { return identities_.contains(guideNumberIdentity(number)); }

private:
    std::unordered_set<std::string> identities_;
};

} // namespace ondaro
