/*
 * Copies well-formed UTF-8 through unchanged in a single forward pass and puts a replacement
 * character wherever a sequence breaks off, so the result is valid text whatever the input; empty
 * input gives an empty string.
 */
#include "core/sources/UTF8Repair.h"

#include <string_view>

namespace ondaro {

// The maximal-subpart rule: each ill-formed run becomes one U+FFFD.
std::string repairedUTF8(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        std::size_t length = 0;
        // These bounds hold for the second byte alone. Narrowing them after E0, ED, F0 and F4
        // shuts out overlong forms, surrogates and values above U+10FFFF.
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            out += replacement;
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken < length && i + taken < bytes.size()) {
            const std::uint8_t next = bytes[i + taken];
            const std::uint8_t min = taken == 1 ? low : 0x80;
            const std::uint8_t max = taken == 1 ? high : 0xBF;
            if (next < min || next > max) {
                break;
            }
            ++taken;
        }
        if (taken == length) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
        } else {
            out += replacement;
        }
        // The byte that broke a sequence is not skipped but read again as a lead: E2 82 41 gives
        // one U+FFFD, then "A".
        i += taken;
    }
    return out;
}

} // namespace ondaro
