/*
 * Builds AVI files in memory as byte vectors, from the inside out. Integers and codes become
 * chunks, chunks become lists, and buildAVI joins the header list, media data, optional index and
 * extras under one RIFF header. Sizes come from the finished inner bytes, so children must be
 * complete before they are wrapped. Codes are copied at whatever length they have, so callers must
 * pass four characters to keep the layout valid.
 */
#pragma once

// A tiny RIFF writer for AVI fixtures that a real encoder cannot make: damaged sizes and indexes,
// hand-picked codes, OpenDML parts.

#include "tests/media/MediaTestSupport.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondaro::testing {

inline Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes le16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A chunk with its pad byte; `size` overrides the written size (for damaged files).
inline Bytes chunk(const std::string& code, const Bytes& payload,
                   std::optional<std::uint32_t> size = std::nullopt) {
    // An override changes only the size field; the whole payload is still written.
    Bytes out =
        concat({text(code), le32(size.value_or(static_cast<std::uint32_t>(payload.size()))), payload});
    // Padding follows the real payload length and isn't counted in the size: 3 bytes give a size
    // of 3 but occupy 12 with header and pad.
    if (payload.size() % 2 == 1) {
        out.push_back(0);
    }
    return out;
}

inline Bytes list(const std::string& type, const std::vector<Bytes>& children) {
    // The type code is part of the payload, so the LIST size counts it.
    Bytes payload = text(type);
    for (const auto& c : children) {
        payload.insert(payload.end(), c.begin(), c.end());
    }
    return chunk("LIST", payload);
}

inline Bytes streamHeader(const std::string& type, std::uint32_t scale, std::uint32_t rate,
                          std::uint32_t length) {
    // The zero runs keep the fields at their fixed places in a 56-byte header; rate / scale is
    // units per second.
    return concat(
        {text(type), Bytes(16, 0), le32(scale), le32(rate), Bytes(4, 0), le32(length), Bytes(20, 0)});
}

inline Bytes bitmapInfo(std::int32_t width, std::int32_t height, const std::string& fourCC,
                        const Bytes& extra = {}) {
    // The leading 40 covers the fixed fields only; extra follows uncounted.
    return concat({le32(40), le32(static_cast<std::uint32_t>(width)),
                   le32(static_cast<std::uint32_t>(height)), le16(1), le16(24), text(fourCC), Bytes(20, 0),
                   extra});
}

inline Bytes waveFormat(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint32_t avg) {
    return concat({le16(tag), le16(channels), le32(rate), le32(avg), le16(1), le16(16), le16(0)});
}

inline Bytes videoList(std::uint32_t scale = 1, std::uint32_t rate = 25,
                       const Bytes& strf = bitmapInfo(320, 240, "XVID")) {
    return list("strl", {chunk("strh", streamHeader("vids", scale, rate, 3)), chunk("strf", strf)});
}

inline Bytes audioList() {
    return list("strl", {chunk("strh", streamHeader("auds", 1152, 44100, 10)),
                         chunk("strf", waveFormat(0x55, 2, 44100, 16000))});
}

struct Data {
    std::string code;
    Bytes payload;
    std::uint32_t flags = 0x10;
};

// Index offsets count from the "movi" code (relative) or from the file's start (absolute).
enum class IndexMode { none, relative, absolute };

struct Built {
    Bytes file;
    std::vector<std::uint64_t> payloadOffsets; // where each data chunk's payload lies
    // File offset of the idx1 chunk's header; stays 0 with IndexMode::none.
    std::uint64_t idx1At = 0;
};

// RIFF AVI [hdrl [avih, strl...]] [movi [data...]] [idx1] [extra top-level chunks].
inline Built buildAVI(const std::vector<Bytes>& streamLists, const std::vector<Data>& data, IndexMode mode,
                      const std::vector<Bytes>& extraTopLevel = {}) {
    Bytes hdrl = list("hdrl", [&] {
        std::vector<Bytes> children{chunk("avih", Bytes(56, 0))};
        children.insert(children.end(), streamLists.begin(), streamLists.end());
        return children;
    }());
    // 12 bytes of RIFF header and form type, then hdrl, then 8 of LIST header. Without streams
    // hdrl is 76 bytes, so "movi" lies at 96.
    const std::uint64_t moviCode = 12 + hdrl.size() + 8;
    Built built;
    Bytes moviPayload = text("movi");
    Bytes index;
    for (const auto& d : data) {
        // moviPayload already holds "movi", so the first header is at 100 in that case: relative
        // offset 4, payload at 108.
        const std::uint64_t headerAt = moviCode + moviPayload.size();
        built.payloadOffsets.push_back(headerAt + 8);
        const std::uint64_t offset = mode == IndexMode::absolute ? headerAt : headerAt - moviCode;
        index = concat({index, text(d.code), le32(d.flags), le32(static_cast<std::uint32_t>(offset)),
                        le32(static_cast<std::uint32_t>(d.payload.size()))});
        moviPayload = concat({moviPayload, chunk(d.code, d.payload)});
    }
    Bytes body = concat({text("AVI "), hdrl, chunk("LIST", moviPayload)});
    if (mode != IndexMode::none) {
        // body begins after the 8-byte RIFF header, hence the 8.
        built.idx1At = 8 + body.size();
        body = concat({body, chunk("idx1", index)});
    }
    for (const auto& extra : extraTopLevel) {
        body = concat({body, extra});
    }
    built.file = concat({text("RIFF"), le32(static_cast<std::uint32_t>(body.size())), body});
    return built;
}

} // namespace ondaro::testing
