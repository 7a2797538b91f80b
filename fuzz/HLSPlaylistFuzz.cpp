// libFuzzer target for the HLS playlist parser: any bytes are a playlist fetched from a fixed
// address. The parser must not throw, must refuse text without the header, and every variant and
// segment must come from a URI line and carry an absolute address on one line.

#include "core/sources/HLSPlaylist.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ondaro;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto playlist = HLSPlaylist::parse(text, "http://127.0.0.1:8080/live/chan/index.m3u8?token=1");
    if (!playlist) {
        if (text.starts_with("#EXTM3U")) {
            std::abort();
        }
        return 0;
    }
    if (!text.starts_with("#EXTM3U")) {
        std::abort();
    }

    std::size_t lines = 0;
    for (const char c : text) {
        lines += c == '\n' ? 1 : 0;
    }
    if (playlist->variants.size() + playlist->segments.size() > lines) {
        std::abort();
    }
    for (const auto& variant : playlist->variants) {
        if (variant.bandwidth < 0 || variant.url.find("://") == std::string::npos) {
            std::abort();
        }
    }
    for (const auto& segment : playlist->segments) {
        if (segment.url.find("://") == std::string::npos ||
            segment.url.find_first_of("\r\n") != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
