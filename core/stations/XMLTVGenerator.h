#pragma once

#include "core/common/Date.h"
#include "core/stations/GuideModel.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

// Writes the published XMLTV guide. The writer reads no state and cannot fail: whatever the
// strings hold (markup characters, control characters, broken UTF-8), the document stays
// well-formed XML 1.0 in UTF-8, lines end with a single line feed.
namespace ondaro::XMLTVGenerator {

// The whole document: declaration, `tv` element, the channels and then the programmes in the
// given order. `strict` leaves out the non-standard `lcn` elements.
std::string generate(std::span<const GuideChannel> channels, std::span<const GuideProgramme> programmes,
                     std::string_view baseURL, bool strict);

// The document in pieces, for writers that send it as it is made: the declaration and the open
// `tv` tag, one station `channel` element, and the closing tag.
void appendHead(std::string& out, std::string_view baseURL);
void appendChannel(std::string& out, const GuideChannel& channel, std::string_view baseURL, bool strict);
inline constexpr std::string_view documentTail = "</tv>\n";

// The `programme` element of one programme, indented two spaces, ending with a line feed.
std::string programme(const GuideProgramme& programme);
void appendProgramme(std::string& out, const GuideProgramme& programme);

// The `programme` element for a slot with no listing: titled "{title} @ {local hour}".
std::string placeholderProgramme(std::string_view channelID, std::string_view title,
                                 const std::optional<std::string>& category, Date start, Date stop);
void appendPlaceholderProgramme(std::string& out, std::string_view channelID, std::string_view title,
                                const std::optional<std::string>& category, Date start, Date stop);

// The one-line `channel` element of a published outside channel, as spliced into the guide:
// display name, guide number, icon (when `iconURL` is present, even empty), tune URL and, unless
// strict, `lcn`. Every value is escaped, the guide number and the outside logo URL included.
std::string outsideChannel(const GuideChannel& channel, std::string_view baseURL, bool strict);
void appendOutsideChannel(std::string& out, const GuideChannel& channel, std::string_view baseURL,
                          bool strict);

// Makes text safe for XML character data and attribute values. Text holding C1 controls
// (U+0080…U+009F) is taken for UTF-8 read as Latin-1 and repaired when that reading holds up;
// otherwise those controls are removed. Invalid UTF-8 and characters XML 1.0 forbids are dropped;
// & < > " ' become entities.
std::string escape(std::string_view text);
void appendEscaped(std::string& out, std::string_view text);

// True when the UTF-8 text holds a scalar in U+0080…U+009F.
bool containsC1Controls(std::string_view text);

// The three date forms of the guide: "yyyyMMddHHmmss +0000" and "yyyyMMdd" in UTC, and the hour
// "ha" (3PM) in the machine's local time zone, each of the date at its nearest whole second (a half
// rounding up), as every start and stop of the guide is written.
std::string timestamp(Date date);
std::string day(Date date);
std::string hour(Date date);

} // namespace ondaro::XMLTVGenerator
