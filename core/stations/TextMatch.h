#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ondaro {

// Case-insensitive whole-word matching, as the keyword rule of smart stations and the search
// fields use it. A character is a grapheme cluster; it is a word character when its first
// scalar is Alphabetic or has a numeric type, and every other character separates words. Texts
// compare up to canonical equivalence. Invalid UTF-8 reads as U+FFFD.
namespace TextMatch {

// Whether one of the keywords occurs in the text as a whole word; each keyword is searched as
// one phrase. An empty list, or an empty keyword, matches.
bool containsAnyWord(std::string_view text, const std::vector<std::string>& keywords);

// Whether every word of the query occurs in the text as a whole word; a query without words
// matches every text.
bool matches(std::string_view text, std::string_view query);

// The runs of word characters of a text, in order.
std::vector<std::string> queryWords(std::string_view text);

// Whether the word occurs in the text with a non-word character (or an end of the text) on
// either side. Both are expected lower-cased already; the empty word occurs everywhere.
bool containsWholeWord(std::string_view text, std::string_view word);

} // namespace TextMatch

// The Unicode steps the matching is built from, shared with the smart-station rules.
namespace unicode {

// Full, locale-independent lower-case mapping.
std::string lowercased(std::string_view text);
// Canonical composition (NFC); two texts are canonically equivalent when these are equal.
std::string composed(std::string_view text);
// Removes spaces (general category Zs) and tabs at both ends; line breaks stay.
std::string trimmedSpacesAndTabs(std::string_view text);
// The grapheme clusters of a text, in order.
std::vector<std::string> characters(std::string_view text);

} // namespace unicode

} // namespace ondaro
