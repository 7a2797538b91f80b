#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ondaro {

// A cursor over untrusted bytes. Every read checks what remains before touching memory and
// reports a short input as an empty optional; a failed read leaves the position where it was.
// Lengths are compared with what remains, never added to the position first, so a length taken
// from the input cannot overflow the offset arithmetic.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes)
        : bytes_(bytes) {}

    std::size_t position() const { return position_; }
    std::size_t remaining() const { return bytes_.size() - position_; }
    bool atEnd() const { return position_ == bytes_.size(); }

    std::optional<std::uint8_t> u8() {
        if (remaining() < 1) {
            return std::nullopt;
        }
        return bytes_[position_++];
    }

    std::optional<std::uint16_t> u16be() {
        auto b = bytes(2);
        if (!b) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>((std::uint16_t{(*b)[0]} << 8) | (*b)[1]);
    }

    std::optional<std::uint32_t> u32be() {
        auto b = bytes(4);
        if (!b) {
            return std::nullopt;
        }
        return (std::uint32_t{(*b)[0]} << 24) | (std::uint32_t{(*b)[1]} << 16) |
               (std::uint32_t{(*b)[2]} << 8) | std::uint32_t{(*b)[3]};
    }

    std::optional<std::uint32_t> u32le() {
        auto b = bytes(4);
        if (!b) {
            return std::nullopt;
        }
        return std::uint32_t{(*b)[0]} | (std::uint32_t{(*b)[1]} << 8) | (std::uint32_t{(*b)[2]} << 16) |
               (std::uint32_t{(*b)[3]} << 24);
    }

    // The next n bytes as a view into the input (no copy), or nothing when fewer remain.
    std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
        if (n > remaining()) {
            return std::nullopt;
        }
        auto view = bytes_.subspan(position_, n);
        position_ += n;
        return view;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

} // namespace ondaro
