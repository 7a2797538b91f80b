/*
 * Reads EBML IDs, sizes and integers, either from memory through a ByteReader or from a file
 * through EBMLReader. The file reads all come down to refill, which makes sure the wanted bytes
 * lie in buffer_ at offset_, and the callers then advance offset_. Seeking only moves the position
 * and drops the buffer when the target is outside it, so file access waits for the next read. Both
 * paths share finishVint, so they decode integers alike.
 */
#include "core/media/EBMLReader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <system_error>

namespace ondaro {

namespace {

constexpr std::size_t EBML_MAX_ID_LENGTH = 4;
constexpr std::size_t EBML_MAX_VINT_LENGTH = 8;

// Gives 8 for a zero byte, but the callers refuse that first, so at most seven bytes follow the
// first one of a vint.
std::size_t leadingZeros(std::uint8_t b) {
    return static_cast<std::size_t>(std::countl_zero(b));
}

EBMLReader::ReaderError malformed(const char* message) {
    return EBMLReader::ReaderError(EBMLReader::ReaderError::Kind::malformed, message);
}

EBMLReader::ReaderError endOfFile() {
    return EBMLReader::ReaderError(EBMLReader::ReaderError::Kind::endOfFile, "end of file");
}

// The rest of a vint whose first byte is `first` (not 0), taken from `tail`.
EBMLVint finishVint(std::uint8_t first, std::span<const std::uint8_t> tail) {
    // For the bytes 0x40 0x02 there is one leading zero, so the length is 2, the mask 0x3F and the
    // value 2. For the single byte 0xFF the mask is 0x7F, the value 127, and allOnes is set.
    const std::size_t zeros = leadingZeros(first);
    EBMLVint v;
    v.length = zeros + 1;
    v.value = first & (0x7Fu >> zeros);
    bool allOnes = v.value == (0x7Fu >> zeros);
    for (const std::uint8_t b : tail) {
        v.value = (v.value << 8) | b;
        allOnes = allOnes && b == 0xFF;
    }
    v.allOnes = allOnes;
    return v;
}

} // namespace

std::optional<EBMLVint> decodeEBMLVint(ByteReader& in) {
    // Works on a copy of the reader and assigns it back only on success, which leaves the caller's
    // position alone when data is short.
    ByteReader probe = in;
    const auto first = probe.u8();
    if (!first || *first == 0) {
        return std::nullopt;
    }
    const auto tail = probe.bytes(leadingZeros(*first));
    if (!tail) {
        return std::nullopt;
    }
    in = probe;
    return finishVint(*first, *tail);
}

std::optional<std::uint32_t> decodeEBMLElementID(ByteReader& in) {
    ByteReader probe = in;
    const auto first = probe.u8();
    if (!first || *first == 0) {
        return std::nullopt;
    }
    // 0x1A has three leading zeros and takes three more bytes; 0x08 has four, and the minimum
    // still stops it at three.
    const auto tail = probe.bytes(std::min(leadingZeros(*first), EBML_MAX_ID_LENGTH - 1));
    if (!tail) {
        return std::nullopt;
    }
    std::uint32_t id = *first;
    for (const std::uint8_t b : *tail) {
        id = (id << 8) | b;
    }
    in = probe;
    return id;
}

EBMLReader::ReaderError::ReaderError(Kind kind, const std::string& message)
    : std::runtime_error(message)
    , kind_(kind) {}

namespace {

// The system's refusals as the reader has always thrown them; a file that does not answer (or
// whose read was cancelled) throws ItemFileError as it is, so that nothing takes it for a
// damaged file.
[[noreturn]] void rethrowAsSystemError(const ItemFileError& error, const char* what) {
    if (error.noAnswer()) {
        throw error;
    }
    throw std::system_error(error.error(), std::generic_category(), what);
}

// Takes the opening step as a callable so that its exceptions can be translated inside the
// argument of a delegating constructor, before any member exists.
template <typename Open>
ItemFile openedOrThrow(Open open) {
    try {
        return open();
    } catch (const ItemFileError& error) {
        rethrowAsSystemError(error, "cannot open the file");
    }
}

} // namespace

EBMLReader::EBMLReader(const std::filesystem::path& path)
    : EBMLReader(openedOrThrow([&] { return ItemFile::open(path); })) {}

EBMLReader::EBMLReader(FileDescriptor file)
    : EBMLReader(openedOrThrow([&] { return ItemFile::adopt(std::move(file), "file"); })) {}

// file_ is declared before fileSize_ and so is ready when its size is asked. The size is not read
// again: remaining() and the check in refill go by this value.
EBMLReader::EBMLReader(ItemFile file)
    : file_(std::move(file))
    , fileSize_(file_.size()) {}

std::uint64_t EBMLReader::buffered() const {
    const std::uint64_t end = bufferStart_ + buffer_.size();
    return offset_ < end ? end - offset_ : 0;
}

void EBMLReader::seek(std::uint64_t to) {
    // The position just past the last buffered byte counts as outside. Comparing the difference
    // avoids a sum that could overflow.
    if (to >= bufferStart_ && to - bufferStart_ < buffer_.size()) {
        offset_ = to;
        return;
    }
    buffer_.clear();
    bufferStart_ = to;
    offset_ = to;
}

void EBMLReader::setReadAhead(std::size_t bytes) {
    readAhead_ = std::max<std::size_t>(bytes, 1);
}

// On return at least n bytes are buffered from offset_ on. A new buffer starts at offset_ itself,
// so bytes left unread in the old one are fetched again, and views into the old one become
// invalid.
void EBMLReader::refill(std::uint64_t n) {
    if (offset_ >= bufferStart_ && buffered() >= n) {
        return;
    }
    // Checked against the file before anything is allocated: a size read from the file cannot
    // make the reader allocate more than the file holds.
    if (n > remaining()) {
        throw endOfFile();
    }
    if (n > maxReadSize) {
        throw malformed("read too large");
    }
    // Never less than n, since n is within remaining(). With n 10, a read-ahead of 262144 and 1000
    // bytes left in the file, it asks for 1000.
    const std::uint64_t want = std::min<std::uint64_t>(std::max<std::uint64_t>(n, readAhead_), remaining());
    Bytes fresh(static_cast<std::size_t>(want));
    std::size_t got = 0;
    try {
        got = file_.readAt(fresh, offset_);
    } catch (const ItemFileError& error) {
        rethrowAsSystemError(error, "cannot read the file");
    }
    ++fileReads_;
    bytesReadFromFile_ += got;
    // A short read is accepted as long as it covers the n bytes asked for. Failing here leaves the
    // old buffer and the offset as they were.
    if (got < n) {
        throw endOfFile();
    }
    fresh.resize(got);
    buffer_ = std::move(fresh);
    bufferStart_ = offset_;
}

std::uint8_t EBMLReader::readByte() {
    refill(1);
    const std::uint8_t b = buffer_[static_cast<std::size_t>(offset_ - bufferStart_)];
    ++offset_;
    return b;
}

std::span<const std::uint8_t> EBMLReader::readView(std::uint64_t n) {
    // An empty read succeeds even at the end of the file, where refill is not consulted.
    if (n == 0) {
        return {};
    }
    refill(n);
    const auto view = std::span<const std::uint8_t>(buffer_).subspan(
        static_cast<std::size_t>(offset_ - bufferStart_), static_cast<std::size_t>(n));
    offset_ += n;
    return view;
}

EBMLReader::Bytes EBMLReader::readBytes(std::int64_t n) {
    if (n < 0) {
        throw malformed("negative read");
    }
    const auto view = readView(static_cast<std::uint64_t>(n));
    return Bytes(view.begin(), view.end());
}

std::uint32_t EBMLReader::readElementID() {
    const std::uint8_t first = readByte();
    if (first == 0) {
        throw malformed("invalid element ID");
    }
    std::uint32_t id = first;
    // The first byte is already consumed, so an ID cut short leaves the offset one byte into it.
    for (const std::uint8_t b : readView(std::min(leadingZeros(first), EBML_MAX_ID_LENGTH - 1))) {
        id = (id << 8) | b;
    }
    return id;
}

EBMLVint EBMLReader::readVintOrThrow(const char* message) {
    const std::uint8_t first = readByte();
    if (first == 0) {
        throw malformed(message);
    }
    static_assert(EBML_MAX_VINT_LENGTH == 8);
    // `first` is a copy, so it stays good when this read replaces the buffer.
    return finishVint(first, readView(leadingZeros(first)));
}

std::optional<std::uint64_t> EBMLReader::readElementSize() {
    const EBMLVint v = readVintOrThrow("invalid size");
    if (v.allOnes) {
        return std::nullopt;
    }
    return v.value;
}

std::uint64_t EBMLReader::readVint() {
    return readVintOrThrow("invalid vint").value;
}

std::int64_t EBMLReader::readSignedVint() {
    const EBMLVint v = readVintOrThrow("invalid svint");
    // One byte has a bias of 2^6 - 1 = 63, so 0x80 reads as -63 and 0xBF as 0. At eight bytes the
    // shift is 55, which still fits.
    const std::int64_t bias = (std::int64_t{1} << (7 * v.length - 1)) - 1;
    return static_cast<std::int64_t>(v.value) - bias;
}

std::uint64_t EBMLReader::uint(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes) {
        value = (value << 8) | b;
    }
    return value;
}

} // namespace ondaro
