/*
 * Turns playlist text into variants and segments in one pass, or gives nothing when the header is
 * absent. The main loop cuts and trims lines, and each tag line only updates pending state, which
 * the next URI line that resolves consumes as it becomes an entry. The text helpers above it read
 * numbers strictly and return nothing on bad input, so the loop can fall back to a default instead
 * of failing the whole playlist. One resolver per parse holds the base URL and makes each URI
 * absolute; a URI it cannot resolve adds no entry.
 */
#include "core/sources/HLSPlaylist.h"

#include "core/sources/CurlTransfer.h"

#include <charconv>
#include <limits>
#include <system_error>

// An HLS playlist (RFC 8216) is a text of lines; the first is "#EXTM3U". Tags begin with "#EXT",
// other "#" lines are comments, and every other line is a URI: a variant's playlist when an
// "#EXT-X-STREAM-INF:" line precedes it, else a media segment described by the "#EXTINF:" before it.
// Lines end in LF or CR LF.

namespace ondaro {

namespace {

// Tags that end in a colon are matched as prefixes, and whatever follows the colon is the value to
// read.
constexpr std::string_view playlistHeader = "#EXTM3U";
constexpr std::string_view streamInfTag = "#EXT-X-STREAM-INF:";
constexpr std::string_view mediaSequenceTag = "#EXT-X-MEDIA-SEQUENCE:";
constexpr std::string_view targetDurationTag = "#EXT-X-TARGETDURATION:";
constexpr std::string_view segmentInfTag = "#EXTINF:";
constexpr std::string_view endListTag = "#EXT-X-ENDLIST";
constexpr std::string_view discontinuityTag = "#EXT-X-DISCONTINUITY";
constexpr std::string_view keyTag = "#EXT-X-KEY:";
constexpr std::string_view mapTag = "#EXT-X-MAP:";
constexpr std::string_view bandwidthKey = "BANDWIDTH=";
constexpr std::string_view methodKey = "METHOD=";

// Spaces, tabs and the Unicode space separators (Zs) in UTF-8; line breaks are not among them.
std::size_t spaceAt(std::string_view text, bool atEnd) {
    // Each entry is a whole UTF-8 character, so a match at either end never cuts a multi-byte
    // character in half.
    static constexpr std::string_view spaces[] = {" ",
                                                  "\t",
                                                  "\xC2\xA0",
                                                  "\xE1\x9A\x80",
                                                  "\xE2\x80\x80",
                                                  "\xE2\x80\x81",
                                                  "\xE2\x80\x82",
                                                  "\xE2\x80\x83",
                                                  "\xE2\x80\x84",
                                                  "\xE2\x80\x85",
                                                  "\xE2\x80\x86",
                                                  "\xE2\x80\x87",
                                                  "\xE2\x80\x88",
                                                  "\xE2\x80\x89",
                                                  "\xE2\x80\x8A",
                                                  "\xE2\x80\xAF",
                                                  "\xE2\x81\x9F",
                                                  "\xE3\x80\x80"};
    for (const auto space : spaces) {
        if (atEnd ? text.ends_with(space) : text.starts_with(space)) {
            return space.size();
        }
    }
    // Zero means no space at that end, which is what stops the loops in trimmed.
    return 0;
}

std::string_view trimmed(std::string_view text) {
    while (const auto length = spaceAt(text, false)) {
        text.remove_prefix(length);
    }
    while (const auto length = spaceAt(text, true)) {
        text.remove_suffix(length);
    }
    return text;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// An optional sign and decimal digits, all of the text, within the signed 64-bit range.
std::optional<std::int64_t> integerValue(std::string_view text) {
    // from_chars takes a minus sign but not a plus, so the plus is removed by hand. The check
    // after it keeps "+-5" from being read as -5.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "12x"; a number beyond 64 bits gives an error
    // and so no value, not a clamped one.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// An optional sign, digits with at most one decimal point (at least one digit), and an optional
// exponent; all of the text, finite. No "inf", "nan" or hexadecimal forms.
std::optional<double> decimalValue(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    const std::size_t numberStart = at;
    std::size_t digits = 0;
    while (at < text.size() && isDigit(text[at])) {
        ++at;
        ++digits;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && isDigit(text[at])) {
            ++at;
            ++digits;
        }
    }
    // Counting digits on both sides of the point lets "5." and ".5" through but refuses "." or a
    // lone sign.
    if (digits == 0) {
        return std::nullopt;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
        const std::size_t exponentStart = at;
        while (at < text.size() && isDigit(text[at])) {
            ++at;
        }
        // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
        if (at == exponentStart) {
            return std::nullopt;
        }
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    // The scan has already settled the form, and the sign is left out because from_chars would
    // refuse a plus. What can still fail is the range: "1e999" gives no value.
    double value = 0;
    const auto [end, error] = std::from_chars(text.data() + numberStart, text.data() + at, value);
    if (error != std::errc() || end != text.data() + at) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// The run of digits right after the first "BANDWIDTH=" (which may end another attribute's name).
std::int64_t bandwidthValue(std::string_view line) {
    const auto found = line.find(bandwidthKey);
    if (found == std::string_view::npos) {
        return 0;
    }
    const auto digits = line.substr(found + bandwidthKey.size());
    std::size_t length = 0;
    while (length < digits.size() && isDigit(digits[length])) {
        ++length;
    }
    // An empty run of digits, or one too large for 64 bits, counts as 0, the same as a missing
    // attribute.
    return integerValue(digits.substr(0, length)).value_or(0);
}

// The METHOD attribute of an "#EXT-X-KEY:" line; "NONE" when missing.
bool keyEncrypts(std::string_view attributes) {
    // METHOD is looked for only where an attribute starts. With URI="a,METHOD=NONE",METHOD=AES-128
    // the quoted comma is passed over, the second attribute is found and the answer is true.
    for (std::size_t at = 0; at < attributes.size();) {
        if (attributes.substr(at).starts_with(methodKey)) {
            const auto value = attributes.substr(at + methodKey.size());
            return value.substr(0, value.find(',')) != "NONE";
        }
        // The next attribute; a quoted value may hold commas.
        bool quoted = false;
        while (at < attributes.size() && (quoted || attributes[at] != ',')) {
            quoted = attributes[at] == '"' ? !quoted : quoted;
            ++at;
        }
        // Steps over the comma. After the last attribute this lands one past the end, and the loop
        // condition stops before substr could see that position.
        ++at;
    }
    return false;
}

// A sum overflows only when both operands have the same sign, so the sign of b alone tells which
// limit was crossed.
std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// RFC 3986 reference resolution through libcurl's URL API; the base is parsed once.
class Resolver {
public:
    explicit Resolver(std::string_view baseURL) {
        ensureCurlGlobalInit();
        CurlURL base(curl_url());
        if (base && curl_url_set(base.get(), CURLUPART_URL, std::string(baseURL).c_str(),
                                 CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
            // Kept only when the base parsed. Without it, absolute references still resolve and
            // relative ones fail.
            base_ = std::move(base);
        }
    }

    std::optional<std::string> resolve(std::string_view reference) const {
        // libcurl would read a NUL as the end of the reference.
        if (reference.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        // Setting a URL on a handle that already holds one resolves it against that one and
        // changes the handle, so each call works on a copy and the base stays as it was.
        CurlURL url(base_ ? curl_url_dup(base_.get()) : curl_url());
        if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(),
                                 CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
            return std::nullopt;
        }
        char* raw = nullptr;
        if (curl_url_get(url.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) {
            return std::nullopt;
        }
        // libcurl leaves freeing the returned string to the caller, so it gets an owner before the
        // copy is made.
        const CurlText text(raw);
        return std::string(text.get());
    }

private:
    CurlURL base_;
};

} // namespace

std::optional<HLSPlaylist> HLSPlaylist::parse(std::string_view text, std::string_view baseURL) {
    // The header must be the very first bytes; leading blanks or an empty text give no playlist.
    if (!text.starts_with(playlistHeader)) {
        return std::nullopt;
    }
    const Resolver resolver(baseURL);
    HLSPlaylist playlist;
    std::int64_t mediaSequence = 0;
    std::int64_t segmentCount = 0;
    std::int64_t pendingBandwidth = 0;
    bool variantOpen = false;
    double pendingDuration = 0; // 0 also when none is pending
    bool encrypting = false;
    bool discontinuity = false; // for the next segment

    for (std::size_t start = 0; start < text.size();) {
        // A last line without LF ends at the end of the text; start then becomes one past it and
        // the loop finishes.
        const auto end = std::min(text.find('\n', start), text.size());
        auto line = text.substr(start, end - start);
        start = end + 1;
        // The CR has to go before trimming, which does not count it as a space and would leave
        // blanks in front of it.
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        line = trimmed(line);
        if (line.empty()) {
            continue;
        }
        if (line.starts_with(streamInfTag)) {
            pendingBandwidth = bandwidthValue(line);
            variantOpen = true;
        } else if (line.starts_with(mediaSequenceTag)) {
            mediaSequence = integerValue(line.substr(mediaSequenceTag.size())).value_or(0);
        } else if (line.starts_with(targetDurationTag)) {
            const auto value = decimalValue(line.substr(targetDurationTag.size()));
            // A zero, negative or unreadable value also clears one set by an earlier tag.
            playlist.targetDuration = value && *value > 0 ? value : std::nullopt;
        } else if (line.starts_with(segmentInfTag)) {
            auto rest = line.substr(segmentInfTag.size());
            // Leading commas are skipped so that the first non-empty field is the duration: both
            // "6.006,Title" and ",6.006,Title" give 6.006.
            while (rest.starts_with(',')) {
                rest.remove_prefix(1);
            }
            pendingDuration = decimalValue(rest.substr(0, rest.find(','))).value_or(0);
        } else if (line.starts_with(endListTag)) {
            // Parsing goes on after this tag, so later lines still count.
            playlist.hasEndList = true;
        } else if (line == discontinuityTag) {
            // Compared as a whole line, because "#EXT-X-DISCONTINUITY-SEQUENCE:" begins with the
            // same text and must not mark a segment.
            discontinuity = true;
        } else if (line.starts_with(keyTag)) {
            // Unlike the duration and the discontinuity mark, this holds for every following
            // segment until another key line changes it.
            encrypting = keyEncrypts(line.substr(keyTag.size()));
        } else if (line.starts_with(mapTag)) {
            playlist.hasInitSection = true;
        } else if (line.starts_with('#')) {
            // Reached only after the known tags were tried. Pending state is untouched, so a
            // comment may stand between a tag and its URI.
            continue;
        } else if (auto url = resolver.resolve(line)) {
            if (variantOpen) {
                playlist.variants.push_back({pendingBandwidth, std::move(*url)});
                pendingBandwidth = 0;
            } else {
                // With a media sequence of 100, the first three segments get 100, 101 and 102. The
                // sum saturates because the playlist may name a start near the 64-bit limit.
                playlist.segments.push_back({.sequence = saturatingSum(mediaSequence, segmentCount),
                                             .url = std::move(*url),
                                             .duration = pendingDuration,
                                             .encrypted = encrypting,
                                             .discontinuity = discontinuity});
                ++segmentCount;
                // Cleared so that a segment without its own "#EXTINF:" gets 0, not the duration of
                // the one before.
                pendingDuration = 0;
                discontinuity = false;
            }
            variantOpen = false;
        }
    }
    return playlist;
}

} // namespace ondaro
