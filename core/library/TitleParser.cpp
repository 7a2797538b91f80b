#include "core/library/TitleParser.h"

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ondaro::TitleParser {

namespace {

// Longer text than this is cut before it reaches ICU, whose string lengths are 32-bit; no file name
// comes near it.
constexpr std::size_t maxInputBytes = INT32_MAX / 4;

// A year's digits and a season or episode number are short; anything longer is no number.
constexpr int32_t maxNumberDigits = 18;

icu::UnicodeString toUnicode(std::string_view text) {
    const auto length = static_cast<int32_t>(std::min(text.size(), maxInputBytes));
    // Invalid UTF-8 becomes U+FFFD, so everything below sees well-formed text.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

struct Patterns {
    std::unique_ptr<icu::RegexPattern> seasonEpisode;
    std::unique_ptr<icu::RegexPattern> crossEpisode;
    std::unique_ptr<icu::RegexPattern> year;
    std::unique_ptr<icu::RegexPattern> whitespaceRun;
};

std::unique_ptr<icu::RegexPattern> compile(std::string_view pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(toUnicode(pattern), 0, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        // The patterns are constants: one that does not compile is a programming error.
        std::fprintf(stderr, "TitleParser: the pattern %.*s does not compile: %s\n",
                     static_cast<int>(pattern.size()), pattern.data(), u_errorName(status));
        std::abort();
    }
    return compiled;
}

// Built once, then only read: RegexPattern is safe to share between threads, each call making
// matchers of its own.
const Patterns& patterns() {
    static const Patterns built{compile(seasonEpisodeRegex), compile(crossEpisodeRegex), compile(yearRegex),
                                compile(R"(\s+)")};
    return built;
}

struct Match {
    int32_t start = 0;
    int32_t end = 0;
    icu::UnicodeString group1;
    icu::UnicodeString group2;
};

// The first match of the pattern in the text, or nothing (also when ICU reports an error).
std::optional<Match> firstMatch(const icu::RegexPattern& pattern, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status) || !matcher || !matcher->find(status) || U_FAILURE(status)) {
        return std::nullopt;
    }
    Match match;
    match.start = matcher->start(status);
    match.end = matcher->end(status);
    match.group1 = matcher->group(1, status);
    if (matcher->groupCount() >= 2) {
        match.group2 = matcher->group(2, status);
    }
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    return match;
}

// A base-10 number made of ASCII digits only; other decimal digits that the patterns accept give
// nothing.
std::optional<std::int64_t> asciiNumber(const icu::UnicodeString& text) {
    if (text.isEmpty() || text.length() > maxNumberDigits) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (int32_t i = 0; i < text.length(); ++i) {
        const char16_t c = text.charAt(i);
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        value = value * 10 + (c - u'0');
    }
    return value;
}

// A copy, never an alias of the source's buffer.
icu::UnicodeString slice(const icu::UnicodeString& text, int32_t start, int32_t end) {
    return icu::UnicodeString(text, start, end - start);
}

bool isTrimmed(char16_t c) {
    switch (c) {
    case u' ':
    case u'-':
    case u'\u2013':
    case u'\u2014':
    case u'[':
    case u']':
    case u'(':
    case u')':
        return true;
    default:
        return false;
    }
}

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && isTrimmed(text.charAt(start))) {
        ++start;
    }
    while (end > start && isTrimmed(text.charAt(end - 1))) {
        --end;
    }
    return slice(text, start, end);
}

// Where the tag (lower-case ASCII) first stands as a word of its own in the text, comparing
// case-folded code points: no letter or digit right before or after it. -1 when it does not.
// Linear in the text for a tag of fixed length.
int32_t findWordIgnoringCase(const icu::UnicodeString& text, std::string_view tag) {
    for (int32_t start = 0; start < text.length(); start = text.moveIndex32(start, 1)) {
        int32_t at = start;
        std::size_t matched = 0;
        while (matched < tag.size() && at < text.length()) {
            const UChar32 c = text.char32At(at);
            if (u_foldCase(c, U_FOLD_CASE_DEFAULT) != static_cast<UChar32>(tag[matched])) {
                break;
            }
            ++matched;
            at = text.moveIndex32(at, 1);
        }
        if (matched != tag.size()) {
            continue;
        }
        const bool wordBefore = start > 0 && u_isalnum(text.char32At(text.moveIndex32(start, -1)));
        const bool wordAfter = at < text.length() && u_isalnum(text.char32At(at));
        if (!wordBefore && !wordAfter) {
            return start;
        }
    }
    return -1;
}

icu::UnicodeString clean(icu::UnicodeString text) {
    text.findAndReplace(u".", u" ");
    text.findAndReplace(u"_", u" ");
    for (const std::string_view tag : releaseTags) {
        // Whole words only: "proper" cuts "Movie PROPER 720p" but not "Improper" or "Property".
        const int32_t at = findWordIgnoringCase(text, tag);
        if (at >= 0) {
            text.truncate(at);
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(patterns().whitespaceRun->matcher(text, status));
    if (U_SUCCESS(status) && matcher) {
        icu::UnicodeString collapsed = matcher->replaceAll(u" ", status);
        if (U_SUCCESS(status)) {
            text = collapsed;
        }
    }
    return trimmed(text);
}

bool isWhiteSpace(UChar32 c) {
    // What ICU's \s stands for.
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool isLineTerminator(UChar32 c) {
    // What ICU's "." does not match without DOTALL.
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

struct TrailingYearMatch {
    icu::UnicodeString name;
    icu::UnicodeString year;
};

// ^(.*?)[\s(\[]+((?:19|20)\d{2})[)\]]?\s*$ without backtracking. Reading from the end: the white
// space, at most one closing bracket, two decimal digits after "19" or "20", then at least one
// white space or opening bracket. None of these classes overlaps the digits, so the year's place is
// fixed; the lazy name ends where the run before the year begins, and holds no line terminator.
std::optional<TrailingYearMatch> trailingYear(const icu::UnicodeString& text) {
    int32_t at = text.length();
    while (at > 0 && isWhiteSpace(text.char32At(text.moveIndex32(at, -1)))) {
        at = text.moveIndex32(at, -1);
    }
    if (at > 0 && (text.charAt(at - 1) == u')' || text.charAt(at - 1) == u']')) {
        --at;
    }
    const int32_t yearEnd = at;
    for (int digit = 0; digit < 2; ++digit) {
        if (at == 0 || u_charType(text.char32At(text.moveIndex32(at, -1))) != U_DECIMAL_DIGIT_NUMBER) {
            return std::nullopt;
        }
        at = text.moveIndex32(at, -1);
    }
    if (at < 2) {
        return std::nullopt;
    }
    const icu::UnicodeString century = slice(text, at - 2, at);
    if (century != u"19" && century != u"20") {
        return std::nullopt;
    }
    at -= 2;
    const int32_t yearStart = at;
    while (at > 0) {
        const UChar32 c = text.char32At(text.moveIndex32(at, -1));
        if (!isWhiteSpace(c) && c != u'(' && c != u'[') {
            break;
        }
        at = text.moveIndex32(at, -1);
    }
    if (at == yearStart) {
        return std::nullopt;
    }
    for (int32_t i = 0; i < at; i = text.moveIndex32(i, 1)) {
        if (isLineTerminator(text.char32At(i))) {
            return std::nullopt;
        }
    }
    return TrailingYearMatch{slice(text, 0, at), slice(text, yearStart, yearEnd)};
}

icu::UnicodeString episodeDisplay(const icu::UnicodeString& show, std::int64_t season, std::int64_t episode) {
    return toUnicode(fmt::format("{} S{:02}E{:02}", toUTF8(show), season, episode));
}

} // namespace

std::string cleanTitle(std::string_view text) {
    return toUTF8(clean(toUnicode(text)));
}

std::optional<TrailingYear> matchTrailingYear(std::string_view text) {
    const auto match = trailingYear(toUnicode(text));
    if (!match) {
        return std::nullopt;
    }
    return TrailingYear{toUTF8(match->name), toUTF8(match->year)};
}

Parsed parse(std::string_view fileName) {
    const icu::UnicodeString name = toUnicode(fileName);
    const int32_t lastComponent = name.lastIndexOf(u'/') + 1;
    const int32_t dot = name.lastIndexOf(u'.');
    const icu::UnicodeString stem = dot >= lastComponent ? slice(name, 0, dot) : name;

    std::optional<Match> code = firstMatch(*patterns().seasonEpisode, stem);
    if (!code) {
        code = firstMatch(*patterns().crossEpisode, stem);
    }
    std::optional<std::int64_t> season;
    std::optional<std::int64_t> episode;
    if (code) {
        season = asciiNumber(code->group1);
        episode = asciiNumber(code->group2);
    }

    std::optional<std::int64_t> year;
    int32_t yearStart = 0;
    if (const auto match = firstMatch(*patterns().year, stem)) {
        year = asciiNumber(match->group1);
        yearStart = match->start;
    }

    Parsed parsed;
    if (season && episode) {
        icu::UnicodeString show = clean(slice(stem, 0, code->start));
        if (const auto trailing = trailingYear(show)) {
            if (!year) {
                year = asciiNumber(trailing->year);
            }
            show = trimmed(trailing->name);
        }
        const icu::UnicodeString episodeTitle = clean(slice(stem, code->end, stem.length()));
        if (!episodeTitle.isEmpty()) {
            parsed.title = toUTF8(episodeTitle);
        } else {
            parsed.title = toUTF8(episodeDisplay(show.isEmpty() ? clean(stem) : show, *season, *episode));
        }
        if (!show.isEmpty()) {
            parsed.showTitle = toUTF8(show);
        }
        parsed.seasonNumber = season;
        parsed.episodeNumber = episode;
        parsed.year = year;
        return parsed;
    }

    if (year) {
        icu::UnicodeString title = clean(slice(stem, 0, yearStart));
        parsed.title = toUTF8(title.isEmpty() ? clean(stem) : title);
    } else {
        parsed.title = toUTF8(clean(stem));
    }
    parsed.year = year;
    return parsed;
}

} // namespace ondaro::TitleParser
