/*
 * Builds an XMLTV guide as text by appending markup and record values to one string. `generate`
 * drives it: it reserves space, then writes the head, the channels, the programmes and the tail.
 * The `append…` functions do the writing, while `programme`, `placeholderProgramme`,
 * `outsideChannel` and the like wrap them to return a single piece. Record text passes through
 * `appendEscaped`, which cleans, repairs and escapes it, whereas markup and numbers are appended
 * directly. Nothing is kept between calls except the output string, so the order of calls is the
 * order of the document, and a caller using the appenders directly has to keep it.
 */
#include "core/stations/XMLTVGenerator.h"

#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <numeric>

namespace ondaro::XMLTVGenerator {

namespace {

constexpr std::int64_t secondsPerDay = 86'400;

// Instants are clamped to years 1…9999 so that every date keeps its fixed width; NaN counts as
// the epoch.
constexpr double earliestSeconds = -62'135'596'800.0; // 0001-01-01 00:00:00 UTC
constexpr double latestSeconds = 253'402'300'799.0;   // 9999-12-31 23:59:59 UTC

double clampedSeconds(Date date) {
    const double seconds = unixSeconds(date);
    // NaN has to be caught before the clamp: its comparisons are all false, so `std::clamp` would
    // hand it back, and converting NaN to an integer is undefined.
    if (std::isnan(seconds)) {
        return 0;
    }
    // Both bounds are whole seconds, so the rounding in `listedSeconds` cannot step past them into
    // a five-digit year.
    return std::clamp(seconds, earliestSeconds, latestSeconds);
}

// The whole second a time is listed at: the nearest one, a half rounding up (before 1970 too), so
// that a listing is never more than half a second off the time it stands for. A programme's stop and
// the next one's start are the same date, so they are listed alike.
std::int64_t listedSeconds(Date date) {
    const double seconds = clampedSeconds(date);
    // `floor` goes down for negative values too, which makes the fraction run from 0 up to 1 on
    // both sides of 1970. So 10.4 gives 10, 10.5 gives 11, and -0.5 has floor -1 and fraction 0.5,
    // giving 0.
    const double whole = std::floor(seconds);
    return static_cast<std::int64_t>(seconds - whole >= 0.5 ? whole + 1 : whole);
}

// Truncation toward zero that saturates instead of overflowing.
std::int64_t truncatedInt64(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // The two tests differ because the range is lopsided. 2^63 is one more than INT64_MAX and must
    // saturate, while -2^63 is exactly INT64_MIN and may be cast. INT64_MAX itself has no exact
    // double, so comparing with it would be misleading. Casting a value outside the range is
    // undefined.
    if (value >= 0x1p63) {
        return INT64_MAX;
    }
    if (value < -0x1p63) {
        return INT64_MIN;
    }
    return static_cast<std::int64_t>(value);
}

void appendInt(std::string& out, std::int64_t value) {
    // The longest 64-bit value takes 20 characters with its sign, so `to_chars` cannot run out of
    // room and its error code needs no check. Its output does not depend on the locale.
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

// printf's "%0{width}lld": zeros between the sign and the digits.
void appendPadded(std::string& out, std::int64_t value, std::size_t width) {
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    // The sign counts towards the width: -7 at width 4 becomes "-007". The guard on zero keeps the
    // unsigned width from wrapping round to a huge padding. A number longer than the width is
    // written whole, never cut.
    if (!text.empty() && text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
        width = width > 0 ? width - 1 : 0;
    }
    if (text.size() < width) {
        out.append(width - text.size(), '0');
    }
    out.append(text);
}

// A calendar date and time of day in UTC. `utcFields` fills it from the clamped, rounded second,
// so the year lies between 1 and 9999 and fits the four digits `appendDay` gives it.
struct UTCFields {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

UTCFields utcFields(Date date) {
    using namespace std::chrono;
    const std::int64_t total = listedSeconds(date);
    std::int64_t days = total / secondsPerDay;
    std::int64_t rest = total % secondsPerDay;
    // Integer division truncates toward zero, so an instant before 1970 leaves a negative
    // remainder. Borrowing a day puts it back in 0 to 86,399: second -1 starts as day 0 with rest
    // -1 and becomes day -1 with rest 86,399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += secondsPerDay;
        --days;
    }
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    // For example, second 1,700,000,000 is day 19,675 with 80,000 seconds left, which split into
    // 22 hours, 13 minutes and 20 seconds.
    return {static_cast<int>(ymd.year()),
            static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day()),
            static_cast<unsigned>(rest / 3600),
            static_cast<unsigned>(rest % 3600 / 60),
            static_cast<unsigned>(rest % 60)};
}

// Gives eight digits, "yyyyMMdd". The padding matters for early years as well as for months and
// days: year 1 is written "0001".
void appendDay(std::string& out, const UTCFields& fields) {
    appendPadded(out, fields.year, 4);
    appendPadded(out, fields.month, 2);
    appendPadded(out, fields.day, 2);
}

void appendTimestamp(std::string& out, Date date) {
    const UTCFields fields = utcFields(date);
    appendDay(out, fields);
    appendPadded(out, fields.hour, 2);
    appendPadded(out, fields.minute, 2);
    appendPadded(out, fields.second, 2);
    // The offset is a constant because the fields before it are already in UTC. The result has the
    // "yyyyMMddHHmmss +hhmm" shape that `parseTime` is declared to read.
    out.append(" +0000");
}

void appendHour(std::string& out, Date date) {
    // Unlike the timestamps, this hour is in the local time zone of the process, so the same date
    // can read differently on another machine. It starts from the same rounded second, so
    // 12:59:59.6 local time counts as 13:00 and gives "1PM".
    const auto seconds = static_cast<std::time_t>(listedSeconds(date));
    std::tm local{};
    int hour24 = 0;
    if (localtime_r(&seconds, &local) != nullptr) {
        hour24 = local.tm_hour;
    } else {
        // When the system cannot convert the time, the UTC hour stands in, so there is still an
        // hour to write.
        hour24 = static_cast<int>(utcFields(date).hour);
    }
    // Hours 0 and 12 both leave remainder 0 and must show as 12: hour 0 gives "12AM", 12 gives
    // "12PM" and 13 gives "1PM".
    const int hour12 = hour24 % 12 == 0 ? 12 : hour24 % 12;
    appendInt(out, hour12);
    out.append(hour24 < 12 ? "AM" : "PM");
}

// UTF-8 decoding by the well-formed byte sequences of the Unicode standard (no overlongs, no
// surrogates, nothing past U+10FFFF). Gives the sequence length, or 0 when none starts at `p`.
std::size_t decodeUTF8(const unsigned char* p, const unsigned char* end, char32_t& scalar) {
    // Reads the first byte unconditionally, so callers must ensure that `p` is before `end`.
    // `scalar` is set only when the returned length is not 0.
    const unsigned char lead = *p;
    const auto available = static_cast<std::size_t>(end - p);
    // The bounds test comes first, so a sequence cut off by the end of the text is refused without
    // reading past it. The optional limits narrow the range for the second byte, where overlongs,
    // surrogates and values that are too large show up.
    auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < available && p[i] >= low && p[i] <= high;
    };
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    }
    // Lead bytes C0 and C1 are left out because they could only spell ASCII in two bytes, which is
    // an overlong form.
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (!continuation(1)) {
            return 0;
        }
        scalar = (char32_t(lead & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0, a second byte below A0 would encode something under U+0800, which fits in two
        // bytes. After ED, one above 9F would encode a surrogate, U+D800 to U+DFFF.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        if (!continuation(1, low, high) || !continuation(2)) {
            return 0;
        }
        // The payload bits are joined high to low: E2 80 99 gives 2 << 12, 0 << 6 and 19 hex,
        // which is U+2019.
        scalar = (char32_t(lead & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After F0, a second byte below 90 would encode something under U+10000. After F4, one
        // above 8F would pass U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        if (!continuation(1, low, high) || !continuation(2) || !continuation(3)) {
            return 0;
        }
        scalar = (char32_t(lead & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                 (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        return 4;
    }
    return 0;
}

bool isC1(char32_t scalar) {
    return scalar >= 0x80 && scalar <= 0x9F;
}

// Calls `visit(bytes, scalar)` for every well-formed sequence; malformed bytes are skipped one
// by one, which drops exactly the bytes that start no sequence.
template <typename Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        char32_t scalar = 0;
        const std::size_t sequenceLength = decodeUTF8(p, end, scalar);
        if (sequenceLength == 0) {
            // Advancing by a single byte lets decoding resume at the next possible lead. In E2 80
            // 41, the E2 is refused for want of a second continuation byte, the stray 80 is then
            // skipped too, and the 41 survives as "A".
            ++p;
            continue;
        }
        visit(std::string_view(reinterpret_cast<const char*>(p), sequenceLength), scalar);
        p += sequenceLength;
    }
}

// Empty text counts as valid. `repairC1` uses this to decide whether its Latin-1 bytes really form
// UTF-8.
bool isValidUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        char32_t scalar = 0;
        const std::size_t sequenceLength = decodeUTF8(p, end, scalar);
        if (sequenceLength == 0) {
            return false;
        }
        p += sequenceLength;
    }
    return true;
}

// Copies only whole well-formed sequences, so the result is itself well-formed, as `repairC1`
// requires.
std::string withoutMalformedUTF8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    forEachScalar(text, [&](std::string_view bytes, char32_t) { out.append(bytes); });
    return out;
}

std::string withoutC1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    forEachScalar(text, [&](std::string_view bytes, char32_t scalar) {
        if (!isC1(scalar)) {
            out.append(bytes);
        }
    });
    return out;
}

// `text` is well-formed UTF-8 holding at least one C1 control. Reading it back as the Latin-1
// bytes of UTF-8 undoes the usual mis-decoding (â U+0080 U+0099 is ’); when that reading fails or
// still leaves C1 controls, they are removed instead.
std::string repairC1(std::string_view text) {
    // ICU strings are indexed by 32-bit integers; text that large is not a guide value anyway.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
        return withoutC1(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // Composing comes first so that a letter written as base plus combining mark can fit in one
    // Latin-1 byte: "a" followed by U+0302 becomes U+00E2, while U+0302 alone is above FF and
    // would rule the reading out. If ICU reports a failure, the text goes on uncomposed.
    icu::UnicodeString composed = source;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        icu::UnicodeString normalized = nfc->normalize(source, status);
        if (U_SUCCESS(status)) {
            composed = std::move(normalized);
        }
    }

    std::string latin1;
    latin1.reserve(static_cast<std::size_t>(composed.length()));
    bool isLatin1 = true;
    for (std::int32_t i = 0; i < composed.length(); ++i) {
        const char16_t unit = composed.charAt(i);
        // A single unit above FF, surrogates included, means the text cannot be a run of Latin-1
        // bytes, so the whole reading is given up and not applied in part.
        if (unit > 0xFF) {
            isLatin1 = false;
            break;
        }
        latin1.push_back(static_cast<char>(unit));
    }
    // Both checks are needed. "é" followed by U+0085 gives the bytes E9 85, which are not valid
    // UTF-8, so the "é" is kept and only the control removed below. The C1 check guarantees
    // `appendEscaped` a result whose second pass cannot be turned back.
    if (isLatin1 && isValidUTF8(latin1) && !containsC1Controls(latin1)) {
        return latin1;
    }

    // The removal works on the composed text, so a value that ends up here comes out in composed
    // form even though the Latin-1 reading failed.
    std::string utf8;
    composed.toUTF8String(utf8);
    return withoutC1(utf8);
}

// Escapes into `out`, dropping malformed UTF-8 and the characters XML 1.0 forbids. Gives false,
// with `out` as it was, when the text holds a C1 control, which needs the repair first.
bool appendCleanEscaped(std::string& out, std::string_view text) {
    // The length on entry, to which `out` is cut back on failure. `text` must not be a view into
    // `out`, since appending can move the buffer.
    const std::size_t mark = out.size();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p; // start of the bytes still to copy unchanged
    auto flushUpTo = [&](const unsigned char* upTo) {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run));
    };
    // Copies the pending run, writes the substitute and starts a new run after the replaced bytes;
    // an empty substitute drops them. For "a&b" it flushes "a", appends "&amp;" and leaves "b" for
    // the next flush. The flush has to come before `p` moves, or the replaced bytes would be
    // copied as well.
    auto replace = [&](std::size_t length, std::string_view with) {
        flushUpTo(p);
        out.append(with);
        p += length;
        run = p;
    };
    while (p < end) {
        const unsigned char byte = *p;
        if (byte < 0x80) {
            switch (byte) {
            case '&':
                replace(1, "&amp;");
                break;
            case '<':
                replace(1, "&lt;");
                break;
            case '>':
                replace(1, "&gt;");
                break;
            case '"':
                replace(1, "&quot;");
                break;
            case '\'':
                replace(1, "&apos;");
                break;
            // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0
            // allows, so they stay in the run while the default case drops the others.
            case '\t':
            case '\n':
            case '\r':
                ++p;
                break;
            default:
                if (byte < 0x20) {
                    replace(1, {});
                } else {
                    ++p;
                }
            }
            continue;
        }
        char32_t scalar = 0;
        const std::size_t sequenceLength = decodeUTF8(p, end, scalar);
        if (sequenceLength == 0) {
            replace(1, {});
        } else if (isC1(scalar)) {
            // Earlier parts of the text may already have been appended, so they are removed here;
            // otherwise the caller's second pass would write them twice.
            out.resize(mark);
            // Stops at the first C1 control because the repair judges the text as a whole, not
            // character by character.
            return false;
        } else if (scalar == 0xFFFE || scalar == 0xFFFF) {
            // These two are well-formed UTF-8 but not XML characters. Surrogates need no test,
            // since `decodeUTF8` already refuses them.
            replace(sequenceLength, {});
        } else {
            p += sequenceLength;
        }
    }
    flushUpTo(p);
    return true;
}

// Matches by substring after lowering ASCII letters, so "E-AC-3" is found through "ac-3". The
// groups are tried in order and the first hit wins. An absent, empty or unknown codec gives an
// empty label, for which `appendProgramme` writes no audio element. The views refer to literals,
// so they stay valid after return.
std::string_view audioLabel(const std::optional<std::string>& codec) {
    if (!codec || codec->empty()) {
        return {};
    }
    std::string lower = *codec;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    auto containsAny = [&](std::initializer_list<std::string_view> needles) {
        return std::any_of(needles.begin(), needles.end(),
                           [&](std::string_view needle) { return lower.find(needle) != std::string::npos; });
    };
    if (containsAny({"eac3", "ec-3", "ac3", "ac-3"})) {
        return "dolby digital";
    }
    if (containsAny({"truehd", "dts"})) {
        return "surround";
    }
    if (containsAny({"aac", "mp3", "opus", "vorbis", "flac", "pcm"})) {
        return "stereo";
    }
    return {};
}

// Both sizes must be at least 1, which `appendProgramme` checks first; a zero height would break
// the division.
void appendAspect(std::string& out, std::int64_t width, std::int64_t height) {
    struct Ratio {
        double value;
        std::string_view text;
    };
    static constexpr std::array<Ratio, 5> ratios{{
        {16.0 / 9.0, "16:9"},
        {4.0 / 3.0, "4:3"},
        {21.0 / 9.0, "21:9"},
        {3.0 / 2.0, "3:2"},
        {5.0 / 4.0, "5:4"},
    }};
    const double aspect = static_cast<double>(width) / static_cast<double>(height);
    for (const Ratio& ratio : ratios) {
        // The tolerance is 1% of the named ratio, which absorbs sizes that are slightly off:
        // 1366x768 is about 1.779 and counts as 16:9. The ratios lie further apart than that, so
        // at most one can match.
        if (std::abs(aspect - ratio.value) / ratio.value < 0.01) {
            out.append(ratio.text);
            return;
        }
    }
    // Other shapes are reduced to lowest terms: 1920x800 is 2.4, nearly 3% from 21:9, so with the
    // divisor 160 it is written "12:5".
    const std::int64_t divisor = std::gcd(width, height);
    appendInt(out, width / divisor);
    out.push_back(':');
    appendInt(out, height / divisor);
}

// Only `text` is escaped; the two markup arguments are copied as they are and must never carry
// record data. Because quotes are escaped too, it also serves for attribute values, with the
// opening part ending inside the quotes.
void appendElement(std::string& out, std::string_view indentAndOpen, std::string_view text,
                   std::string_view close) {
    out.append(indentAndOpen);
    appendEscaped(out, text);
    out.append(close);
}

// Leaves the element open: the caller writes the children and the closing tag.
void appendProgrammeStart(std::string& out, Date start, Date stop, std::string_view channelID) {
    out.append("  <programme start=\"");
    appendTimestamp(out, start);
    out.append("\" stop=\"");
    appendTimestamp(out, stop);
    out.append("\" channel=\"");
    appendEscaped(out, channelID);
    out.append("\">\n");
}

std::size_t optionalSize(const std::optional<std::string>& text) {
    return text ? text->size() : 0;
}

} // namespace

bool containsC1Controls(std::string_view text) {
    // Every C1 control is C2 followed by 80 to 9F in UTF-8, so looking at byte pairs is enough.
    // Writing the bound as `i + 1` keeps empty text from wrapping the unsigned size.
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) {
            return true;
        }
    }
    return false;
}

void appendEscaped(std::string& out, std::string_view text) {
    // Ordinary text is done in this single pass, with no temporary string.
    if (appendCleanEscaped(out, text)) {
        return;
    }
    // Malformed bytes go first because ICU would turn them into U+FFFD, which is above FF and
    // would defeat the Latin-1 reading. Each path out of `repairC1` is free of C1 controls, so
    // this second pass succeeds and its result can be ignored. The repaired text is escaped like
    // any other.
    appendCleanEscaped(out, repairC1(withoutMalformedUTF8(text)));
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscaped(out, text);
    return out;
}

std::string timestamp(Date date) {
    std::string out;
    appendTimestamp(out, date);
    return out;
}

std::string day(Date date) {
    std::string out;
    appendDay(out, utcFields(date));
    return out;
}

std::string hour(Date date) {
    std::string out;
    appendHour(out, date);
    return out;
}

// The children are written in the order the XMLTV DTD lays down, so a new one has to go in at its
// place in that order and not simply at the end.
void appendProgramme(std::string& out, const GuideProgramme& programme) {
    appendProgrammeStart(out, programme.start, programme.stop, programme.channelID);
    appendElement(out, "    <title lang=\"en\">", programme.title, "</title>\n");
    if (programme.subtitle) {
        appendElement(out, "    <sub-title lang=\"en\">", *programme.subtitle, "</sub-title>\n");
    }
    if (programme.desc) {
        appendElement(out, "    <desc lang=\"en\">", *programme.desc, "</desc>\n");
    }
    if (programme.year) {
        out.append("    <date>");
        appendInt(out, *programme.year);
        out.append("</date>\n");
    }
    if (programme.category) {
        appendElement(out, "    <category lang=\"en\">", *programme.category, "</category>\n");
    }
    // Below 60 seconds the length would truncate to 0 minutes, so it is left out. Parts of a
    // minute are dropped: 5,430 seconds gives 90.
    if (programme.runtimeSeconds && std::isfinite(*programme.runtimeSeconds) &&
        *programme.runtimeSeconds >= 60) {
        out.append("    <length units=\"minutes\">");
        appendInt(out, truncatedInt64(*programme.runtimeSeconds / 60));
        out.append("</length>\n");
    }
    if (programme.iconURL) {
        appendElement(out, "    <icon src=\"", *programme.iconURL, "\"/>\n");
    }
    // The "xmltv_ns" numbers count from zero and the "onscreen" ones from one, so season 2 episode
    // 5 gives "1.4." and "S02E05". Requiring both to be at least 1 keeps the subtraction from
    // going negative; a season 0 takes the other branch.
    if (programme.seasonNumber && programme.episodeNumber && *programme.seasonNumber >= 1 &&
        *programme.episodeNumber >= 1) {
        out.append("    <episode-num system=\"xmltv_ns\">");
        appendInt(out, *programme.seasonNumber - 1);
        out.push_back('.');
        appendInt(out, *programme.episodeNumber - 1);
        out.append(".</episode-num>\n    <episode-num system=\"onscreen\">S");
        appendPadded(out, *programme.seasonNumber, 2);
        out.push_back('E');
        appendPadded(out, *programme.episodeNumber, 2);
        out.append("</episode-num>\n");
    } else {
        // Without usable episode numbers the identifier is derived from the start alone, as its
        // day and its minute within the day. A start at 1,700,000,000 is day 19,675 and minute
        // 1,333, giving "MV00019675.1333". The second is truncated here, not rounded as in the
        // timestamps.
        const std::int64_t seconds = truncatedInt64(unixSeconds(programme.start));
        out.append("    <episode-num system=\"dd_progid\">MV");
        appendPadded(out, seconds / secondsPerDay, 8);
        out.push_back('.');
        appendPadded(out, seconds % secondsPerDay / 60, 4);
        out.append("</episode-num>\n");
    }
    // The height decides whether there is a video element at all and, from 720 upwards, whether it
    // is HDTV. The width is needed only for the aspect, so a width alone writes nothing.
    if (programme.height && *programme.height >= 1) {
        out.append("    <video>\n");
        if (programme.width && *programme.width >= 1) {
            out.append("      <aspect>");
            appendAspect(out, *programme.width, *programme.height);
            out.append("</aspect>\n");
        }
        out.append(*programme.height >= 720 ? "      <quality>HDTV</quality>\n"
                                            : "      <quality>SDTV</quality>\n");
        out.append("    </video>\n");
    }
    if (const std::string_view label = audioLabel(programme.audioCodec); !label.empty()) {
        out.append("    <audio>\n      <stereo>");
        out.append(label);
        out.append("</stereo>\n    </audio>\n");
    }
    if (!programme.isFlex) {
        out.append("    <previously-shown/>\n");
    }
    out.append("  </programme>\n");
}

std::string programme(const GuideProgramme& listing) {
    std::string out;
    appendProgramme(out, listing);
    return out;
}

void appendPlaceholderProgramme(std::string& out, std::string_view channelID, std::string_view title,
                                const std::optional<std::string>& category, Date start, Date stop) {
    appendProgrammeStart(out, start, stop, channelID);
    out.append("    <title lang=\"en\">");
    appendEscaped(out, title);
    out.append(" @ ");
    // The title carries the local hour, whereas the date element below is the UTC day, so near
    // midnight the two can belong to different days.
    appendHour(out, start);
    out.append("</title>\n    <date>");
    appendDay(out, utcFields(start));
    out.append("</date>\n");
    // An empty category counts as none here, while `appendProgramme` tests only whether one is
    // present.
    if (category && !category->empty()) {
        appendElement(out, "    <category lang=\"en\">", *category, "</category>\n");
    }
    out.append("    <episode-num system=\"placeholder\">placeholder/");
    appendEscaped(out, title);
    out.push_back('/');
    // The start second in the identifier tells apart placeholders that share a title.
    appendInt(out, truncatedInt64(unixSeconds(start)));
    out.append("</episode-num>\n    <previously-shown/>\n  </programme>\n");
}

std::string placeholderProgramme(std::string_view channelID, std::string_view title,
                                 const std::optional<std::string>& category, Date start, Date stop) {
    std::string out;
    appendPlaceholderProgramme(out, channelID, title, category, start, stop);
    return out;
}

// Writes the same children as `appendChannel`, but on one line and without indentation, so a
// change to one usually concerns the other.
void appendOutsideChannel(std::string& out, const GuideChannel& channel, std::string_view baseURL,
                          bool strict) {
    appendElement(out, "<channel id=\"", channel.guideNumber, "\"><display-name>");
    appendEscaped(out, channel.name);
    appendElement(out, "</display-name><display-name>", channel.guideNumber, "</display-name>");
    if (channel.iconURL) {
        appendElement(out, "<icon src=\"", *channel.iconURL, "\" />");
    }
    // The closing argument leaves the url element open so that the guide number can follow as
    // escaped text. `baseURL` is joined as given, so a trailing slash would be doubled.
    appendElement(out, "<url>", baseURL, "/auto/v");
    appendEscaped(out, channel.guideNumber);
    out.append("</url>");
    // The XMLTV DTD defines no `lcn` element, so strict output leaves it out.
    if (!strict) {
        appendElement(out, "<lcn>", channel.guideNumber, "</lcn>");
    }
    out.append("</channel>\n");
}

std::string outsideChannel(const GuideChannel& channel, std::string_view baseURL, bool strict) {
    std::string out;
    appendOutsideChannel(out, channel, baseURL, strict);
    return out;
}

// Opens the root element and leaves it open; `generate` appends `documentTail` after the last
// programme.
void appendHead(std::string& out, std::string_view baseURL) {
    out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<tv source-info-name=\"Ondaro\" generator-info-name=\"Ondaro\" generator-info-url=\"");
    appendEscaped(out, baseURL);
    out.append("\">\n");
}

void appendChannel(std::string& out, const GuideChannel& c, std::string_view baseURL, bool strict) {
    appendElement(out, "  <channel id=\"", c.guideNumber, "\">\n");
    appendElement(out, "    <display-name>", c.name, "</display-name>\n");
    appendElement(out, "    <display-name>", c.guideNumber, "</display-name>\n");
    if (c.iconURL) {
        appendElement(out, "    <icon src=\"", *c.iconURL, "\"/>\n");
    }
    appendElement(out, "    <url>", baseURL, "/auto/v");
    appendEscaped(out, c.guideNumber);
    out.append("</url>\n");
    if (!strict) {
        appendElement(out, "    <lcn>", c.guideNumber, "</lcn>\n");
    }
    out.append("  </channel>\n");
}

std::string generate(std::span<const GuideChannel> channels, std::span<const GuideProgramme> programmes,
                     std::string_view baseURL, bool strict) {
    // One reservation for the whole document: fixed markup plus the raw text lengths. Escaping
    // can only outgrow it for text full of markup characters.
    std::size_t estimate = 256 + baseURL.size();
    for (const GuideChannel& c : channels) {
        // The guide number counts four times because `appendChannel` writes it as id, display
        // name, end of the url and `lcn`. The constants stand for markup; a low estimate costs
        // only a reallocation, not correctness.
        estimate += 200 + baseURL.size() + 4 * c.guideNumber.size() + c.name.size() + optionalSize(c.iconURL);
    }
    for (const GuideProgramme& p : programmes) {
        estimate += 560 + p.channelID.size() + p.title.size() + optionalSize(p.subtitle) +
                    optionalSize(p.desc) + optionalSize(p.category) + optionalSize(p.iconURL);
    }
    std::string out;
    out.reserve(estimate);

    appendHead(out, baseURL);
    // Channels all come before programmes, as the XMLTV DTD requires. Both keep the order of the
    // spans, and nothing here checks that a programme's channel is listed.
    for (const GuideChannel& c : channels) {
        appendChannel(out, c, baseURL, strict);
    }
    for (const GuideProgramme& p : programmes) {
        appendProgramme(out, p);
    }
    out.append(documentTail);
    return out;
}

} // namespace ondaro::XMLTVGenerator
