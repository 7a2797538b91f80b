#pragma once

#include "core/common/Date.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The collection stage of the guide check: one streaming pass of the XML parser over an XMLTV
// document, keeping only the declared channel ids and one record per programme.
namespace ondaro::GuideValidator {

// One programme as the guide states it.
struct Airing {
    std::string channel;       // "channel" attribute as written, "" when missing
    std::optional<Date> start; // absent when missing or unparseable
    std::optional<Date> stop;
    std::string startRaw;             // "start" attribute as written, untrimmed
    std::optional<std::string> title; // first title, trimmed; absent without a title element
    std::vector<std::string> order;   // names of every element inside, descendants included

    bool operator==(const Airing&) const = default;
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
    void elementStarted(std::string_view name, std::span<const XMLAttribute> attributes);
    // Text of the current element, entity references already replaced; may come in pieces.
    void characters(std::string_view text);
    void elementEnded(std::string_view name);

    const std::unordered_set<std::string>& channelIDs() const { return channelIDs_; }
    const std::unordered_set<std::string>& duplicateChannelIDs() const { return duplicateChannelIDs_; }
    const std::unordered_set<std::string>& channelsMissingName() const { return channelsMissingName_; }
    // Names the XMLTV DTD does not define, as "<name>".
    const std::unordered_set<std::string>& extensionElements() const { return extensionElements_; }
    // In the order the programme elements close.
    const std::vector<Airing>& airings() const { return airings_; }

private:
    struct OpenProgramme {
        std::string channel;
        std::string start;
        std::string stop;
        std::vector<std::string> order;
    };

    std::unordered_set<std::string> channelIDs_;
    std::unordered_set<std::string> duplicateChannelIDs_;
    std::unordered_set<std::string> channelsMissingName_;
    std::unordered_set<std::string> extensionElements_;
    std::vector<Airing> airings_;
    std::optional<std::string> currentChannelID_;
    bool currentChannelHasName_ = false;
    std::optional<OpenProgramme> currentProgramme_;
    std::optional<std::string> currentTitle_;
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
