#pragma once

// EBML (RFC 8794), the binary element structure of Matroska and WebM files. Each element is an
// ID, a data size and that many bytes of data:
//   - the ID is 1 to 4 bytes; the number of leading zero bits of its first byte, plus one, is
//     its length, and the marker bits are kept as part of the ID (the EBML header is 0x1A45DFA3);
//   - the size is a variable-length integer (vint) of 1 to 8 bytes: the leading zero bits of the
//     first byte give the length, the marker bit and the zeros above it are dropped, the rest is
//     the value, most significant first; a size whose value bits are all ones is "unknown";
//   - a signed vint is an unsigned one minus (2^(7L-1) - 1), L its length in bytes.
// The reader knows the structure only, not what any element means.

#include "core/common/ByteReader.h"
#include "core/common/FileDescriptor.h"
#include "core/common/ItemFile.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ondaro {

// A variable-length integer decoded from memory.
struct EBMLVint {
    std::uint64_t value = 0; // marker bit removed
    std::size_t length = 0;  // bytes, 1 … 8
    bool allOnes = false;    // every value bit set: an "unknown" size
};

// Decodes a vint at the reader's position. Absent (the position unchanged) when the first byte is
// 0 or the vint is truncated.
std::optional<EBMLVint> decodeEBMLVint(ByteReader& in);

// Decodes an element ID at the reader's position (1 to 4 bytes; a first byte with more than three
// leading zeros is read as a 4-byte ID). Absent when the first byte is 0 or the ID is truncated.
std::optional<std::uint32_t> decodeEBMLElementID(ByteReader& in);

// Reads the element structure of one file through a read-ahead buffer over pread. The user
// drives it forwards, skips elements by seeking past them and jumps back to remembered offsets.
//
// Threading: one reader belongs to one demuxer and is used by one thread at a time; no lock.
class EBMLReader {
public:
    using Bytes = std::vector<std::uint8_t>;

    static constexpr std::size_t chunkSize = 262144;
    // The largest single read; above it a read fails as malformed before anything is allocated.
    static constexpr std::uint64_t maxReadSize = 256ull << 20;

    // Failures of the format. Texts: "negative read", "invalid element ID", "invalid size",
    // "invalid vint", "invalid svint", "read too large", and "end of file" for endOfFile.
    class ReaderError : public std::runtime_error {
    public:
        enum class Kind { malformed, endOfFile };
        ReaderError(Kind kind, const std::string& message);
        Kind kind() const { return kind_; }

    private:
        Kind kind_;
    };

    // Opens the file for reading. Throws std::system_error when it cannot be opened or its size
    // cannot be read, and ItemFileError when it does not answer (ItemFile).
    explicit EBMLReader(const std::filesystem::path& path);
    // Reads an open file (a memfd in the fuzz target); throws std::system_error like the above.
    explicit EBMLReader(FileDescriptor file);
    explicit EBMLReader(ItemFile file);

    EBMLReader(const EBMLReader&) = delete;
    EBMLReader& operator=(const EBMLReader&) = delete;

    // The length of the file at opening, and the offset of the next byte to be consumed.
    std::uint64_t fileSize() const { return fileSize_; }
    std::uint64_t offset() const { return offset_; }
    // Bytes between the offset and the end of the file (0 past it).
    std::uint64_t remaining() const { return offset_ < fileSize_ ? fileSize_ - offset_ : 0; }

    // Moves the read position; never fails. Inside the buffered range the buffer is kept, so
    // skipping a small element costs nothing. The offset may lie past the end of the file: the
    // next read then fails with endOfFile.
    void seek(std::uint64_t to);

    // Every read below throws ReaderError, std::system_error when the file cannot be read, or
    // ItemFileError when it does not answer. A failed read leaves the offset where the item began
    // or inside it.
    std::uint8_t readByte();
    // n bytes as a new byte string; n < 0 is "negative read", more than what remains endOfFile.
    Bytes readBytes(std::int64_t n);
    // n bytes as a view into the read-ahead buffer, valid until the next call on the reader; the
    // zero-copy form of readBytes for parsing in memory.
    std::span<const std::uint8_t> readView(std::uint64_t n);
    std::uint32_t readElementID();
    // An element's data size; absent when the size is "unknown".
    std::optional<std::uint64_t> readElementSize();
    // An unsigned vint (an all-ones value is a number here), and a signed one.
    std::uint64_t readVint();
    std::int64_t readSignedVint();

    // Big-endian unsigned integer over all the bytes; empty is 0, bytes beyond eight shift the
    // top bytes out.
    static std::uint64_t uint(std::span<const std::uint8_t> bytes);

    // The read-ahead size for the reads that follow (at least 1 byte). Scans that read only
    // element headers far apart use a small one, so that they do not read the file between them.
    void setReadAhead(std::size_t bytes);
    std::size_t readAhead() const { return readAhead_; }

    // Bytes read from the file so far, and how many reads it took: for work budgets and tests.
    std::uint64_t bytesReadFromFile() const { return bytesReadFromFile_; }
    std::uint64_t fileReads() const { return fileReads_; }

private:
    void refill(std::uint64_t n);
    std::uint64_t buffered() const;
    EBMLVint readVintOrThrow(const char* message);

    ItemFile file_;
    std::uint64_t fileSize_ = 0;
    Bytes buffer_;
    std::uint64_t bufferStart_ = 0;
    std::uint64_t offset_ = 0;
    std::size_t readAhead_ = chunkSize;
    std::uint64_t bytesReadFromFile_ = 0;
    std::uint64_t fileReads_ = 0;
};

} // namespace ondaro
