// libFuzzer target for the title parser: any bytes are a file name. The parser must not throw or
// take more than linear time, its fields must keep their invariants, and the hand-written
// trailing-year matcher must agree with ICU running the pattern it stands for.

#include "core/library/TitleParser.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

// ICU's backtracking is quadratic on some texts; keep the comparison to short ones.
constexpr std::size_t maxComparedBytes = 256;

bool isValidUTF8(const std::string& text) {
    // Invalid sequences would come back as U+FFFD.
    std::string back;
    icu::UnicodeString::fromUTF8(text).toUTF8String(back);
    return back == text;
}

const icu::RegexPattern& trailingYearPattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(std::string(ondaro::TitleParser::trailingYearRegex)), 0, parseError,
            status));
        if (U_FAILURE(status)) {
            std::abort();
        }
        return compiled;
    }();
    return *pattern;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const TitleParser::Parsed parsed = TitleParser::parse(name);
    if (parsed.seasonNumber.has_value() != parsed.episodeNumber.has_value()) {
        std::abort();
    }
    if (parsed.year && (*parsed.year < 1900 || *parsed.year > 2099)) {
        std::abort();
    }
    if ((parsed.showTitle && parsed.showTitle->empty()) || (parsed.showTitle && !parsed.seasonNumber)) {
        std::abort();
    }
    if (!isValidUTF8(parsed.title) || (parsed.showTitle && !isValidUTF8(*parsed.showTitle))) {
        std::abort();
    }

    if (size <= maxComparedBytes) {
        const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), size));
        std::string valid;
        text.toUTF8String(valid);
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(trailingYearPattern().matcher(text, status));
        std::optional<TitleParser::TrailingYear> expected;
        if (U_SUCCESS(status) && matcher->find(status)) {
            expected.emplace();
            matcher->group(1, status).toUTF8String(expected->name);
            matcher->group(2, status).toUTF8String(expected->year);
        }
        if (U_FAILURE(status) || TitleParser::matchTrailingYear(valid) != expected) {
            std::abort();
        }
    }
    return 0;
}
