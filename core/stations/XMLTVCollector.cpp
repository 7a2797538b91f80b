/*
 * Streams an XMLTV document through expat and collects its airings, along with facts about its
 * channels, element names and child order. Pieces given to GuideParse::feed are gathered, parsed
 * by State::parse and reported by expat to the C callbacks, which reach the Collector through a
 * shared ParseContext. An airing is assembled between a programme's start and end tags and stored
 * at the end tag. The first error ends the parse for good and is reported by finish(), which must
 * follow the last feed(). The Collector is held by reference and has to outlive the parse.
 */
#include "core/stations/XMLTVCollector.h"

#include "core/stations/GuideValidator.h"

#include <chrono>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

// The billion-laughs controls are declared only for builds with DTD support, which Debian's
// library has.
#ifndef XML_DTD
#define XML_DTD
#endif
#include <expat.h>
#include <fmt/format.h>

namespace ondaro::GuideValidator {

namespace {

// Safety limits of the parse. XMLTV nests five levels deep and declares no entities, so none of
// them touches a real guide; they keep a hostile document from exhausting the stack (the parser
// expands nested entities recursively) or memory.
constexpr std::size_t maxElementDepth = 256;
constexpr std::size_t maxEntityDeclarations = 1000;
// Expat applies the ratio below only after about 1 MiB has been processed, so a small document
// with a strongly expanding entity is not refused for its ratio alone.
constexpr unsigned long long amplificationActivationBytes = 1ULL << 20;
constexpr float maxAmplification = 10.0f;
// XML_Parse takes an int length.
constexpr std::size_t maxFeedBytes = std::size_t{1} << 30;

// ---- UTF-8 scalars at either end of a string, for trimming.

// Decodes the scalar starting at `pos`; returns its length, or 0 for a malformed sequence.
std::size_t decodeAt(std::string_view text, std::size_t pos, char32_t& scalar) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        // Bytes 0x80 to 0xBF only continue a sequence, and 0xF8 and above never occur in UTF-8, so
        // none of them can start a scalar.
        return 0;
    }
    if (text.size() - pos < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if ((byte & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E3 80 80 starts with 3, grows to 0xC0 and ends as
        // 0x3000, the ideographic space.
        value = (value << 6) | (byte & 0x3F);
    }
    scalar = value;
    return length;
}

// Decodes the last scalar of a non-empty text; returns its length, or 0 for a malformed tail.
std::size_t decodeLast(std::string_view text, char32_t& scalar) {
    // Steps back over at most three continuation bytes, the most a four-byte sequence has, to find
    // the lead byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    const std::size_t length = decodeAt(text, start, scalar);
    // The decoded scalar must end exactly at the end of the text. For "A" followed by a stray 0x80
    // the search lands on "A", whose length 1 falls short of 2, so the tail counts as malformed.
    return start + length == text.size() ? length : 0;
}

// Space separators and the tab: what the platform calls white space, without line breaks.
bool isBlank(char32_t c) {
    // These are the tab and the 17 code points of category Zs, the same set that
    // trimmedSpacesAndTabs in TextMatch.cpp tests through ICU.
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isBlankOrLineBreak(char32_t c) {
    return isBlank(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A malformed sequence stops the trimming at its end and stays in the result. The result is a view
// into the argument, so the argument's storage must outlive it.
template <typename Predicate>
std::string_view trim(std::string_view text, Predicate predicate) {
    char32_t scalar = 0;
    while (!text.empty()) {
        const std::size_t length = decodeAt(text, 0, scalar);
        if (length == 0 || !predicate(scalar)) {
            break;
        }
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        const std::size_t length = decodeLast(text, scalar);
        if (length == 0 || !predicate(scalar)) {
            break;
        }
        text.remove_suffix(length);
    }
    return text;
}

// ---- XMLTV timestamps.

constexpr std::size_t dateTimeLength = 14; // yyyyMMddHHmmss

// Callers pass two or four characters, so the value cannot overflow. Signs and spaces are refused,
// while an empty view would read as 0.
std::optional<int> asciiNumber(std::string_view digits) {
    int value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// "yyyyMMddHHmmss" as seconds since 1970 in UTC; every field must be in range.
std::optional<double> parseDateTime(std::string_view text) {
    if (text.size() != dateTimeLength) {
        return std::nullopt;
    }
    const auto year = asciiNumber(text.substr(0, 4));
    const auto month = asciiNumber(text.substr(4, 2));
    const auto day = asciiNumber(text.substr(6, 2));
    const auto hour = asciiNumber(text.substr(8, 2));
    const auto minute = asciiNumber(text.substr(10, 2));
    const auto second = asciiNumber(text.substr(12, 2));
    if (!year || !month || !day || !hour || !minute || !second || *year < 1 || *hour > 23 || *minute > 59 ||
        *second > 59) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // Month and day ranges are left to this check, which knows month lengths and leap years:
    // 20240229 passes, 20230229 does not.
    if (!date.ok()) {
        return std::nullopt;
    }
    const auto days = std::chrono::sys_days{date}.time_since_epoch().count();
    // "19700102030000" is one day and three hours: 86400 + 10800 = 97200.
    return static_cast<double>(days) * 86400.0 + *hour * 3600.0 + *minute * 60.0 + *second;
}

// A zone offset in seconds east of UTC: "+hhmm", and the other forms a numeric zone field
// reads ("+hh:mm", "+hh", "Z").
std::optional<int> parseZone(std::string_view text) {
    if (text == "Z") {
        return 0;
    }
    if (text.size() < 3 || (text[0] != '+' && text[0] != '-')) {
        return std::nullopt;
    }
    const int sign = text[0] == '-' ? -1 : 1;
    const auto hours = asciiNumber(text.substr(1, 2));
    // Stays empty for a length that fits none of the forms, which the check below then rejects;
    // "+100" fails this way.
    std::optional<int> minutes;
    if (text.size() == 3) {
        minutes = 0;
    } else if (text.size() == 5) {
        minutes = asciiNumber(text.substr(3, 2));
    } else if (text.size() == 6 && text[3] == ':') {
        minutes = asciiNumber(text.substr(4, 2));
    }
    if (!hours || !minutes || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    // The sign covers hours and minutes together: "-0330" gives -(10800 + 1800) = -12600.
    return sign * (*hours * 3600 + *minutes * 60);
}

// ---- Element names.

// clang-format off
constexpr std::string_view xmltvElements[] = {
    "tv", "channel", "display-name", "icon", "url", "programme",
    "title", "sub-title", "desc", "credits", "director", "actor",
    "writer", "adapter", "producer", "composer", "editor", "presenter",
    "commentator", "guest", "date", "category", "keyword", "language",
    "orig-language", "length", "country", "episode-num", "video", "aspect",
    "quality", "present", "colour", "audio", "stereo", "previously-shown",
    "premiere", "last-chance", "new", "subtitles", "rating", "star-rating",
    "value", "review", "image",
};
// clang-format on

const std::unordered_set<std::string_view>& xmltvElementNames() {
    // The views point at string literals, which live as long as the program, so the set copies no
    // text.
    static const std::unordered_set<std::string_view> names(std::begin(xmltvElements),
                                                            std::end(xmltvElements));
    return names;
}

// The programme children in the order the XMLTV DTD requires them.
// clang-format off
constexpr std::string_view childOrderNames[] = {
    "title", "sub-title", "desc", "credits", "date",
    "category", "keyword", "language", "orig-language", "length",
    "icon", "url", "country", "episode-num", "video",
    "audio", "previously-shown", "premiere", "last-chance", "new",
    "subtitles", "rating", "star-rating", "review", "image",
};
// clang-format on

const std::unordered_map<std::string_view, std::uint8_t>& childOrder() {
    // A name's place in childOrderNames is its rank, from 0 for "title" to 24 for "image".
    // childOrderName reads the same array backwards from rank to name, so reordering the array
    // changes both directions together.
    static const auto order = [] {
        std::unordered_map<std::string_view, std::uint8_t> indexes;
        for (std::size_t i = 0; i < std::size(childOrderNames); ++i) {
            indexes.emplace(childOrderNames[i], static_cast<std::uint8_t>(i));
        }
        return indexes;
    }();
    return order;
}

// A missing attribute and an empty one look the same to the caller. The view refers to the
// attributes' own storage, so elementStarted copies what it keeps.
std::string_view attributeValue(std::span<const XMLAttribute> attributes, std::string_view name) {
    for (const auto& attribute : attributes) {
        if (attribute.name == name) {
            return attribute.value;
        }
    }
    return {};
}

// Gives a default SharedText something to point at, so its pointer is never null.
const std::string emptyText;

// ---- The expat driver.

struct ParserDeleter {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

// The state shared by the callbacks. Expat holds its address as user data, so it must not move
// while the parser is in use.
struct ParseContext {
    ParseContext(XML_Parser parser, Collector& collector)
        : parser(parser)
        , collector(collector) {}

    XML_Parser parser;
    Collector& collector;
    std::size_t depth = 0;
    std::size_t entityDeclarations = 0;
    bool inCDATA = false;
    std::vector<XMLAttribute> attributes; // reused for every start tag
    std::optional<std::string> abortReason;

    // The first reason wins. XML_FALSE makes the stop final rather than resumable: the running
    // XML_Parse call returns an error, and State::failure() then reports this reason instead of
    // expat's general "aborted" text.
    void stopParsing(std::string reason) {
        if (!abortReason) {
            abortReason = std::move(reason);
            XML_StopParser(parser, XML_FALSE);
        }
    }

    // Exceptions must not unwind through the C parser.
    template <typename Body>
    void guarded(Body body) {
        if (abortReason) {
            return; // the parser may still deliver a few events after being stopped
        }
        try {
            body();
        } catch (const std::bad_alloc&) {
            stopParsing("out of memory");
        } catch (const std::exception& error) {
            stopParsing(error.what());
        }
    }
};

ParseContext& contextOf(void* userData) {
    return *static_cast<ParseContext*>(userData);
}

void XMLCALL onElementStart(void* userData, const XML_Char* name, const XML_Char** attributes) {
    auto& context = contextOf(userData);
    context.guarded([&] {
        // Level 256 is accepted and level 257 stops the parse. The count needs no correction
        // afterwards, since guarded() ignores the events that follow a stop.
        if (++context.depth > maxElementDepth) {
            context.stopParsing(fmt::format("elements nested deeper than {} levels", maxElementDepth));
            return;
        }
        context.attributes.clear();
        // Expat passes names and values in alternation, ended by a null pointer.
        for (std::size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
            context.attributes.push_back({attributes[i], attributes[i + 1]});
        }
        context.collector.elementStarted(name, context.attributes);
    });
}

void XMLCALL onElementEnd(void* userData, const XML_Char* name) {
    auto& context = contextOf(userData);
    context.guarded([&] {
        --context.depth;
        context.collector.elementEnded(name);
    });
}

void XMLCALL onCharacters(void* userData, const XML_Char* text, int length) {
    auto& context = contextOf(userData);
    // CDATA sections produce no text event on the platform this mirrors.
    if (context.inCDATA || length <= 0) {
        return;
    }
    context.guarded(
        [&] { context.collector.characters(std::string_view(text, static_cast<std::size_t>(length))); });
}

void XMLCALL onCDATAStart(void* userData) {
    contextOf(userData).inCDATA = true;
}

void XMLCALL onCDATAEnd(void* userData) {
    contextOf(userData).inCDATA = false;
}

void XMLCALL onEntityDeclaration(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
    auto& context = contextOf(userData);
    // Each declared entity can add one level to the parser's recursive expansion.
    if (++context.entityDeclarations > maxEntityDeclarations) {
        context.stopParsing(fmt::format("more than {} entity declarations", maxEntityDeclarations));
    }
}

} // namespace

std::optional<Date> parseTime(std::string_view text) {
    text = trim(text, isBlank);
    if (text.empty()) {
        return std::nullopt;
    }
    // A local time is turned into UTC by subtracting its offset: "20240101120000 +0100" becomes
    // 11:00:00 UTC.
    if (text.size() > dateTimeLength && text[dateTimeLength] == ' ') {
        const auto local = parseDateTime(text.substr(0, dateTimeLength));
        const auto offset = parseZone(text.substr(dateTimeLength + 1));
        if (local && offset) {
            return dateFromUnixSeconds(*local - *offset);
        }
    }
    // Reached without a readable zone after a space. The first 14 characters are then taken as UTC
    // and the rest is ignored, so "20240101120000 CET" is 12:00:00 UTC. A shorter text fails the
    // length check in parseDateTime.
    if (const auto utc = parseDateTime(text.substr(0, dateTimeLength))) {
        return dateFromUnixSeconds(*utc);
    }
    return std::nullopt;
}

bool isXMLTVElement(std::string_view name) {
    return xmltvElementNames().contains(name);
}

SharedText::SharedText()
    : text_(&emptyText) {}

std::ostream& operator<<(std::ostream& out, const SharedText& text) {
    return out << text.str();
}

std::optional<std::uint8_t> childOrderIndex(std::string_view name) {
    const auto& indexes = childOrder();
    const auto it = indexes.find(name);
    return it == indexes.end() ? std::nullopt : std::optional(it->second);
}

// An index past the table gives an empty name instead of reading outside the array.
std::string_view childOrderName(std::uint8_t index) {
    return index < std::size(childOrderNames) ? childOrderNames[index] : std::string_view();
}

// Remembers the highest rank so far and records the first child that falls below it. After title
// (0) and category (5), desc (2) is recorded and later children are ignored. Equal ranks pass, so
// an element may repeat, and names without a rank leave the walk unchanged.
void ChildOrderWalk::visit(std::string_view name) {
    if (firstOutOfOrder_) {
        return;
    }
    const auto index = childOrderIndex(name);
    if (!index) {
        return;
    }
    if (*index < highest_) {
        firstOutOfOrder_ = index;
    } else {
        highest_ = *index;
    }
}

// Stores each distinct text once. The handle points into sharedTexts_, so entries must stay there
// as long as airings refer to them. Looking up first avoids building a string for a text already
// known.
SharedText Collector::share(std::string_view text) {
    auto it = sharedTexts_.find(text);
    if (it == sharedTexts_.end()) {
        it = sharedTexts_.emplace(text).first;
    }
    return SharedText(*it);
}

void Collector::elementStarted(std::string_view name, std::span<const XMLAttribute> attributes) {
    if (!isXMLTVElement(name)) {
        // Kept as a set, so an extension element is listed once however often it occurs. It does
        // not end the parse.
        extensionElements_.insert(fmt::format("<{}>", name));
    }
    if (name == "channel") {
        std::string id(attributeValue(attributes, "id"));
        // The first channel with an id only registers it; a later one with the same id marks it as
        // duplicate. A channel without an id registers the empty string.
        if (!channelIDs_.insert(id).second) {
            duplicateChannelIDs_.insert(id);
        }
        currentChannelID_ = std::move(id);
        currentChannelHasName_ = false;
    } else if (name == "display-name") {
        // No check for an open channel is needed, because the next channel start resets the flag.
        currentChannelHasName_ = true;
    } else if (name == "programme") {
        // Everything belonging to the previous programme is reset here. The times stay raw text
        // until the end tag, where they are parsed and may also be kept as examples of unusable
        // values.
        programmeOpen_ = true;
        programmeChannel_.assign(attributeValue(attributes, "channel"));
        programmeStart_.assign(attributeValue(attributes, "start"));
        programmeStop_.assign(attributeValue(attributes, "stop"));
        programmeChildren_ = {};
        hasTitle_ = false;
        currentTitle_.clear();
    } else if (name == "title") {
        if (programmeOpen_) {
            // Only the first title of a programme is kept (a second one is usually a translation).
            capturingTitle_ = !hasTitle_;
            // Set by the tag rather than by its text, so an empty title element gives an airing
            // with an empty title, distinct from an airing with none.
            hasTitle_ = true;
            programmeChildren_.visit(name);
        } else {
            capturingTitle_ = false;
        }
    } else if (programmeOpen_) {
        programmeChildren_.visit(name);
    }
}

void Collector::characters(std::string_view text) {
    if (capturingTitle_) {
        hasTitle_ = true; // also when a programme began inside the title
        // Expat may deliver one title in several pieces, for instance around "&amp;", so the text
        // is appended. Text of elements nested in the title is included too, as capturing lasts
        // until the title's end tag.
        currentTitle_.append(text);
    }
}

void Collector::elementEnded(std::string_view name) {
    if (name == "channel") {
        // A channel is judged only at its end tag, when all its children have been seen.
        if (currentChannelID_ && !currentChannelHasName_) {
            channelsMissingName_.insert(*currentChannelID_);
        }
        currentChannelID_.reset();
    } else if (name == "title") {
        capturingTitle_ = false;
    } else if (name == "programme") {
        // With one programme nested in another, the inner end tag stores the airing and the outer
        // one stops here.
        if (!programmeOpen_) {
            return;
        }
        Airing airing;
        // Consecutive programmes of one channel reuse the last handle and skip the lookup in
        // sharedTexts_.
        if (!lastChannel_ || *lastChannel_ != programmeChannel_) {
            lastChannel_ = share(programmeChannel_);
        }
        airing.channel = *lastChannel_;
        airing.start = parseTime(programmeStart_);
        airing.stop = parseTime(programmeStop_);
        airing.startHasUTCOffset = hasUTCOffset(programmeStart_);
        if (hasTitle_) {
            // Line breaks are trimmed as well as blanks, so a title set on its own line in the
            // document equals the same title written inline.
            airing.title = share(trim(currentTitle_, isBlankOrLineBreak));
        }
        airing.outOfOrderChild = programmeChildren_.firstOutOfOrder();
        airings_.push_back(airing);
        // Only the first example is kept. It is the start attribute even when the stop time was
        // the unreadable one.
        if ((!airing.start || !airing.stop) && !firstUntimedStart_) {
            firstUntimedStart_ = programmeStart_;
        }
        if (!airing.startHasUTCOffset && !firstStartWithoutOffset_) {
            firstStartWithoutOffset_ = programmeStart_;
        }
        programmeOpen_ = false;
        hasTitle_ = false;
        currentTitle_.clear();
    }
}

struct GuideParse::State {
    // The parser is declared before the context, so it already exists when the context takes its
    // pointer. State lives behind a unique_ptr, which keeps the address given to XML_SetUserData
    // fixed even if the owner moves.
    explicit State(Collector& collector)
        : context(parser.get(), collector) {
        // The parser is null when expat could not allocate it. No handler can be set then, and
        // parse() and failure() test for the same case.
        if (!parser) {
            return;
        }
        XML_SetUserData(parser.get(), &context);
        XML_SetElementHandler(parser.get(), onElementStart, onElementEnd);
        XML_SetCharacterDataHandler(parser.get(), onCharacters);
        XML_SetCdataSectionHandler(parser.get(), onCDATAStart, onCDATAEnd);
        XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);
        XML_SetBillionLaughsAttackProtectionActivationThreshold(parser.get(), amplificationActivationBytes);
        XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser.get(), maxAmplification);
    }

    // Hands the parser one piece; false once the document failed.
    bool parse(std::string_view piece, bool final) {
        if (!parser || failed) {
            return false;
        }
        // The loop body runs at least once, so an empty final piece still reaches expat. Without
        // that last call an element left open at the end of the document would go unreported.
        do {
            const std::string_view part = piece.substr(0, maxFeedBytes);
            piece.remove_prefix(part.size());
            // Only the last part may be marked final: a piece of 2.5 GiB is passed as 1, 1 and 0.5
            // GiB, and the third carries the flag.
            const bool last = final && piece.empty();
            if (XML_Parse(parser.get(), part.empty() ? "" : part.data(), static_cast<int>(part.size()),
                          last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                // Stays set, so later pieces are refused and the first failure remains the one
                // reported.
                failed = true;
                return false;
            }
        } while (!piece.empty());
        return true;
    }

    ParseFailure failure() const {
        if (!parser) {
            return ParseFailure{"out of memory", 1};
        }
        ParseFailure failure;
        failure.line = XML_GetCurrentLineNumber(parser.get());
        if (context.abortReason) {
            failure.description = *context.abortReason;
        } else if (const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser.get()))) {
            failure.description = text;
        }
        return failure;
    }

    // A null encoding lets expat follow the document's own byte order mark or XML declaration,
    // with UTF-8 as the default.
    const ParserHandle parser{XML_ParserCreate(nullptr)};
    ParseContext context;
    bool failed = false;
    // Pieces not yet parsed. expat 2.5 re-scans a token that spans several calls from its start
    // every time, so small pieces are gathered into large ones first.
    std::string pending;
};

namespace {

constexpr std::size_t gatheredPieceBytes = 4 * 1024 * 1024;

} // namespace

GuideParse::GuideParse(Collector& collector)
    : state_(std::make_unique<State>(collector)) {}

// Defined here because destroying the unique_ptr needs the complete State type.
GuideParse::~GuideParse() = default;

void GuideParse::feed(std::string_view piece) {
    // Failures are silent here; the caller learns of them from finish().
    if (!state_->parser || state_->failed) {
        return;
    }
    // A large piece is parsed without a copy, but only when nothing is pending, since earlier
    // bytes must reach the parser first. Pieces of 3 MiB show the other path: the first waits, the
    // second makes 6 MiB, and both are parsed in one call.
    if (state_->pending.empty() && piece.size() >= gatheredPieceBytes) {
        state_->parse(piece, false);
        return;
    }
    state_->pending.append(piece);
    if (state_->pending.size() >= gatheredPieceBytes) {
        state_->parse(state_->pending, false);
        state_->pending.clear();
    }
}

std::optional<ParseFailure> GuideParse::finish() {
    // Runs even when nothing is pending, because expat needs the final call to judge the document
    // complete. After an earlier failure it returns false at once, and the stored failure is
    // reported.
    const bool parsed = state_->parse(state_->pending, true);
    state_->pending = {};
    if (parsed) {
        return std::nullopt;
    }
    return state_->failure();
}

std::optional<ParseFailure> parseGuide(std::string_view document, Collector& collector) {
    // One call for any real guide (see `GuideParse::State::pending`).
    GuideParse parse(collector);
    // Skips the gathering buffer, so the document is not copied into it, and passes the final flag
    // with its last part.
    if (!parse.state_->parse(document, true)) {
        return parse.state_->failure();
    }
    return std::nullopt;
}

} // namespace ondaro::GuideValidator
