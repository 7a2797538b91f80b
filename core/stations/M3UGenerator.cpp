#include "core/stations/M3UGenerator.h"

namespace ondaro::M3UGenerator {

namespace {

// The name stands in an attribute and after the last comma as the title: a double quote becomes
// an apostrophe, a comma or a line break a blank.
void appendCleanName(std::string& out, std::string_view name) {
    for (const char c : name) {
        switch (c) {
        case '"':
            out.push_back('\'');
            break;
        case '\n':
        case '\r':
        case ',':
            out.push_back(' ');
            break;
        default:
            out.push_back(c);
        }
    }
}

// A guide number is an attribute value only; the same cleaning keeps it on its line and inside
// its quotes.
void appendCleanNumber(std::string& out, std::string_view number) {
    for (const char c : number) {
        switch (c) {
        case '"':
            out.push_back('\'');
            break;
        case '\n':
        case '\r':
            out.push_back(' ');
            break;
        default:
            out.push_back(c);
        }
    }
}

// URLs are percent-encoded where the playlist cannot carry them raw; a URL never holds these
// characters unencoded, so a client that fetches it reaches the same resource.
void appendURL(std::string& out, std::string_view url, bool inAttribute) {
    for (const char c : url) {
        switch (c) {
        case '\n':
            out.append("%0A");
            break;
        case '\r':
            out.append("%0D");
            break;
        case '"':
            if (inAttribute) {
                out.append("%22");
            } else {
                out.push_back(c);
            }
            break;
        default:
            out.push_back(c);
        }
    }
}

} // namespace

std::string generate(std::span<const Entry> entries, std::string_view guideURL) {
    std::string out;
    out.append("#EXTM3U url-tvg=\"");
    appendURL(out, guideURL, true);
    out.append("\" x-tvg-url=\"");
    appendURL(out, guideURL, true);
    out.append("\"\n");
    for (const Entry& entry : entries) {
        for (const std::string_view attribute :
             {"#EXTINF:-1 channel-id=\"", "\" tvg-id=\"", "\" channel-number=\"", "\" tvg-chno=\""}) {
            out.append(attribute);
            appendCleanNumber(out, entry.guideNumber);
        }
        out.append("\" tvg-name=\"");
        appendCleanName(out, entry.name);
        out.push_back('"');
        if (entry.logoURL) {
            out.append(" tvg-logo=\"");
            appendURL(out, *entry.logoURL, true);
            out.push_back('"');
        }
        out.push_back(',');
        appendCleanName(out, entry.name);
        out.push_back('\n');
        appendURL(out, entry.streamURL, false);
        out.push_back('\n');
    }
    return out;
}

} // namespace ondaro::M3UGenerator
