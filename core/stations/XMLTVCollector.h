#pragma once

#include "core/common/Date.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

// The collection stage of the guide check: one streaming pass of the XML parser over an XMLTV
// document, keeping only the declared channel ids and one record per programme.
namespace ondaro::GuideValidator {

// Text held once by the collector and shared by every programme that states it: a guide repeats
// its channel ids, and mostly its titles, for every programme. Valid while the collector lives.
class SharedText {
public:
    SharedText(); // the empty text
    explicit SharedText(const std::string& held)
        : text_(&held) {}

    const std::string& str() const { return *text_; }
    operator std::string_view() const { return *text_; }
    bool empty() const { return text_->empty(); }

    friend bool operator==(const SharedText& a, const SharedText& b) { return *a.text_ == *b.text_; }
    friend bool operator==(const SharedText& a, std::string_view b) { return *a.text_ == b; }

private:
    const std::string* text_;
};

std::ostream& operator<<(std::ostream& out, const SharedText& text);

// One programme as the guide states it, reduced to what the checks read of it, so that a guide of
// hundreds of thousands of programmes costs a few dozen bytes for each.
struct Airing {
    SharedText channel;        // "channel" attribute as written, "" when missing
    std::optional<Date> start; // absent when missing or unparseable
    std::optional<Date> stop;
    std::optional<SharedText> title; // first title, trimmed; absent without a title element
    bool startHasUTCOffset = false;  // the "start" attribute as written passes `hasUTCOffset`
    // The first element inside, descendants included, that comes before one already seen in the
    // DTD's child order, as its `childOrderIndex`.
    std::optional<std::uint8_t> outOfOrderChild;

    bool operator==(const Airing&) const = default;
};

// The children of a programme in the order the XMLTV DTD requires them: the index of a name in
// that order, none for a name outside it.
std::optional<std::uint8_t> childOrderIndex(std::string_view name);
std::string_view childOrderName(std::uint8_t index);

// Walks the elements of one programme in document order and keeps the first that comes before
// one already seen in the child order. Names outside that order are passed over; a name may repeat.
class ChildOrderWalk {
public:
    void visit(std::string_view name);
    std::optional<std::uint8_t> firstOutOfOrder() const { return firstOutOfOrder_; }

private:
    int highest_ = -1;
    std::optional<std::uint8_t> firstOutOfOrder_;
};

// An XMLTV timestamp: "yyyyMMddHHmmss +hhmm", or, failing that, its first 14 characters read
// as UTC. Spaces and tabs around it are ignored; anything else gives no instant.
std::optional<Date> parseTime(std::string_view text);

struct XMLAttribute {
    std::string_view name;
    std::string_view value;
};

// Receives the parser's events for one document and is read once the parse has ended. Never
// reused for a second document.
class Collector {
public:
    Collector() = default;
    // The records point into the collector's shared texts.
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    void elementStarted(std::string_view name, std::span<const XMLAttribute> attributes);
    // Text of the current element, entity references already replaced; may come in pieces.
    void characters(std::string_view text);
    void elementEnded(std::string_view name);

    const std::unordered_set<std::string>& channelIDs() const { return channelIDs_; }
    const std::unordered_set<std::string>& duplicateChannelIDs() const { return duplicateChannelIDs_; }
    const std::unordered_set<std::string>& channelsMissingName() const { return channelsMissingName_; }
    // Names the XMLTV DTD does not define, as "<name>".
    const std::unordered_set<std::string>& extensionElements() const { return extensionElements_; }
    // In the order the programme elements close. Held in blocks, so that growing never copies the
    // records already held.
    const std::deque<Airing>& airings() const { return airings_; }
    // The "start" attribute as written, untrimmed, of the first airing whose start or stop is
    // absent, and of the first whose start fails `hasUTCOffset`: all the checks read of that text.
    const std::optional<std::string>& firstUntimedStart() const { return firstUntimedStart_; }
    const std::optional<std::string>& firstStartWithoutOffset() const { return firstStartWithoutOffset_; }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    SharedText share(std::string_view text);

    std::unordered_set<std::string> channelIDs_;
    std::unordered_set<std::string> duplicateChannelIDs_;
    std::unordered_set<std::string> channelsMissingName_;
    std::unordered_set<std::string> extensionElements_;
    std::deque<Airing> airings_;
    std::optional<std::string> firstUntimedStart_;
    std::optional<std::string> firstStartWithoutOffset_;
    // Node-based, so a text never moves once held.
    std::unordered_set<std::string, TextHash, std::equal_to<>> sharedTexts_;
    std::optional<SharedText> lastChannel_; // programmes mostly follow their channel's previous one

    std::optional<std::string> currentChannelID_;
    bool currentChannelHasName_ = false;
    // The open programme. Its buffers are kept from one programme to the next.
    bool programmeOpen_ = false;
    std::string programmeChannel_;
    std::string programmeStart_;
    std::string programmeStop_;
    ChildOrderWalk programmeChildren_;
    bool hasTitle_ = false; // the open programme's first title has begun
    std::string currentTitle_;
    bool capturingTitle_ = false;
};

// Whether the name is one of the elements the XMLTV DTD defines (case-sensitive, prefix kept).
bool isXMLTVElement(std::string_view name);

struct ParseFailure {
    std::optional<std::string> description; // absent when the parser gives none
    std::uint64_t line = 0;                 // counted from 1
};

// Parses the whole document with expat, reporting to the collector. Returns the failure when the
// document is not well-formed or exceeds the parser's safety limits (nesting depth, entity
// declarations, entity expansion); nothing otherwise.
std::optional<ParseFailure> parseGuide(std::string_view document, Collector& collector);

// `parseGuide` a piece at a time, so that the document need never be whole in memory. Once the
// document is known to be malformed, later pieces are passed over.
class GuideParse {
public:
    explicit GuideParse(Collector& collector);
    ~GuideParse();
    GuideParse(const GuideParse&) = delete;
    GuideParse& operator=(const GuideParse&) = delete;

    void feed(std::string_view piece);
    // After the last piece.
    std::optional<ParseFailure> finish();

private:
    friend std::optional<ParseFailure> parseGuide(std::string_view document, Collector& collector);

    struct State;
    std::unique_ptr<State> state_;
};

} // namespace ondaro::GuideValidator
