#pragma once

#include <algorithm>
#include <string_view>

namespace ondaro {

// The text without the spaces and tabs at either end; line breaks stay.
inline std::string_view trimmedSpacesAndTabs(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// One or more ASCII digits.
inline bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "7", "05" or "5.1": ASCII digits, optionally one "." and more digits. The only forms a source or
// a hand may give a channel number in; a full-width or other script's digit is none.
inline bool isPlainChannelNumber(std::string_view text) {
    const auto dot = text.find('.');
    return isDigits(text.substr(0, dot)) && (dot == std::string_view::npos || isDigits(text.substr(dot + 1)));
}

} // namespace ondaro
