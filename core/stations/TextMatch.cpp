/*
 * Searches text for whole words and splits text into words and grapheme clusters. UTF-8 input
 * becomes an ICU string, so positions are UTF-16 offsets; it is composed, and lower-cased unless
 * the caller is expected to have done so. A plain code-unit search then finds candidate hits, and
 * cluster boundaries decide whether a hit stands alone. The Graphemes objects of a thread share
 * one break iterator, so a new one must not be made while another is still in use on a different
 * text.
 */
#include "core/stations/TextMatch.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace ondaro {

namespace {

icu::UnicodeString fromUTF8(std::string_view text) {
    // ICU strings hold at most 2^31 code units; anything longer is cut rather than wrapped.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX / 2));
    // The limit counts bytes, 1,073,741,823 of them, so a cut can split a sequence; what is left
    // of it becomes U+FFFD, as other malformed input does.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The root locale keeps the result the same for every user: "I" becomes "i" even where the system
// language is Turkish.
icu::UnicodeString lower(icu::UnicodeString text) {
    text.toLower(icu::Locale::getRoot());
    return text;
}

// ICU owns the normalizer, so it is not freed here. If it cannot be loaded, the text comes back as
// it was and matching goes on without canonical equivalence.
icu::UnicodeString nfc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) {
        return text;
    }
    icu::UnicodeString out = normalizer->normalize(text, status);
    return U_FAILURE(status) ? text : out;
}

// A numeric type covers more than digits, so "½" belongs to a word, while "_" and "-" separate
// words.
bool isWordCharacter(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Grapheme-cluster boundaries of one text. The ICU iterator is costly to make, so each thread
// keeps one; without it (no ICU data) every code point counts as a character.
class Graphemes {
public:
    explicit Graphemes(const icu::UnicodeString& text)
        : text_(text)
        , iterator_(shared()) {
        if (iterator_ != nullptr) {
            iterator_->setText(text_);
        }
    }
    Graphemes(const Graphemes&) = delete;
    Graphemes& operator=(const Graphemes&) = delete;

    bool isBoundary(std::int32_t offset) const {
        if (iterator_ != nullptr) {
            return iterator_->isBoundary(offset);
        }
        // In the fallback, the middle of a surrogate pair is the one place that is no boundary.
        return offset == 0 || offset == text_.length() || !U16_IS_TRAIL(text_.charAt(offset));
    }

    // The start of the character that ends at `offset` (offset > 0, a boundary).
    std::int32_t preceding(std::int32_t offset) const {
        if (iterator_ != nullptr) {
            return iterator_->preceding(offset);
        }
        return text_.moveIndex32(offset, -1);
    }

    // The end of the character that starts at `offset` (offset < length, a boundary).
    std::int32_t following(std::int32_t offset) const {
        if (iterator_ != nullptr) {
            return iterator_->following(offset);
        }
        return text_.moveIndex32(offset, 1);
    }

private:
    // A failed creation is kept as null for the rest of the thread's life, so the code-point
    // fallback then stays in force on that thread.
    static icu::BreakIterator* shared() {
        thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::BreakIterator> made(
                icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            return U_FAILURE(status) ? nullptr : std::move(made);
        }();
        return iterator.get();
    }

    // The iterator refers to the text without copying it, so the text must outlive this object.
    const icu::UnicodeString& text_;
    icu::BreakIterator* iterator_;
};

template <typename OnCharacter>
void forEachCharacter(const icu::UnicodeString& text, OnCharacter&& onCharacter) {
    const Graphemes graphemes(text);
    std::int32_t start = 0;
    while (start < text.length()) {
        const std::int32_t end = graphemes.following(start);
        onCharacter(start, end);
        start = end;
    }
}

// Both texts lower-cased and composed.
bool containsWholeWordIn(const icu::UnicodeString& text, const icu::UnicodeString& needle) {
    if (needle.isEmpty()) {
        return true;
    }
    // The character boundaries are found only once the word occurs: most texts searched hold none.
    std::optional<Graphemes> found;
    std::int32_t from = 0;
    while (from <= text.length()) {
        const std::int32_t start = text.indexOf(needle, from);
        if (start < 0) {
            return false;
        }
        if (!found) {
            found.emplace(text);
        }
        const Graphemes& graphemes = *found;
        // "x" followed by U+0301 has no composed form, so a search for "x" ends at offset 1,
        // inside the cluster. The mark is no word character, and only the boundary test rejects
        // this hit.
        const std::int32_t end = start + needle.length();
        // An occurrence that cuts a character in two is no occurrence of the text.
        const bool whole = graphemes.isBoundary(start) && graphemes.isBoundary(end);
        // The first scalar of the preceding cluster is tested, not the scalar next to the hit,
        // which may be a combining mark on a letter. Offset 0 is checked first because preceding()
        // needs something before it.
        const bool startPasses = start == 0 || !isWordCharacter(text.char32At(graphemes.preceding(start)));
        const bool endPasses = end == text.length() || !isWordCharacter(text.char32At(end));
        if (whole && startPasses && endPasses) {
            return true;
        }
        // Moving on by one unit keeps overlapping hits: in "ba a a" the phrase "a a" fails at 1
        // after the "b" but passes at 3, which a jump by its length would miss.
        from = start + 1;
    }
    return false;
}

// Lower-casing comes first because it can leave decomposed sequences: "İ" becomes "i" plus U+0307.
// Composing last brings both sides of a comparison to one form.
icu::UnicodeString foldedForMatching(std::string_view text) {
    return nfc(lower(fromUTF8(text)));
}

} // namespace

namespace unicode {

std::string lowercased(std::string_view text) {
    return toUTF8(lower(fromUTF8(text)));
}

std::string composed(std::string_view text) {
    return toUTF8(nfc(fromUTF8(text)));
}

std::string trimmedSpacesAndTabs(std::string_view text) {
    const icu::UnicodeString unicodeText = fromUTF8(text);
    const auto isTrimmed = [](UChar32 c) { return c == U'\t' || u_charType(c) == U_SPACE_SEPARATOR; };
    std::int32_t start = 0;
    std::int32_t end = unicodeText.length();
    while (start < end && isTrimmed(unicodeText.char32At(start))) {
        start = unicodeText.moveIndex32(start, 1);
    }
    // Stepping back by code point keeps a surrogate pair whole. Text made of blanks alone is used
    // up by the first loop, and the result is empty.
    while (end > start && isTrimmed(unicodeText.char32At(unicodeText.moveIndex32(end, -1)))) {
        end = unicodeText.moveIndex32(end, -1);
    }
    return toUTF8(icu::UnicodeString(unicodeText, start, end - start));
}

std::vector<std::string> characters(std::string_view text) {
    const icu::UnicodeString unicodeText = fromUTF8(text);
    std::vector<std::string> out;
    forEachCharacter(unicodeText, [&](std::int32_t start, std::int32_t end) {
        out.push_back(toUTF8(icu::UnicodeString(unicodeText, start, end - start)));
    });
    return out;
}

} // namespace unicode

namespace TextMatch {

bool containsAnyWord(std::string_view text, const std::vector<std::string>& keywords) {
    if (keywords.empty()) {
        return true;
    }
    const icu::UnicodeString haystack = foldedForMatching(text);
    for (const auto& keyword : keywords) {
        if (containsWholeWordIn(haystack, foldedForMatching(keyword))) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> queryWords(std::string_view text) {
    const icu::UnicodeString unicodeText = fromUTF8(text);
    std::vector<std::string> words;
    std::int32_t wordStart = -1;
    // Closes the open word, if there is one; -1 means none. "tv-14 a" flushes at 2 and 5 and once
    // more at its end, 7, giving "tv", "14" and "a".
    const auto flush = [&](std::int32_t end) {
        if (wordStart >= 0) {
            words.push_back(toUTF8(icu::UnicodeString(unicodeText, wordStart, end - wordStart)));
            wordStart = -1;
        }
    };
    forEachCharacter(unicodeText, [&](std::int32_t start, std::int32_t) {
        if (isWordCharacter(unicodeText.char32At(start))) {
            if (wordStart < 0) {
                wordStart = start;
            }
        } else {
            flush(start);
        }
    });
    flush(unicodeText.length());
    return words;
}

bool matches(std::string_view text, std::string_view query) {
    // The words are tested one by one, so order and distance do not matter: "jazz, live" matches
    // "Live at the jazz club".
    const auto words = queryWords(unicode::lowercased(query));
    if (words.empty()) {
        return true;
    }
    const icu::UnicodeString haystack = foldedForMatching(text);
    for (const auto& word : words) {
        if (!containsWholeWordIn(haystack, nfc(fromUTF8(word)))) {
            return false;
        }
    }
    return true;
}

// Composes both sides but leaves case alone, so "News" is not found in "news".
bool containsWholeWord(std::string_view text, std::string_view word) {
    return containsWholeWordIn(nfc(fromUTF8(text)), nfc(fromUTF8(word)));
}

} // namespace TextMatch

} // namespace ondaro
