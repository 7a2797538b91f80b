// libFuzzer target for the outside guide reader: any bytes are a guide. Reading and splicing must
// not throw, hang or crash, and every programme the splicing emits, with every guide channel
// mapped, must be well-formed XML.

#include "core/sources/RemoteGuideSplicer.h"

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

bool wellFormed(const std::string& xml) {
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), &XML_ParserFree);
    return XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = RemoteGuideSplicer::parse(text);

    std::map<std::string, std::string> idMap;
    for (const auto& id : parsed.channelIDs) {
        idMap.emplace(id, "1&\"<2>");
    }
    for (const auto& entry : parsed.entries) {
        idMap.emplace(parsed.channelID(entry), "5.1");
    }
    for (const bool stripLive : {false, true}) {
        const auto fragment = RemoteGuideSplicer::programmeFragment(parsed, idMap, stripLive);
        if (!wellFormed("<tv>" + fragment + "</tv>")) {
            std::abort();
        }
    }
    for (const auto& entry : parsed.entries) {
        const std::string xml = parsed.xml(entry);
        if (entry.wellFormed != wellFormed(xml)) {
            std::abort();
        }
        (void)RemoteGuideSplicer::episodeIdentifiers(xml);
        (void)parsed.scheduleState(parsed.channelID(entry), entry.start);
    }
    return 0;
}
