#pragma once

// Small checks on names and paths that several layers make the same way.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ondaro {

// Whether `text` is well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or
// code points past U+10FFFF.
inline bool isValidUTF8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            value = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (next & 0x3F);
        }
        constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Whether `inner` is `outer` or lies below it, comparing whole components of the lexically
// normal forms ("/a/bc" is not within "/a/b"; a trailing slash on `outer` changes nothing).
inline bool isWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    const std::filesystem::path in = inner.lexically_normal();
    std::filesystem::path out = outer.lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) {
        out = out.parent_path();
    }
    const auto [outerEnd, innerAt] = std::mismatch(out.begin(), out.end(), in.begin(), in.end());
    return outerEnd == out.end();
}

} // namespace ondaro
