#include "core/stations/GuideNumber.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ondaro {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Byte offsets of the "." characters that stand alone as a whole user-perceived character: a dot
// followed by a combining mark (or after a prepended mark) is part of another character.
std::vector<std::size_t> separators(std::string_view text) {
    std::vector<std::size_t> dots;
    // Break iterators count in 32-bit offsets; a text that long is no guide number anyway.
    const bool needsSegmentation = !isASCII(text) && text.size() <= INT32_MAX;
    if (needsSegmentation) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> characters(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
        if (U_SUCCESS(status)) {
            characters->setText(utext, status);
        }
        if (U_SUCCESS(status)) {
            std::int32_t start = characters->first();
            for (std::int32_t end = characters->next(); end != icu::BreakIterator::DONE;
                 start = end, end = characters->next()) {
                if (end - start == 1 && text[static_cast<std::size_t>(start)] == '.') {
                    dots.push_back(static_cast<std::size_t>(start));
                }
            }
        }
        utext_close(utext);
        if (U_SUCCESS(status)) {
            return dots;
        }
        dots.clear();
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.') {
            dots.push_back(i);
        }
    }
    return dots;
}

// An optional sign, at least one ASCII digit and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> readInteger(std::string_view piece) {
    std::string_view digits = piece;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // from_chars takes a leading "-" but not a "+".
    const std::string_view number = piece.front() == '+' ? digits : piece;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc{} || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return value;
}

} // namespace

GuideNumberKey parseGuideNumber(std::string_view text) {
    const std::vector<std::size_t> dots = separators(text);
    auto dot = dots.begin();
    std::size_t start = 0;
    while (dot != dots.end() && *dot == start) {
        ++start;
        ++dot;
    }
    GuideNumberKey key;
    if (start == text.size()) {
        return key;
    }
    const std::size_t firstEnd = dot == dots.end() ? text.size() : *dot;
    if (auto major = readInteger(text.substr(start, firstEnd - start))) {
        key.major = *major;
    }
    if (firstEnd + 1 < text.size()) {
        if (auto minor = readInteger(text.substr(firstEnd + 1))) {
            key.minor = *minor;
        }
    }
    return key;
}

bool hasReadableMajor(const GuideNumberKey& key) {
    return key.major != std::numeric_limits<std::int64_t>::max();
}

bool sameGuideNumber(std::string_view a, std::string_view b) {
    return a == b || guideNumberIdentity(a) == guideNumberIdentity(b);
}

std::string guideNumberIdentity(std::string_view text) {
    // Texts without a readable major are only ever equal to themselves; the two prefixes keep
    // them apart from every key.
    const GuideNumberKey key = parseGuideNumber(text);
    if (!hasReadableMajor(key)) {
        return "=" + std::string(text);
    }
    return "#" + std::to_string(key.major) + "." + std::to_string(key.minor);
}

} // namespace ondaro
