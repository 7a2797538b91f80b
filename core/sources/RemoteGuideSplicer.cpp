/*
 * Reads an XMLTV guide piece by piece into a compact `Parsed` and writes its programmes out again
 * under other channel numbers. `Reader::feed` gathers bytes in `pending`, cuts whole channel and
 * programme elements out of them, and puts a programme's children in a fixed order before
 * `encodeProgramme` packs them into shared text blocks. `finish` has to follow the last piece.
 * From the packed form `appendProgramme` rebuilds an element when a title, a description, episode
 * identifiers or an output fragment is wanted. `channelMap` pairs guide channels with guide
 * numbers, and `writeProgrammeFragment` applies such a pairing.
 */
#include "core/sources/RemoteGuideSplicer.h"

#include "core/sources/UTF8Repair.h"

#include <expat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

// Outside guides are read by substring search over UTF-8 bytes: every delimiter is ASCII, so a
// byte search finds what a character search would. Where a rule counts characters or classifies
// one, code points stand for characters.

namespace ondaro::RemoteGuideSplicer {

namespace {

constexpr std::string_view channelOpen = "<channel";
constexpr std::string_view channelClose = "</channel>";
constexpr std::string_view iconOpen = "<icon";
constexpr std::string_view displayNameOpen = "<display-name";
constexpr std::string_view displayNameClose = "</display-name>";
constexpr std::string_view programmeOpen = "<programme";
constexpr std::string_view programmeClose = "</programme>";
constexpr std::string_view episodeNumOpen = "<episode-num";
constexpr std::string_view episodeNumClose = "</episode-num>";
constexpr std::string_view originalAirDate = "\"original-air-date\"";
constexpr std::string_view untitled = "Untitled";
// A rebuilt programme puts each child on a line of its own and closes on one.
constexpr std::string_view childIndent = "\n      ";
constexpr std::string_view programmeTail = "\n    </programme>";

// These repeat places in `programmeChildOrder` ("date" 4, "sub-title" 1, "episode-num" 13) and
// have to change along with its list.
constexpr int dateRank = 4;
constexpr int subTitleRank = 1;
constexpr int episodeNumRank = 13;

// Lies above the last code point, 0x10FFFF, so that it cannot be mistaken for a decoded character.
constexpr char32_t invalidCodePoint = 0xFFFFFFFF;

// One code point of UTF-8 at `pos` and its length; an ill-formed sequence yields
// `invalidCodePoint` and one byte.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t pos) {
    // `pos` has to lie inside the text. The bytes E2 82 AC give 2, then 2 * 64 + 2 = 130, then 130
    // * 64 + 44 = 8364, which is U+20AC, with length 3.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {invalidCodePoint, 1};
    }
    // A sequence cut off by the end of the text is ill-formed; the test also keeps the loop below
    // within the text.
    if (text.size() - pos < length) {
        return {invalidCodePoint, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            return {invalidCodePoint, 1};
        }
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    // Refuses a longer form than needed (C0 80 for zero is below the minimum of 0x80), values past
    // U+10FFFF and surrogate halves.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {invalidCodePoint, 1};
    }
    return {value, length};
}

bool isNumberCharacter(char32_t c) {
    if (c < 0x80) {
        return c >= '0' && c <= '9';
    }
    if (c == invalidCodePoint) {
        return false;
    }
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The range from tab to carriage return takes in the line feed, vertical tab and form feed.
// Ill-formed bytes are not white space, so trimming stops at them.
bool isWhiteSpaceOrLineBreak(char32_t c) {
    if (c < 0x80) {
        return c == ' ' || (c >= '\t' && c <= '\r');
    }
    return c != invalidCodePoint && u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool isBlankOrTab(char32_t c) {
    if (c < 0x80) {
        return c == ' ' || c == '\t';
    }
    return c != invalidCodePoint && u_isblank(static_cast<UChar32>(c));
}

// The end is found by walking forward, since UTF-8 is decoded from lead bytes: it moves up behind
// each character that is not trimmed. "  ab c " begins at 2, ends at 6 and leaves "ab c". The
// result is a view into `text`, empty when everything is trimmed.
template <typename Predicate>
std::string_view trimmed(std::string_view text, Predicate trims) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [c, length] = decodeAt(text, begin);
        if (!trims(c)) {
            break;
        }
        begin += length;
    }
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        const auto [c, length] = decodeAt(text, pos);
        pos += length;
        if (!trims(c)) {
            end = pos;
        }
    }
    return text.substr(begin, end - begin);
}

std::string_view trimmedText(std::string_view text) {
    return trimmed(text, isWhiteSpaceOrLineBreak);
}

// The byte length of the first `count` code points, or none when the text has fewer.
std::optional<std::size_t> prefixLength(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count; ++n) {
        if (pos >= text.size()) {
            return std::nullopt;
        }
        pos += decodeAt(text, pos).second;
    }
    return pos;
}

bool hasAtLeastCodePoints(std::string_view text, std::size_t count) {
    return prefixLength(text, count).has_value();
}

// Copies the text once, whatever the number of matches, and does not search what it put in. `from`
// must not be empty, or the search would stay in place.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = text.find(from);
    if (pos == std::string::npos) {
        return;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (; pos != std::string::npos; pos = text.find(from, copied)) {
        out.append(text, copied, pos - copied);
        out.append(to);
        copied = pos + from.size();
    }
    out.append(text, copied, std::string::npos);
    text = std::move(out);
}

// Removes every `what` that begins at or after `from`, in place.
void eraseAll(std::string& text, std::size_t from, std::string_view what) {
    std::size_t at = text.find(what, from);
    if (at == std::string::npos) {
        return;
    }
    // Each run between two matches moves down to `kept`: "a<live/>b<live/>c" has its first match
    // at 1, puts b at 1 and c at 2, and is cut to 3 bytes. The two sides joined by a removal are
    // not searched again.
    std::size_t kept = at;
    while (at != std::string::npos) {
        const std::size_t next = text.find(what, at + what.size());
        const std::size_t stop = next == std::string::npos ? text.size() : next;
        const std::size_t run = stop - at - what.size();
        std::char_traits<char>::move(text.data() + kept, text.data() + at + what.size(), run);
        kept += run;
        at = next;
    }
    text.resize(kept);
}

struct ParserDeleter {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

// Tells whether a text is a well-formed XML document on its own. With no DTD in the text, entity
// references other than the five predefined ones are errors, so nothing expands.
class WellFormedness {
public:
    bool check(std::string_view xml) {
        depth_ = 0;
        deepest_ = 0;
        // Creating the parser can fail, and expat takes the length as an int; in either case the
        // text counts as not well formed.
        if (!parser_ || xml.size() > static_cast<std::size_t>(INT_MAX)) {
            return false;
        }
        // A reset clears the handlers and their data too.
        XML_ParserReset(parser_.get(), "UTF-8");
        // Left to itself expat draws a fresh salt from the system on every reset.
        XML_SetHashSalt(parser_.get(), salt_);
        XML_SetUserData(parser_.get(), this);
        XML_SetElementHandler(parser_.get(), &WellFormedness::opened, &WellFormedness::closed);
        // Passed as the final piece, so that an element left open at the end is an error rather
        // than a wait for more.
        return XML_Parse(parser_.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
    }

    // The most levels of elements open at once in the last text checked, as far as it was read.
    int deepest() const { return deepest_; }

private:
    static void XMLCALL opened(void* data, const XML_Char*, const XML_Char**) {
        auto& self = *static_cast<WellFormedness*>(data);
        // The depth goes up before it is compared, so a root element with no children gives 1.
        self.deepest_ = std::max(self.deepest_, ++self.depth_);
    }
    static void XMLCALL closed(void* data, const XML_Char*) { --static_cast<WellFormedness*>(data)->depth_; }

    ParserHandle parser_{XML_ParserCreate("UTF-8")};
    unsigned long salt_ = std::random_device{}();
    int depth_ = 0;
    int deepest_ = 0;
};

// The element text between its open tag's ">" and `close`, or none when a piece is missing.
std::optional<std::string_view> childText(std::string_view element, std::string_view open,
                                          std::string_view close) {
    // `open` comes without its ">", so that a tag with attributes matches too: `<title
    // lang="en">News</title>` gives News. An empty element written with both tags gives an empty
    // view, which is not the same as none.
    const auto openAt = element.find(open);
    if (openAt == std::string_view::npos) {
        return std::nullopt;
    }
    const auto gt = element.find('>', openAt + open.size());
    if (gt == std::string_view::npos) {
        return std::nullopt;
    }
    const auto closeAt = element.find(close, gt);
    if (closeAt == std::string_view::npos) {
        return std::nullopt;
    }
    return element.substr(gt + 1, closeAt - gt - 1);
}

// An element without an id is passed over whole. The id is recorded even when there is no icon or
// name, as `channelMap` asks `channelIDs` whether the guide knows a channel.
void readChannel(std::string_view element, Parsed& parsed) {
    auto id = attribute("id", element);
    if (!id) {
        return;
    }
    parsed.channelIDs.insert(id->value);

    if (const auto iconAt = element.find(iconOpen); iconAt != std::string_view::npos) {
        if (const auto gt = element.find('>', iconAt + iconOpen.size()); gt != std::string_view::npos) {
            auto src = attribute("src", element.substr(iconAt, gt + 1 - iconAt));
            if (src && !src->value.empty()) {
                // Of several elements for one id, the last with a source sets the icon; an empty
                // source does not wipe out an earlier one.
                parsed.icons[id->value] = std::move(src->value);
            }
        }
    }

    for (std::size_t pos = 0;;) {
        const auto open = element.find(displayNameOpen, pos);
        if (open == std::string_view::npos) {
            break;
        }
        const auto gt = element.find('>', open + displayNameOpen.size());
        if (gt == std::string_view::npos) {
            break;
        }
        const auto close = element.find(displayNameClose, gt + 1);
        if (close == std::string_view::npos) {
            break;
        }
        const std::string decoded = decodeEntities(element.substr(gt + 1, close - gt - 1));
        const auto name = trimmedText(decoded);
        if (!name.empty()) {
            // The first channel to use a name keeps it; a later channel with the same name does
            // not replace it.
            parsed.displayNames.try_emplace(std::string(name), id->value);
        }
        pos = close + displayNameClose.size();
    }
}

// Finds closing tags in a programme body. Searching directly is cheapest for ordinary bodies;
// once a child turns out to have no closing tag, every later search could scan to the end of
// the body again, so the closing tags are then indexed once and looked up instead.
class ClosingTags {
public:
    explicit ClosingTags(std::string_view body)
        : body_(body) {}

    // The position of the first "</name>" at or after `from`.
    std::size_t find(std::string_view name, std::size_t from) {
        if (!indexed_) {
            const std::string needle = "</" + std::string(name) + ">";
            const auto at = body_.find(needle, from);
            if (at != std::string_view::npos) {
                return at;
            }
            // The direct search has just shown that no such tag follows, so the index serves later
            // calls only.
            buildIndex();
            return std::string_view::npos;
        }
        const auto it = index_.find(name);
        if (it == index_.end()) {
            return std::string_view::npos;
        }
        // The positions were gathered from front to back and so are in rising order, as the binary
        // search needs.
        const auto at = std::lower_bound(it->second.begin(), it->second.end(), from);
        return at == it->second.end() ? std::string_view::npos : *at;
    }

private:
    void buildIndex() {
        indexed_ = true;
        // Goes on one byte after each "</" rather than behind its ">", so that "</a</b>" still
        // lists a "b", as a direct search would find it.
        for (std::size_t at = body_.find("</"); at != std::string_view::npos; at = body_.find("</", at + 1)) {
            const auto gt = body_.find('>', at + 2);
            if (gt == std::string_view::npos) {
                break;
            }
            index_[body_.substr(at + 2, gt - at - 2)].push_back(at);
        }
    }

    std::string_view body_;
    bool indexed_ = false;
    std::unordered_map<std::string_view, std::vector<std::size_t>> index_;
};

// A kept child: a view of the programme text, or text of its own once rewritten or synthesized.
struct Child {
    // The place in `programmeChildOrder`, by which the children are sorted.
    int rank = 0;
    std::string_view found;
    std::optional<std::string> written;

    // Worked out on each call instead of being stored, since a view of a short `written` would
    // dangle once the sort moves the child.
    std::string_view text() const { return written ? std::string_view(*written) : found; }
};

// A programme element taken apart: its start tag and its kept children in the fixed order.
struct NormalizedProgramme {
    // No start tag or no closing tag: the element is kept as it is.
    bool asWritten = false;
    std::string_view head;
    std::vector<Child> children;
};

// True when a desc child's content holds more than white space once its "</desc>" are removed.
bool hasDescText(std::string_view content) {
    // The content still ends in its own closing tag, which is why it is looked at slice by slice
    // between such tags. "  </desc>" gives a blank slice and an empty one, so the answer is no.
    constexpr std::string_view close = "</desc>";
    for (std::size_t pos = 0; pos <= content.size();) {
        auto end = content.find(close, pos);
        if (end == std::string_view::npos) {
            end = content.size();
        }
        if (!trimmedText(content.substr(pos, end - pos)).empty()) {
            return true;
        }
        pos = end + close.size();
    }
    return false;
}

// True when `pos` lies inside a quoted attribute value of the element's start tag.
bool insideAttributeValue(std::string_view element, std::size_t pos) {
    // Inside double quotes a single quote is plain text, and the other way round; only the kind
    // that opened a value closes it.
    char quote = 0;
    for (std::size_t i = 0; i < pos && i < element.size(); ++i) {
        const char c = element[i];
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == quote) {
            quote = 0;
        }
    }
    return quote != 0;
}

// The guide number as the rewritten attribute writes it.
std::string escapedGuideNumber(std::string_view number) {
    std::string out(number);
    // The ampersand goes first, or those put in by the other replacements would be escaped again.
    // 5&"A becomes 5&amp;&quot;A.
    replaceAll(out, "&", "&amp;");
    replaceAll(out, "\"", "&quot;");
    replaceAll(out, "<", "&lt;");
    return out;
}

// A season-and-episode code (S01E02, s1e2) not glued to a word before it or digits after it.
bool hasSeasonEpisodeCode(std::string_view text) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // Both numbers may have one to four digits. In "show.S01E02" the first s has no digit after
    // it; the S at 5 has digits up to the E at 8 and two more follow, so the answer is yes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((text[i] != 'S' && text[i] != 's') || (i > 0 && isLetter(text[i - 1]))) {
            continue;
        }
        std::size_t j = i + 1;
        while (j < text.size() && isDigit(text[j])) {
            ++j;
        }
        if (j == i + 1 || j - i - 1 > 4 || j >= text.size() || (text[j] != 'E' && text[j] != 'e')) {
            continue;
        }
        std::size_t k = j + 1;
        while (k < text.size() && isDigit(text[k])) {
            ++k;
        }
        if (k > j + 1 && k - j - 1 <= 4) {
            return true;
        }
    }
    return false;
}

// A programme id of the dd_progid kind: EP, SH, MV or SP followed by at least eight digits.
bool hasProgrammeID(std::string_view text) {
    // Ten bytes are the least that fit, two letters and eight digits, so the loop stops where
    // fewer are left. The letters must be upper case and not follow another letter: "EP01234567"
    // counts, "STEP01234567" does not.
    for (std::size_t i = 0; i + 10 <= text.size(); ++i) {
        const auto prefix = text.substr(i, 2);
        if (prefix != "EP" && prefix != "SH" && prefix != "MV" && prefix != "SP") {
            continue;
        }
        if (i > 0 &&
            ((text[i - 1] >= 'A' && text[i - 1] <= 'Z') || (text[i - 1] >= 'a' && text[i - 1] <= 'z'))) {
            continue;
        }
        std::size_t digits = 0;
        while (i + 2 + digits < text.size() && text[i + 2 + digits] >= '0' && text[i + 2 + digits] <= '9') {
            ++digits;
        }
        if (digits >= 8) {
            return true;
        }
    }
    return false;
}

} // namespace

// Built on first use, which the language does a single time even with several threads. The
// transparent comparison lets `normalizedParts` look a name up by a view without making a string.
const std::map<std::string, int, std::less<>>& programmeChildOrder() {
    static const std::map<std::string, int, std::less<>> order = [] {
        // Ranks 0 to 25, in this order.
        static constexpr const char* names[] = {"title",
                                                "sub-title",
                                                "desc",
                                                "credits",
                                                "date",
                                                "category",
                                                "keyword",
                                                "language",
                                                "orig-language",
                                                "length",
                                                "icon",
                                                "url",
                                                "country",
                                                "episode-num",
                                                "video",
                                                "audio",
                                                "previously-shown",
                                                "premiere",
                                                "last-chance",
                                                "new",
                                                "live",
                                                "subtitles",
                                                "rating",
                                                "star-rating",
                                                "review",
                                                "image"};
        std::map<std::string, int, std::less<>> ranks;
        int rank = 0;
        for (const char* name : names) {
            ranks.emplace(name, rank++);
        }
        return ranks;
    }();
    return order;
}

// Replaces four entities; `&apos;` and numeric references stay as written. The result is never
// longer than the input, which the measuring in `Reader::State::programme` builds on.
std::string decodeEntities(std::string_view text) {
    std::string out(text);
    if (out.find('&') == std::string::npos) {
        return out;
    }
    // In this order, one pass each, so that &amp;lt; ends as &lt;.
    replaceAll(out, "&quot;", "\"");
    replaceAll(out, "&lt;", "<");
    replaceAll(out, "&gt;", ">");
    replaceAll(out, "&amp;", "&");
    return out;
}

// Finds a double-quoted attribute with a space or tab before its name, so "id" does not match the
// end of a longer name. In `<icon src="a.png">` the match is at 5, the value runs from 11 up to
// the quote at 16, and `begin` and `end` are 6 and 17: from the name's first letter to just behind
// the closing quote.
std::optional<Attribute> attribute(std::string_view name, std::string_view element) {
    const auto gt = element.find('>');
    if (gt == std::string_view::npos) {
        return std::nullopt;
    }
    const auto startTag = element.substr(0, gt);
    std::string needle;
    needle.reserve(name.size() + 3);
    needle.append(" ").append(name).append("=\"");
    auto at = startTag.find(needle);
    if (at == std::string_view::npos) {
        needle[0] = '\t';
        at = startTag.find(needle);
    }
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const auto valueBegin = at + needle.size();
    // Searched in the whole element, since the value itself may hold the ">" that ended
    // `startTag`.
    const auto quote = element.find('"', valueBegin);
    if (quote == std::string_view::npos) {
        return std::nullopt;
    }
    return Attribute{decodeEntities(element.substr(valueBegin, quote - valueBegin)), at + 1, quote + 1};
}

// "20240101003000 +0100" is half past midnight one hour ahead of UTC, so it gives 23:30 UTC on 31
// December 2023. Another length or form yields none, as does a time without an offset.
std::optional<Date> parseGuideDate(std::string_view text) {
    // "yyyyMMddHHmmss +hhmm"
    if (text.size() != 20 || text[14] != ' ' || (text[15] != '+' && text[15] != '-')) {
        return std::nullopt;
    }
    const auto year = fixedDigits(text, 0, 4), month = fixedDigits(text, 4, 2), day = fixedDigits(text, 6, 2);
    const auto hour = fixedDigits(text, 8, 2), minute = fixedDigits(text, 10, 2),
               second = fixedDigits(text, 12, 2);
    const auto offsetHours = fixedDigits(text, 16, 2), offsetMinutes = fixedDigits(text, 18, 2);
    if (!year || !month || !day || !hour || !minute || !second || !offsetHours || !offsetMinutes) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // `ok` refuses days the calendar lacks, such as 30 February; a second of 60 is refused as
    // well.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59 || *offsetHours > 23 ||
        *offsetMinutes > 59) {
        return std::nullopt;
    }
    const std::int64_t offset = (*offsetHours * 3600 + *offsetMinutes * 60) * (text[15] == '-' ? -1 : 1);
    const std::int64_t seconds =
        std::int64_t{std::chrono::sys_days{date}.time_since_epoch().count()} * 86400 + *hour * 3600 +
        *minute * 60 + *second - offset;
    return dateFromUnixSeconds(static_cast<double>(seconds));
}

namespace {

// Takes an element apart so that `appendNormalized` can write it with ordered children. Text
// between children, and elements whose name has no rank, are dropped. The views in the result
// point into `programme`, which has to stay alive and unchanged while they are in use.
NormalizedProgramme normalizedParts(std::string_view programme) {
    NormalizedProgramme parts;
    const auto firstGT = programme.find('>');
    const auto lastClose = programme.rfind(programmeClose);
    if (firstGT == std::string_view::npos || lastClose == std::string_view::npos || lastClose < firstGT + 1) {
        parts.asWritten = true;
        return parts;
    }
    const auto head = programme.substr(0, firstGT + 1);
    parts.head = head;
    const auto body = programme.substr(firstGT + 1, lastClose - firstGT - 1);
    const auto& order = programmeChildOrder();

    std::vector<Child>& children = parts.children;
    children.reserve(16);
    ClosingTags closingTags(body);
    for (std::size_t pos = 0;;) {
        const auto lt = body.find('<', pos);
        if (lt == std::string_view::npos) {
            break;
        }
        auto nameEnd = body.find_first_of(" \t\n/>", lt + 1);
        if (nameEnd == std::string_view::npos) {
            nameEnd = body.size();
        }
        // A stray closing tag gives an empty name, since the slash ends it at once; it finds no
        // rank below and is passed over.
        const auto name = body.substr(lt + 1, nameEnd - lt - 1);
        const auto gt = body.find('>', nameEnd);
        if (gt == std::string_view::npos) {
            break;
        }
        std::size_t end = gt + 1;
        // A self-closing tag ends at its own ">". Otherwise the child runs to the first closing
        // tag of its name, 3 being the bytes of "</" and ">" around the name. Without one, just
        // the start tag is taken, and if it has a rank, the element later fails the check for
        // well-formedness.
        if (body[gt - 1] != '/') {
            if (const auto close = closingTags.find(name, gt + 1); close != std::string_view::npos) {
                end = close + name.size() + 3;
            }
        }
        const auto text = body.substr(lt, end - lt);
        pos = end;

        const auto rank = order.find(name);
        if (rank == order.end()) {
            continue;
        }
        // The test sees the child from behind its start tag on; a blank description is dropped
        // rather than kept as an empty child.
        if (name == "desc" && !hasDescText(text.substr(text.find('>') + 1))) {
            continue;
        }
        children.push_back({rank->second, text, std::nullopt});
    }

    // Nothing is made from the start time for a programme that had no usable child.
    if (children.empty()) {
        return parts;
    }

    // Shortens an air date that carries a time to its day: "2024-01-05T20:00" has 16 characters
    // and its first ten are digits and hyphens, so "2024-01-05" stays. A value of ten characters
    // or fewer is left alone.
    for (auto& child : children) {
        const auto text = child.text();
        if (text.find(originalAirDate) == std::string_view::npos) {
            continue;
        }
        const auto gt = text.find('>');
        if (gt == std::string_view::npos) {
            continue;
        }
        const auto close = text.find(episodeNumClose, gt + 1);
        if (close == std::string_view::npos) {
            continue;
        }
        const auto value = trimmed(text.substr(gt + 1, close - gt - 1), isBlankOrTab);
        const auto dayLength = prefixLength(value, 10);
        if (!dayLength || !hasAtLeastCodePoints(value, 11)) {
            continue;
        }
        bool isDay = true;
        for (std::size_t i = 0; i < *dayLength && isDay;) {
            const auto [c, length] = decodeAt(value, i);
            isDay = c == '-' || isNumberCharacter(c);
            i += length;
        }
        if (isDay) {
            std::string cut(text.substr(0, gt + 1));
            cut.append(value.substr(0, *dayLength)).append(episodeNumClose);
            child.written = std::move(cut);
        }
    }

    const auto start = attribute("start", programme);
    // Counts the number characters at the front of the start: 8 make up the day, 12 the day, hour
    // and minute. With fewer than 12, no child is made from it.
    std::size_t runLength = 0;
    std::size_t runCount = 0;
    std::size_t ymdLength = 0;
    if (start) {
        const std::string_view value = start->value;
        while (runLength < value.size()) {
            const auto [c, length] = decodeAt(value, runLength);
            if (!isNumberCharacter(c)) {
                break;
            }
            runLength += length;
            if (++runCount == 8) {
                ymdLength = runLength;
            }
        }
    }
    if (runCount >= 12) {
        const std::string_view value = start->value;
        const auto ymd = value.substr(0, ymdLength);
        // The inner length cannot be none: at least 12 characters were counted, so four are left
        // behind the first eight.
        const auto hm = value.substr(ymdLength, *prefixLength(value.substr(ymdLength), 4));
        const auto hasRank = [&](int rank) {
            return std::any_of(children.begin(), children.end(),
                               [&](const Child& c) { return c.rank == rank; });
        };
        if (!hasRank(dateRank)) {
            children.push_back({dateRank, {}, "<date>" + std::string(ymd) + "</date>"});
        }
        // An episode number of another system, such as an original air date, does not count here,
        // so the made one is added beside it.
        const bool hasEpisodeNumber = std::any_of(children.begin(), children.end(), [](const Child& c) {
            const auto text = c.text();
            return c.rank == episodeNumRank && (text.find("system=\"xmltv_ns\"") != std::string_view::npos ||
                                                text.find("system=\"onscreen\"") != std::string_view::npos ||
                                                text.find("system=\"dd_progid\"") != std::string_view::npos);
        });
        if (hasRank(subTitleRank) && !hasEpisodeNumber) {
            // A start of "20240105203000 +0000" gives EP20240105.2030. It is made for programmes
            // with a sub-title only, one number for each start minute.
            std::string number = "<episode-num system=\"dd_progid\">EP";
            number.append(ymd).append(".").append(hm).append(episodeNumClose);
            children.push_back({episodeNumRank, {}, std::move(number)});
        }
    }

    // Stable, so that children of one rank keep their order in the document and a made one follows
    // them.
    std::stable_sort(children.begin(), children.end(),
                     [](const Child& a, const Child& b) { return a.rank < b.rank; });
    return parts;
}

void appendNormalized(std::string& out, const NormalizedProgramme& parts, std::string_view programme) {
    if (parts.asWritten) {
        out.append(programme);
        return;
    }
    if (parts.children.empty()) {
        out.append(parts.head).append(programmeClose);
        return;
    }
    std::size_t size = parts.head.size() + programmeTail.size();
    for (const auto& child : parts.children) {
        size += child.text().size() + childIndent.size();
    }
    out.reserve(out.size() + size);
    out.append(parts.head);
    for (const auto& child : parts.children) {
        out.append(childIndent).append(child.text());
    }
    out.append(programmeTail);
}

} // namespace

std::string normalizedProgrammeXML(std::string_view programme) {
    std::string out;
    appendNormalized(out, normalizedParts(programme), programme);
    return out;
}

namespace {

// Cuts a text to at most `maxBytes` at a character boundary; true when it cut.
bool cutToBound(std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) {
        return false;
    }
    // `text[end]` is the first byte to go; while it continues a character, the cut moves back
    // towards that character's lead byte. For "ab" and the bytes E2 82 AC with a bound of 4, it
    // moves from 4 to 2 and leaves "ab".
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return true;
}

// What the allocator takes for a block of this size: a word of its own, rounded up to 16 bytes.
std::size_t blockBytes(std::size_t size) {
    // With words of 8 bytes, a size of 40 gives (48 + 15) / 16 * 16 = 48; nothing counts for less
    // than 32.
    return std::max<std::size_t>(32, (size + sizeof(void*) + 15) / 16 * 16);
}

std::size_t heapBytes(const std::string& text) {
    // Short texts live inside the string itself.
    return text.capacity() > 15 ? blockBytes(text.capacity() + 1) : 0;
}

// MARK: the held form of a programme
//
// A programme's element is held in the guide's text as its children, each as a LEB128 code and
// then its bytes: code 0 stands for the "<date>" child made from the start time, 1 for the
// "dd_progid" episode number made from it, and n + 2 for n bytes as written. The start tag goes
// before them (with its length first) unless it is the plain ` start stop channel` tag, which is
// rebuilt from the entry; every child takes a line of its own and the closing tag one more.

constexpr std::size_t dateCode = 0;
constexpr std::size_t episodeCode = 1;
// Added to a child's length to keep it clear of the two codes above: a child of 10 bytes is coded
// as 12.
constexpr std::size_t literalCode = 2;
constexpr std::size_t firstTextBlockBytes = 4096;
constexpr std::size_t largestTextBlockBytes = 1024 * 1024;
constexpr std::size_t guideDateLength = 20;

// A guide time's UTC offset ("+hhmm" or "-hhmm"; the text is one `parseGuideDate` took): its
// minutes twice over, the low bit set for a minus, so that "-0000" is kept apart from "+0000".
std::uint16_t zoneCode(std::string_view dateText) {
    // "+0530" is 330 minutes and gives 660, "-0800" is 480 and gives 961. The largest offset
    // `parseGuideDate` takes, 23:59, gives at most 2879, well within 16 bits.
    const int minutes = *fixedDigits(dateText, 16, 2) * 60 + *fixedDigits(dateText, 18, 2);
    return static_cast<std::uint16_t>(minutes * 2 + (dateText[15] == '-' ? 1 : 0));
}

// The time as `parseGuideDate` reads it, written with the offset `zone` stands for, into
// `guideDateLength` characters.
void writeGuideDate(char* text, Date date, std::uint16_t zone) {
    const int minutes = zone / 2;
    const bool minus = (zone & 1) != 0;
    // `parseGuideDate` took the offset away, so adding it back gives the local time as first
    // written.
    const std::int64_t local = static_cast<std::int64_t>(std::llround(unixSeconds(date))) +
                               std::int64_t{minutes} * 60 * (minus ? -1 : 1);
    // Division rounds toward zero, so a time before 1970 needs the correction below: -1 gives day
    // 0 and second -1, which become day -1 and second 86399.
    std::int64_t days = local / 86400;
    std::int64_t second = local % 86400;
    if (second < 0) {
        second += 86400;
        --days;
    }
    // Neighbouring programmes mostly fall on the same day.
    thread_local std::int64_t lastDays = std::numeric_limits<std::int64_t>::min();
    thread_local std::chrono::year_month_day day;
    // The starting value of `lastDays` matches no day a guide time can fall on, so a thread's
    // first call fills `day`.
    if (days != lastDays) {
        day = std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{days}}};
        lastDays = days;
    }
    // By hand rather than by a formatter: a large guide writes two of these per programme.
    const auto put = [text](std::size_t at, std::int64_t value, std::size_t digits) {
        for (std::size_t i = digits; i-- > 0; value /= 10) {
            text[at + i] = static_cast<char>('0' + value % 10);
        }
    };
    put(0, static_cast<int>(day.year()), 4);
    put(4, static_cast<unsigned>(day.month()), 2);
    put(6, static_cast<unsigned>(day.day()), 2);
    put(8, second / 3600, 2);
    put(10, second % 3600 / 60, 2);
    put(12, second % 60, 2);
    text[14] = ' ';
    text[15] = minus ? '-' : '+';
    put(16, minutes / 60, 2);
    put(18, minutes % 60, 2);
}

void appendGuideDate(std::string& out, Date date, std::uint16_t zone) {
    char text[guideDateLength];
    writeGuideDate(text, date, zone);
    out.append(text, guideDateLength);
}

// The layout has to stay exact to the byte: `encodeProgramme` compares it with the tag that was
// read and marks a tag for rebuilding only when they are the same. `channel` goes in as given,
// with no escaping here.
void appendStartTag(std::string& out, const Parsed::Entry& entry, std::string_view channel) {
    out.append("<programme start=\"");
    appendGuideDate(out, entry.start, entry.startZone);
    out.append("\" stop=\"");
    appendGuideDate(out, entry.stop, entry.stopZone);
    out.append("\" channel=\"").append(channel).append("\">");
}

// The children `normalizedParts` makes from the start time when they are missing.
void appendMadeDate(std::string& out, std::string_view startText) {
    // Has to give the same bytes as `normalizedParts`, as does `appendMadeEpisode`; otherwise
    // `encodeProgramme` would not recognise the child and would store it in full.
    out.append("<date>").append(startText.substr(0, 8)).append("</date>");
}

void appendMadeEpisode(std::string& out, std::string_view startText) {
    out.append("<episode-num system=\"dd_progid\">EP")
        .append(startText.substr(0, 8))
        .append(".")
        .append(startText.substr(8, 4))
        .append(episodeNumClose);
}

// Seven bits go into a byte, the lowest first, with the high bit set while more follow: 300
// becomes AC 02.
void appendCode(std::string& out, std::size_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// None when the text ends inside the code.
std::optional<std::size_t> readCode(std::string_view text, std::size_t& pos) {
    std::size_t value = 0;
    for (int shift = 0; pos < text.size() && shift < 64; shift += 7) {
        const auto byte = static_cast<unsigned char>(text[pos++]);
        value |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

std::string_view heldText(const Parsed& guide, const Parsed::Entry& entry) {
    // The view holds as long as the guide's blocks are left alone; a block number outside them
    // gives an empty text.
    if (entry.block >= guide.text.size()) {
        return {};
    }
    return std::string_view(guide.text[entry.block]).substr(entry.offset, entry.size);
}

// The programme element, its start tag (when rebuilt) naming `channel`.
void appendProgramme(std::string& out, const Parsed& guide, const Parsed::Entry& entry,
                     std::string_view channel) {
    // Reads back what `encodeProgramme` wrote: the start tag according to the form, then code
    // after code to the end of the held text.
    const std::string_view held = heldText(guide, entry);
    if (entry.form == Parsed::Form::asWritten) {
        out.append(held);
        return;
    }
    std::size_t pos = 0;
    // Only a rebuilt tag names the `channel` passed in; a stored one keeps the id it was read
    // with.
    if (entry.form == Parsed::Form::rebuiltStartTag) {
        appendStartTag(out, entry, channel);
    } else {
        const auto length = readCode(held, pos).value_or(0);
        out.append(held.substr(pos, length));
        pos = std::min(held.size(), pos + length);
    }
    char startText[guideDateLength];
    bool startWritten = false;
    while (pos < held.size()) {
        const auto code = readCode(held, pos);
        if (!code) {
            break;
        }
        out.append(childIndent);
        if (*code < literalCode) {
            if (!startWritten) {
                writeGuideDate(startText, entry.start, entry.startZone);
                startWritten = true;
            }
            (*code == dateCode ? appendMadeDate
                               : appendMadeEpisode)(out, std::string_view(startText, guideDateLength));
        } else {
            const std::size_t length = *code - literalCode;
            out.append(held.substr(pos, length));
            // The minimum keeps `pos` inside the text when a length reaches past its end.
            pos = std::min(held.size(), pos + length);
        }
    }
    out.append(programmeTail);
}

// Adds `held` to the guide's text for `entry`; false when it is too large to be placed.
bool holdText(Parsed& guide, Parsed::Entry& entry, std::string_view held) {
    if (held.size() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    auto& blocks = guide.text;
    // A block is filled only up to its reserved room, so appending does not move its bytes. A text
    // that does not fit opens a new block, twice as large up to 1 MiB, or as large as the text
    // itself if that is more; the tail of the old block stays unused.
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < held.size()) {
        if (blocks.size() >= std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        const std::size_t next = blocks.empty()
                                     ? firstTextBlockBytes
                                     : std::min(largestTextBlockBytes, blocks.back().capacity() * 2);
        blocks.emplace_back().reserve(std::max(next, held.size()));
    }
    auto& block = blocks.back();
    if (block.size() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    entry.block = static_cast<std::uint32_t>(blocks.size() - 1);
    entry.offset = static_cast<std::uint32_t>(block.size());
    entry.size = static_cast<std::uint32_t>(held.size());
    block.append(held);
    return true;
}

// What a parsed programme holds of its element: `parts` as the guide text codes them, or the
// normalized element as it is when it has no children to code. `scratch` is working room.
void encodeProgramme(Parsed::Entry& entry, const NormalizedProgramme& parts, std::string_view normalized,
                     std::string_view channel, std::string& held, std::string& scratch) {
    // The entry's times and zones have to be set beforehand, because the start tag and the made
    // children are compared with what they give.
    held.clear();
    if (parts.asWritten || parts.children.empty()) {
        entry.form = Parsed::Form::asWritten;
        held.append(normalized);
        return;
    }
    scratch.clear();
    appendStartTag(scratch, entry, channel);
    // An id with an entity in it, or another order of attributes, makes a difference here, and the
    // tag is then stored as read.
    if (scratch == parts.head) {
        entry.form = Parsed::Form::rebuiltStartTag;
    } else {
        entry.form = Parsed::Form::storedStartTag;
        appendCode(held, parts.head.size());
        held.append(parts.head);
    }
    scratch.clear();
    appendGuideDate(scratch, entry.start, entry.startZone);
    const std::string startText = scratch;
    scratch.clear();
    appendMadeDate(scratch, startText);
    const std::size_t dateLength = scratch.size();
    appendMadeEpisode(scratch, startText);
    const std::string_view madeDate = std::string_view(scratch).substr(0, dateLength);
    const std::string_view madeEpisode = std::string_view(scratch).substr(dateLength);
    for (const auto& child : parts.children) {
        const auto text = child.text();
        // Compared by content, so a child that the guide itself wrote in the made form is coded in
        // one byte as well.
        if (text == madeDate) {
            appendCode(held, dateCode);
        } else if (text == madeEpisode) {
            appendCode(held, episodeCode);
        } else {
            appendCode(held, text.size() + literalCode);
            held.append(text);
        }
    }
}

} // namespace

struct Reader::State {
    ReadLimits limits;
    ReadCounts counts;
    Parsed parsed;
    std::string pending; // bytes not yet taken into an element or passed over
    // Programme key (channel, start and stop as written) → the first entry with that key's hash;
    // a hash rather than the key itself, since a large guide has a million of them.
    std::unordered_map<std::size_t, std::size_t> seen;
    WellFormedness wellFormedness;
    std::unordered_map<std::string, std::uint32_t> channelIndex; // → its place in `entryChannels`
    std::string key;
    // Working room, kept between programmes.
    std::string normalized;
    std::string held;
    std::string scratch;

    // Turns one element into an entry or drops it. A missing attribute, a time `parseGuideDate`
    // refuses and a repeat are dropped without a count; impossible times and times outside the
    // window are counted.
    void programme(std::string_view element) {
        auto channel = attribute("channel", element);
        const auto startText = attribute("start", element);
        const auto stopText = attribute("stop", element);
        if (!channel || !startText || !stopText) {
            return;
        }
        const auto start = parseGuideDate(startText->value);
        const auto stop = start ? parseGuideDate(stopText->value) : std::nullopt;
        if (!start || !stop) {
            return;
        }
        if (limits.dropImpossibleTimes &&
            (*stop <= *start || *stop - *start > Seconds(maxProgrammeSeconds))) {
            ++counts.impossibleTimes;
            return;
        }
        // A programme that merely touches the window is dropped, one that overlaps it is kept:
        // with a window from 10:00, a stop at 10:00 is out and one at 10:01 is in.
        if ((limits.keepFrom && *stop <= *limits.keepFrom) ||
            (limits.keepUntil && *start >= *limits.keepUntil)) {
            ++counts.outsideWindow;
            return;
        }
        key.clear();
        key.append(channel->value).append("|").append(startText->value).append("|").append(stopText->value);
        // The number offered is the list's present length, which is the place a new id takes in
        // the next step.
        const auto [known, isNewChannel] =
            channelIndex.try_emplace(channel->value, static_cast<std::uint32_t>(parsed.entryChannels.size()));
        if (isNewChannel) {
            parsed.entryChannels.push_back(channel->value);
        }
        const std::uint32_t channelNumber = known->second;
        const auto [earlier, isNew] = seen.try_emplace(std::hash<std::string>{}(key), parsed.entries.size());
        if (!isNew) {
            // The same hash for another key is all but impossible; it would have to be the same
            // channel at the same instants (written with other offsets) to be taken for a repeat.
            const auto& first = parsed.entries[earlier->second];
            // On a real clash of hashes the programme is kept, and `seen` goes on pointing at the
            // first one.
            if (first.channel == channelNumber && first.start == *start && first.stop == *stop) {
                return;
            }
        }

        Parsed::Entry entry;
        entry.channel = channelNumber;
        entry.start = *start;
        entry.stop = *stop;
        entry.startZone = zoneCode(startText->value);
        entry.stopZone = zoneCode(stopText->value);
        // The title and description stay in the element; they are only measured here, so that
        // what `title` and `description` will cut is counted.
        if (const auto title = childText(element, "<title", "</title>");
            title && title->size() > limits.maxTitleBytes &&
            decodeEntities(*title).size() > limits.maxTitleBytes) {
            ++counts.textsCut;
        }
        // The raw size is tested first: decoding and trimming only shorten a text, so one within
        // the bound need not be decoded.
        if (const auto desc = childText(element, "<desc", "</desc>");
            desc && desc->size() > limits.maxDescriptionBytes &&
            trimmedText(decodeEntities(*desc)).size() > limits.maxDescriptionBytes) {
            ++counts.textsCut;
        }
        const auto parts = normalizedParts(element);
        normalized.clear();
        appendNormalized(normalized, parts, element);
        // The check runs on the normalized text, as that is what will be written, not on the
        // element as read. An entry that fails is kept with its mark, and `unusableMarkup` counts
        // it. The depth read next belongs to this same check.
        entry.wellFormed = wellFormedness.check(normalized);
        entry.nestedTooDeep = wellFormedness.deepest() > maxProgrammeDepth;
        encodeProgramme(entry, parts, normalized, channel->value, held, scratch);
        if (holdText(parsed, entry, held)) {
            parsed.entries.push_back(entry);
        }
    }

    // `counts` takes in channels and programmes alike, while `overLongProgrammes` leaves channels
    // out, since `unusableMarkup` reports on programmes.
    void passOverLong(std::string_view close) {
        ++counts.overLongElements;
        if (close == programmeClose) {
            ++parsed.overLongProgrammes;
        }
    }

    // Takes every whole element out of `pending`; at the end of the text, an element that never
    // closes is passed over like any other text.
    void drain(bool atEnd) {
        // Everything before `pos` is dealt with and leaves `pending` at the end; whatever begins
        // at `pos` waits for the next piece.
        std::size_t pos = 0;
        for (;;) {
            const auto lt = pending.find('<', pos);
            if (lt == std::string::npos) {
                pos = pending.size();
                break;
            }
            // A piece may end in the middle of a name. "<progr" waits for the rest, while "<p>"
            // can become neither name and is stepped over.
            const std::string_view rest = std::string_view(pending).substr(lt);
            std::string_view close;
            if (rest.starts_with(channelOpen)) {
                close = channelClose;
            } else if (rest.starts_with(programmeOpen)) {
                close = programmeClose;
            } else if (!atEnd && rest.size() < programmeOpen.size() &&
                       (std::string_view(channelOpen).starts_with(rest) ||
                        std::string_view(programmeOpen).starts_with(rest))) {
                // The name may go on in the next piece.
                pos = lt;
                break;
            } else {
                pos = lt + 1;
                continue;
            }
            const std::size_t openLength = close == channelClose ? channelOpen.size() : programmeOpen.size();
            const auto closeAt = pending.find(close, lt + openLength);
            if (closeAt == std::string::npos) {
                // An open element waits for its end only while it is within the limit, which
                // bounds what `pending` holds between pieces. Once over it, just its "<" is
                // stepped over, so that a complete element further on is still found and the same
                // start is not counted again.
                if (atEnd || pending.size() - lt > limits.maxElementBytes) {
                    if (!atEnd) {
                        passOverLong(close);
                    }
                    pos = lt + 1;
                    continue;
                }
                pos = lt;
                break;
            }
            const std::size_t end = closeAt + close.size();
            // An over-long element whose end is in sight is skipped whole, unlike the open one
            // above.
            if (end - lt > limits.maxElementBytes) {
                passOverLong(close);
                pos = end;
                continue;
            }
            std::string_view element = std::string_view(pending).substr(lt, end - lt);
            // Declared outside the test, because `element` may point into it until the end of the
            // round. Repairing whole elements means that a character split between two pieces has
            // been joined again by now.
            std::string repaired;
            if (limits.repairUTF8) {
                repaired = repairedUTF8(
                    std::span(reinterpret_cast<const std::uint8_t*>(element.data()), element.size()));
                element = repaired;
            }
            if (close == channelClose) {
                readChannel(element, parsed);
            } else {
                programme(element);
            }
            pos = end;
        }
        pending.erase(0, pos);
    }
};

Reader::Reader(ReadLimits limits)
    : state_(std::make_unique<State>()) {
    state_->limits = limits;
}

Reader::~Reader() = default;

// Gives the list and the hash table their room ahead of time; a wrong number costs room or time,
// not correctness.
void Reader::reserve(std::size_t programmes) {
    state_->parsed.entries.reserve(programmes);
    state_->seen.reserve(programmes);
}

// Pieces may be cut anywhere, even inside a tag or a character.
void Reader::feed(std::string_view text) {
    state_->pending.append(text);
    state_->drain(false);
}

// Ends the reading: the result is moved out, so the reader is of no use for more text, but
// `counts` can still be asked. The working tables are given up first, before shrinking makes its
// copies.
Parsed Reader::finish() {
    state_->drain(true);
    state_->pending.clear();
    state_->seen = {};
    state_->channelIndex = {};
    if (!state_->parsed.text.empty()) {
        state_->parsed.text.back().shrink_to_fit();
    }
    state_->parsed.entryChannels.shrink_to_fit();
    for (auto& [id, icon] : state_->parsed.icons) {
        (void)id;
        // A cut address would lead somewhere else, so an over-long icon is emptied and then
        // removed, though it counts among the texts cut.
        if (icon.size() > state_->limits.maxIconBytes) {
            icon.clear();
            ++state_->counts.textsCut;
        }
    }
    std::erase_if(state_->parsed.icons, [](const auto& entry) { return entry.second.empty(); });
    return std::move(state_->parsed);
}

const ReadCounts& Reader::counts() const {
    return state_->counts;
}

// Reads a guide already whole in memory with the default limits. The closing tags give the highest
// number of programmes there can be, so the list need not grow while reading.
Parsed parse(std::string_view text) {
    std::size_t closings = 0;
    for (auto at = text.find(programmeClose); at != std::string_view::npos;
         at = text.find(programmeClose, at + programmeClose.size())) {
        ++closings;
    }
    Reader reader;
    reader.reserve(closings);
    reader.feed(text);
    return reader.finish();
}

// Rebuilds the whole element to read one child. "Untitled" stands in for a missing title, while an
// empty one stays empty. The bound applies after decoding, to the characters a reader of the title
// sees.
std::string title(const Parsed& guide, const Parsed::Entry& entry, std::size_t maxBytes) {
    const std::string xml = guide.xml(entry);
    const auto text = childText(xml, "<title", "</title>");
    std::string decoded = text ? decodeEntities(*text) : std::string(untitled);
    cutToBound(decoded, maxBytes);
    return decoded;
}

std::optional<std::string> description(const Parsed& guide, const Parsed::Entry& entry,
                                       std::size_t maxBytes) {
    const std::string xml = guide.xml(entry);
    const auto text = childText(xml, "<desc", "</desc>");
    if (!text) {
        return std::nullopt;
    }
    const std::string decoded = decodeEntities(*text);
    // Trimmed before the cut, so that leading white space does not use up the bound; a blank
    // description counts as none.
    std::string desc(trimmedText(decoded));
    if (desc.empty()) {
        return std::nullopt;
    }
    cutToBound(desc, maxBytes);
    return desc;
}

std::size_t approximateBytes(const Parsed& parsed) {
    // Counts capacities, not sizes, as unused room is held too. `RemoteSourceStore` weighs its
    // parse cache by this sum.
    std::size_t bytes = sizeof(Parsed) + blockBytes(parsed.entries.capacity() * sizeof(Parsed::Entry));
    bytes += blockBytes(parsed.text.capacity() * sizeof(std::string));
    for (const auto& block : parsed.text) {
        bytes += heapBytes(block);
    }
    bytes += blockBytes(parsed.entryChannels.capacity() * sizeof(std::string));
    for (const auto& id : parsed.entryChannels) {
        bytes += heapBytes(id);
    }
    // A tree node holds its pair and about four words besides.
    constexpr std::size_t nodeBytes = 4 * sizeof(void*);
    for (const auto& [name, id] : parsed.displayNames) {
        bytes += blockBytes(nodeBytes + 2 * sizeof(std::string)) + heapBytes(name) + heapBytes(id);
    }
    for (const auto& id : parsed.channelIDs) {
        bytes += blockBytes(nodeBytes + sizeof(std::string)) + heapBytes(id);
    }
    for (const auto& [id, icon] : parsed.icons) {
        bytes += blockBytes(nodeBytes + 2 * sizeof(std::string)) + heapBytes(id) + heapBytes(icon);
    }
    return bytes;
}

// Maps guide channel ids to guide numbers in two rounds. The first takes every channel with a
// `tvgId`, where the last of two with the same id wins. The second goes by display name, for
// channels without an id or with one the guide does not list.
std::map<std::string, std::string> channelMap(std::span<const RemoteChannelRecord> channels,
                                              const Parsed* guide) {
    std::map<std::string, std::string> map;
    const auto hasTvgID = [](const RemoteChannelRecord& c) { return c.tvgId && !c.tvgId->empty(); };
    for (const auto& channel : channels) {
        if (hasTvgID(channel)) {
            map[*channel.tvgId] = channel.guideNumber;
        }
    }
    if (guide == nullptr || guide->displayNames.empty()) {
        return map;
    }

    // An id given out in the first round, or to an earlier channel in the second, is not given out
    // again.
    std::set<std::string> used;
    for (const auto& [id, number] : map) {
        used.insert(id);
    }
    for (const auto& channel : channels) {
        if (hasTvgID(channel) && guide->channelIDs.contains(*channel.tvgId)) {
            continue;
        }
        std::vector<std::string_view> candidates;
        if (hasTvgID(channel)) {
            // For "7.news" the names tried are "news", then "7.news", then the guide number and
            // the channel's name; the first that the guide knows and that is still free ends the
            // search.
            const std::string_view tvgID = *channel.tvgId;
            if (const auto dot = tvgID.find('.'); dot != std::string_view::npos) {
                candidates.push_back(tvgID.substr(dot + 1));
            }
            candidates.push_back(tvgID);
        }
        candidates.push_back(channel.guideNumber);
        candidates.push_back(channel.name);
        for (const auto candidate : candidates) {
            if (candidate.empty()) {
                continue;
            }
            const auto named = guide->displayNames.find(std::string(candidate));
            if (named == guide->displayNames.end() || used.contains(named->second)) {
                continue;
            }
            map[named->second] = channel.guideNumber;
            used.insert(named->second);
            break;
        }
    }
    return map;
}

// Hands `out` one programme at a time, in the guide's order, under its new number. The text passed
// is reused for the next programme, so `out` has to copy what it keeps. With an empty map nothing
// is written.
void writeProgrammeFragment(const Parsed& guide, const std::map<std::string, std::string>& idMap,
                            bool stripLive, const std::function<void(std::string_view)>& out,
                            const std::function<bool(const Parsed::Entry&)>& keep) {
    if (idMap.empty()) {
        return;
    }
    // Each guide number once: escaped, and refused when even escaped it cannot stand in an
    // attribute (a control character, broken UTF-8).
    std::map<std::string_view, std::optional<std::string>> numbers;
    {
        WellFormedness wellFormedness;
        for (const auto& [id, number] : idMap) {
            if (numbers.contains(number)) {
                continue;
            }
            auto escaped = escapedGuideNumber(number);
            const bool usable = wellFormedness.check("<a b=\"" + escaped + "\"/>");
            numbers.emplace(number, usable ? std::optional(std::move(escaped)) : std::nullopt);
        }
    }
    // Each channel's number looked up once, rather than once for each of its programmes.
    std::vector<const std::optional<std::string>*> numberOfChannel(guide.entryChannels.size(), nullptr);
    for (std::size_t i = 0; i < guide.entryChannels.size(); ++i) {
        if (const auto mapped = idMap.find(guide.entryChannels[i]); mapped != idMap.end()) {
            // A null pointer marks a channel that is not in `idMap`, an empty optional one whose
            // number was refused; both are skipped below. The pointers stay valid because
            // `numbers` is not changed after this.
            numberOfChannel[i] = &numbers.at(mapped->second);
        }
    }

    std::string programme;
    std::string xml;
    for (const auto& entry : guide.entries) {
        if (!entry.usableMarkup() || entry.channel >= numberOfChannel.size()) {
            continue;
        }
        const auto* number = numberOfChannel[entry.channel];
        // `keep` is asked last, so it sees only programmes with usable markup and a number.
        if (number == nullptr || !*number || (keep && !keep(entry))) {
            continue;
        }
        programme.clear();
        if (entry.form == Parsed::Form::rebuiltStartTag) {
            appendProgramme(programme, guide, entry, **number);
        } else {
            xml.clear();
            appendProgramme(xml, guide, entry, guide.channelID(entry));
            const auto channel = attribute("channel", xml);
            // A match inside another attribute's quoted value is no attribute at all; rewriting
            // it would break the element, so the programme is left out instead.
            if (channel && insideAttributeValue(xml, channel->begin)) {
                continue;
            }
            if (channel) {
                // With `begin` at the name and `end` behind the closing quote, the text on both
                // sides is copied untouched, including the space before the name.
                programme.append(xml, 0, channel->begin);
                programme.append("channel=\"").append(**number).append("\"");
                programme.append(xml, channel->end, std::string::npos);
            } else {
                programme.append(xml);
            }
        }
        if (stripLive) {
            // Covers these three spellings; a live element with attributes or content stays.
            eraseAll(programme, 0, "<live/>");
            eraseAll(programme, 0, "<live />");
            eraseAll(programme, 0, "<live></live>");
        }
        programme.append("\n");
        out(programme);
    }
}

// A programme counts under one heading: a malformed one is not looked at for its depth, which was
// measured only as far as the parser got.
UnusableMarkup unusableMarkup(const Parsed& guide) {
    UnusableMarkup counts;
    counts.overLong = guide.overLongProgrammes;
    for (const auto& entry : guide.entries) {
        if (!entry.wellFormed) {
            ++counts.malformed;
        } else if (entry.nestedTooDeep) {
            ++counts.nestedTooDeep;
        }
    }
    return counts;
}

// Gathers the pieces in one string, so memory grows with all matching programmes, while
// `writeProgrammeFragment` holds one at a time.
std::string programmeFragment(const Parsed& guide, const std::map<std::string, std::string>& idMap,
                              bool stripLive) {
    std::string out;
    writeProgrammeFragment(guide, idMap, stripLive, [&out](std::string_view text) { out.append(text); });
    return out;
}

std::string Parsed::xml(const Entry& entry) const {
    std::string out;
    appendProgramme(out, *this, entry, channelID(entry));
    return out;
}

void Parsed::add(std::string_view channelID, Date start, Date stop, std::string_view xml, bool wellFormed) {
    // For guides made by hand, which are small: a reader interns its channels by a table.
    const auto known = std::find(entryChannels.begin(), entryChannels.end(), channelID);
    Entry entry;
    // Taken before the id is added, because adding may invalidate `known`. For a new id it is the
    // list's length, the place the id then gets.
    entry.channel = static_cast<std::uint32_t>(known - entryChannels.begin());
    if (known == entryChannels.end()) {
        entryChannels.emplace_back(channelID);
    }
    entry.start = start;
    entry.stop = stop;
    entry.wellFormed = wellFormed;
    if (holdText(*this, entry, xml)) {
        entries.push_back(entry);
    }
}

// A programme is airing from its start up to, but not including, its stop; the first such entry in
// the list decides. Otherwise a programme that ends after `at` gives nothingScheduled, and none at
// all gives unguided.
Parsed::ScheduleState Parsed::scheduleState(const std::string& channelID, Date at) const {
    const auto known = std::find(entryChannels.begin(), entryChannels.end(), channelID);
    // An unknown id gives the list's length, which is no channel's place, so the answer ends as
    // unguided.
    const auto channel = static_cast<std::size_t>(known - entryChannels.begin());
    bool endsLater = false;
    for (const auto& entry : entries) {
        if (entry.channel != channel || entry.stop <= at) {
            continue;
        }
        endsLater = true;
        if (entry.start <= at) {
            return {ScheduleState::Kind::airing, episodeIdentifiers(xml(entry))};
        }
    }
    return {endsLater ? ScheduleState::Kind::nothingScheduled : ScheduleState::Kind::unguided, {}};
}

std::vector<std::string> episodeIdentifiers(std::string_view programmeXML) {
    std::vector<std::string> identifiers;
    for (std::size_t pos = 0;;) {
        const auto open = programmeXML.find(episodeNumOpen, pos);
        if (open == std::string_view::npos) {
            break;
        }
        const auto gt = programmeXML.find('>', open + episodeNumOpen.size());
        if (gt == std::string_view::npos) {
            break;
        }
        const auto close = programmeXML.find(episodeNumClose, gt + 1);
        if (close == std::string_view::npos) {
            break;
        }
        pos = close + episodeNumClose.size();
        const std::string decoded = decodeEntities(programmeXML.substr(gt + 1, close - gt - 1));
        const auto value = trimmedText(decoded);
        // Because `matchesAiring` looks for these inside addresses, short values are left out:
        // "1.2" has three characters and goes, "S01E02" stays. "0 . 1 ." goes for its spaces.
        if (hasAtLeastCodePoints(value, 4) && value.find(' ') == std::string_view::npos) {
            identifiers.emplace_back(value);
        }
    }
    return identifiers;
}

// There are three answers: true when a candidate contains an identifier, false when the candidates
// name an episode but none fits, and none when there is nothing to judge by. For the identifier
// S01E02, an address with S01E03 gives false, and one with no episode code or programme id gives
// none.
std::optional<bool> matchesAiring(std::span<const std::string> candidates,
                                  std::span<const std::string> identifiers) {
    if (identifiers.empty() || candidates.empty()) {
        return std::nullopt;
    }
    for (const auto& candidate : candidates) {
        for (const auto& identifier : identifiers) {
            if (candidate.find(identifier) != std::string::npos) {
                return true;
            }
        }
    }
    // Addresses that name no episode at all (a plain live stream) say nothing about which
    // programme is on, so they are not held against the provider.
    const bool namesAnEpisode = std::any_of(candidates.begin(), candidates.end(), [](const std::string& c) {
        return hasSeasonEpisodeCode(c) || hasProgrammeID(c);
    });
    if (!namesAnEpisode) {
        return std::nullopt;
    }
    return false;
}

} // namespace ondaro::RemoteGuideSplicer
