/*
 * Checks that EBML element IDs, sizes and variable-length integers are decoded correctly, from a
 * file through a buffered reader and from bytes in memory. A table of hex strings drives one
 * parameterised test, which turns a read into an Outcome so that numbers, unknown sizes and errors
 * are compared in the same way. The remaining tests pin down how the reader treats its file: what
 * it refuses, how often it goes to the file, and how many bytes it takes. Those that need a file
 * write it first and then open the reader on the result.
 */
#include "core/media/EBMLReader.h"

#include "tests/media/MediaTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace ondaro {
namespace {

using namespace ondaro::testing;
using Kind = EBMLReader::ReaderError::Kind;

// What a read gives: a number, "unknown", or the error's kind and text.
struct Outcome {
    std::optional<std::int64_t> value;
    bool unknown = false;
    std::optional<Kind> error;
    std::string message;
};

// Catching ReaderError here turns a failure into data, so a refused read is compared field by
// field like a successful one. Exceptions of other types pass through and fail the test.
Outcome attempt(const std::function<Outcome()>& read) {
    try {
        return read();
    } catch (const EBMLReader::ReaderError& e) {
        return Outcome{std::nullopt, false, e.kind(), e.what()};
    }
}

enum class Read { elementID, elementSize, vint, signedVint };

struct ReadCase {
    std::string name;
    Read read;
    std::string bytes;
    Outcome expected;
    std::uint64_t consumed = 0; // offset afterwards, when it succeeds
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

Outcome number(std::int64_t v) {
    return Outcome{v, false, std::nullopt, ""};
}
// For sizes whose value bits are all ones, such as FF or 7F FF: neither a number nor an error.
Outcome unknownSize() {
    return Outcome{std::nullopt, true, std::nullopt, ""};
}
Outcome failure(Kind kind, const std::string& message) {
    return Outcome{std::nullopt, false, kind, message};
}

class EBMLReadTest : public ::testing::TestWithParam<ReadCase> {
protected:
    FixtureFiles files;
};

TEST_P(EBMLReadTest, DecodesIDsSizesAndNumbers) {
    const auto& c = GetParam();
    EBMLReader reader(files.write(hex(c.bytes)));
    const Outcome got = attempt([&] {
        switch (c.read) {
        case Read::elementID:
            return number(reader.readElementID());
        case Read::elementSize: {
            const auto size = reader.readElementSize();
            // Testing the optional and not its value keeps a size of 0 apart from an unknown one.
            return size ? number(static_cast<std::int64_t>(*size)) : unknownSize();
        }
        case Read::vint:
            // With a length of eight bytes at most there are no more than 56 value bits, so the
            // cast to a signed type loses nothing.
            return number(static_cast<std::int64_t>(reader.readVint()));
        case Read::signedVint:
            return number(reader.readSignedVint());
        }
        return Outcome{};
    });
    EXPECT_EQ(got.value, c.expected.value);
    EXPECT_EQ(got.unknown, c.expected.unknown);
    EXPECT_EQ(got.error, c.expected.error);
    EXPECT_EQ(got.message, c.expected.message);
    // Failing cases leave `consumed` out, so the offset is compared only after a success.
    if (!got.error) {
        EXPECT_EQ(reader.offset(), c.consumed);
    }
}

// The first set bit of the first byte marks the length. An ID keeps that bit, so A3 stays 0xA3;
// sizes and vints drop it, so 40 02 is 0x4002 - 0x4000 = 2. Signed values also subtract 2^(7 *
// length - 1) - 1: 5F FF is 8191 - 8191 = 0, and 80 is 0 - 63 = -63. FF is 127 as a vint but
// unknown as a size.
INSTANTIATE_TEST_SUITE_P(
    Cases, EBMLReadTest,
    ::testing::Values(
        ReadCase{"ebmlHeaderID", Read::elementID, "1A 45 DF A3", number(0x1A45DFA3), 4},
        ReadCase{"oneByteID", Read::elementID, "A3", number(0xA3), 1},
        ReadCase{"fourByteID", Read::elementID, "08 01 02 03", number(0x08010203), 4},
        // More than three leading zeros is still a 4-byte ID.
        ReadCase{"longMarkerID", Read::elementID, "01 02 03 04 05", number(0x01020304), 4},
        ReadCase{"zeroID", Read::elementID, "00", failure(Kind::malformed, "invalid element ID")},
        ReadCase{"truncatedID", Read::elementID, "1A 45", failure(Kind::endOfFile, "end of file")},
        ReadCase{"emptyID", Read::elementID, "", failure(Kind::endOfFile, "end of file")},
        ReadCase{"size1", Read::elementSize, "81", number(1), 1},
        ReadCase{"size2", Read::elementSize, "40 02", number(2), 2},
        ReadCase{"size8", Read::elementSize, "01 00 00 00 00 00 01 00", number(256), 8},
        ReadCase{"unknownFF", Read::elementSize, "FF", unknownSize(), 1},
        ReadCase{"unknown7FFF", Read::elementSize, "7F FF", unknownSize(), 2},
        ReadCase{"unknown8", Read::elementSize, "01 FF FF FF FF FF FF FF", unknownSize(), 8},
        ReadCase{"almostUnknown", Read::elementSize, "7F FE", number(0x3FFE), 2},
        ReadCase{"zeroSize", Read::elementSize, "00", failure(Kind::malformed, "invalid size")},
        ReadCase{"truncatedSize", Read::elementSize, "40", failure(Kind::endOfFile, "end of file")},
        ReadCase{"vintAllOnes", Read::vint, "FF", number(127), 1},
        ReadCase{"vint2", Read::vint, "41 00", number(256), 2},
        ReadCase{"zeroVint", Read::vint, "00", failure(Kind::malformed, "invalid vint")},
        ReadCase{"svintZero2", Read::signedVint, "5F FF", number(0), 2},
        ReadCase{"svintZero1", Read::signedVint, "BF", number(0), 1},
        ReadCase{"svintMin1", Read::signedVint, "80", number(-63), 1},
        ReadCase{"svintMax1", Read::signedVint, "FE", number(63), 1},
        ReadCase{"svint8", Read::signedVint, "01 00 00 00 00 00 00 00",
                 number(-((std::int64_t{1} << 55) - 1)), 8},
        ReadCase{"zeroSvint", Read::signedVint, "00", failure(Kind::malformed, "invalid svint")}));

TEST(EBMLReaderTest, AShortReadFailsBeforeAnythingIsReadAndLeavesTheOffset) {
    FixtureFiles files;
    EBMLReader reader(files.write(pattern(6)));
    // 7 is the smallest length that must fail, one past the end. For 2^40, sizing a buffer before
    // the check would ask for a terabyte.
    for (const std::int64_t n : {std::int64_t{10}, std::int64_t{1} << 40, std::int64_t{7}}) {
        try {
            reader.readBytes(n);
            // ADD_FAILURE records the failure and carries on, so the remaining lengths are still
            // tried.
            ADD_FAILURE() << n << " bytes read from a 6-byte file";
        } catch (const EBMLReader::ReaderError& e) {
            EXPECT_EQ(e.kind(), Kind::endOfFile) << n;
        }
        EXPECT_EQ(reader.offset(), 0u);
        EXPECT_EQ(reader.fileReads(), 0u) << "the size was checked against the file first";
    }
    EXPECT_EQ(reader.readBytes(6), pattern(6));
}

// A negative length counts as malformed, not as end of file, while a length of 0 succeeds with
// nothing. Neither goes to the file.
TEST(EBMLReaderTest, NegativeAndEmptyReads) {
    FixtureFiles files;
    EBMLReader reader(files.write(pattern(4)));
    try {
        reader.readBytes(-1);
        ADD_FAILURE() << "negative read accepted";
    } catch (const EBMLReader::ReaderError& e) {
        EXPECT_EQ(e.kind(), Kind::malformed);
        EXPECT_STREQ(e.what(), "negative read");
    }
    EXPECT_TRUE(reader.readBytes(0).empty());
    EXPECT_EQ(reader.fileReads(), 0u);
}

TEST(EBMLReaderTest, SeeksInsideTheBufferWithoutReadingAndRefillsBeyondIt) {
    FixtureFiles files;
    const Bytes content = pattern(3 * EBMLReader::chunkSize);
    EBMLReader reader(files.write(content));
    EXPECT_EQ(reader.fileSize(), content.size());

    // One byte is asked for but a whole chunk is fetched, which is why the seeks to 1000 and back
    // to 10 need no second file read.
    EXPECT_EQ(reader.readByte(), content[0]);
    EXPECT_EQ(reader.fileReads(), 1u);
    EXPECT_EQ(reader.bytesReadFromFile(), EBMLReader::chunkSize);

    reader.seek(1000);
    EXPECT_EQ(reader.readBytes(3), Bytes(content.begin() + 1000, content.begin() + 1003));
    reader.seek(10); // backwards, still inside
    EXPECT_EQ(reader.readByte(), content[10]);
    EXPECT_EQ(reader.fileReads(), 1u);

    // 17 bytes into the third chunk, well outside the first one that is buffered, so this must
    // refill.
    const std::uint64_t far = 2 * EBMLReader::chunkSize + 17;
    reader.seek(far);
    EXPECT_EQ(reader.readByte(), content[far]);
    EXPECT_EQ(reader.fileReads(), 2u);
    EXPECT_EQ(reader.offset(), far + 1);

    // A read running over the end of the buffer reads again from the offset.
    reader.seek(EBMLReader::chunkSize - 2);
    EXPECT_EQ(reader.readBytes(4), Bytes(content.begin() + EBMLReader::chunkSize - 2,
                                         content.begin() + EBMLReader::chunkSize + 2));
    EXPECT_EQ(reader.fileReads(), 3u);

    // Seeking past the end is accepted; the read that follows is what throws.
    reader.seek(content.size() + 5);
    EXPECT_THROW(reader.readByte(), EBMLReader::ReaderError);
}

TEST(EBMLReaderTest, AReadLargerThanTheReadAheadIsOneRefill) {
    FixtureFiles files;
    const Bytes content = pattern(1000000 + 10, 7);
    EBMLReader reader(files.write(content));
    // 10 + 1000000 is exactly the file's size, so the request ends on the last byte.
    reader.seek(10);
    EXPECT_EQ(reader.readBytes(1000000), Bytes(content.begin() + 10, content.end()));
    EXPECT_EQ(reader.fileReads(), 1u);
}

TEST(EBMLReaderTest, ASmallReadAheadReadsOnlyWhatIsAsked) {
    FixtureFiles files;
    EBMLReader reader(files.write(pattern(100000)));
    reader.setReadAhead(16);
    reader.seek(50000);
    reader.readBytes(4);
    // The read-ahead sets the size of the refill: 4 bytes were wanted, 16 were fetched, and not a
    // full chunk.
    EXPECT_EQ(reader.bytesReadFromFile(), 16u);
}

TEST(EBMLReaderTest, AMissingFileIsTheSystemsError) {
    TempDir dir;
    EXPECT_THROW(EBMLReader(dir / "missing.mkv"), std::system_error);
}

TEST(EBMLReaderTest, UnsignedValuesAreBigEndianOverAllBytes) {
    EXPECT_EQ(EBMLReader::uint(Bytes{}), 0u);
    EXPECT_EQ(EBMLReader::uint(hex("0F 42 40")), 1000000u);
    // Nine bytes are one too many for 64 bits: the leading 01 is shifted out at the top and the
    // last eight remain.
    EXPECT_EQ(EBMLReader::uint(hex("01 02 03 04 05 06 07 08 09")), 0x0203040506070809u);
}

TEST(EBMLReaderTest, MemoryDecodersLeaveTheCursorOnFailure) {
    const Bytes truncated = hex("40");
    ByteReader in(truncated);
    EXPECT_FALSE(decodeEBMLVint(in));
    EXPECT_EQ(in.position(), 0u);
    // 00 cannot start an ID or a vint. The cursor must stay on it and not move on to the valid 81,
    // so a second decoder can try from the same place.
    const Bytes zero = hex("00 81");
    ByteReader z(zero);
    EXPECT_FALSE(decodeEBMLElementID(z));
    EXPECT_FALSE(decodeEBMLVint(z));
    EXPECT_EQ(z.position(), 0u);
    const Bytes good = hex("1A 45 DF A3 42 86");
    ByteReader g(good);
    EXPECT_EQ(decodeEBMLElementID(g), 0x1A45DFA3u);
    // 42 86 is a two-byte vint: 0x4286 - 0x4000 = 0x286.
    const auto v = decodeEBMLVint(g);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, 0x286u);
    EXPECT_EQ(v->length, 2u);
    EXPECT_TRUE(g.atEnd());
}

} // namespace
} // namespace ondaro
