/*
 * Pins the check-digit arithmetic of 32-bit device IDs with worked values, altered digits and
 * random draws. The check digit sits in the lowest four bits, and an ID passes when the checksum
 * over its eight digits is 0.
 */
#include "core/common/HDHRDeviceID.h"

#include <gtest/gtest.h>

using namespace ondaro;

TEST(HDHRDeviceID, WorkedCheckDigit) {
    EXPECT_EQ(HDHRDeviceID::checksum(0x12345670), 0x4);
    // The result reads as a fixed 1, the 2, the five digits 34567 and the check digit 4 from the
    // line above.
    EXPECT_EQ(HDHRDeviceID::make(2, 0x34567), 0x12345674u);
    EXPECT_TRUE(HDHRDeviceID::isValid(0x12345674));
    EXPECT_EQ(HDHRDeviceID::hexString(0x12345674), "12345674");
    EXPECT_EQ(HDHRDeviceID::hexString(0xAB), "000000AB");
}

TEST(HDHRDeviceID, EverySingleDigitChangeIsDetected) {
    const std::uint32_t valid = 0x12345674;
    // XOR with a nonzero d always alters the digit at shift, so 8 x 15 = 120 changes are tried; d
    // = 0 would leave the valid ID.
    for (int shift = 0; shift < 32; shift += 4) {
        for (std::uint32_t d = 1; d < 16; ++d) {
            const std::uint32_t changed = valid ^ (d << shift);
            EXPECT_NE(HDHRDeviceID::checksum(changed), 0) << std::hex << changed;
        }
    }
}

TEST(HDHRDeviceID, AllZeroAndWildcardPassTheCheckButAreNoDevice) {
    EXPECT_EQ(HDHRDeviceID::checksum(0x00000000), 0);
    EXPECT_EQ(HDHRDeviceID::checksum(0xFFFFFFFF), 0);
    EXPECT_FALSE(HDHRDeviceID::isValid(0x00000000));
    EXPECT_FALSE(HDHRDeviceID::isValid(0xFFFFFFFF));
}

TEST(HDHRDeviceID, GeneratedIdsAreValidAndInRange) {
    for (int i = 0; i < 2000; ++i) {
        const auto id = HDHRDeviceID::generate();
        ASSERT_TRUE(HDHRDeviceID::isValid(id)) << std::hex << id;
        ASSERT_GE(id, 0x10000000u);
        ASSERT_LE(id, 0x13FFFFFFu);
        const auto text = HDHRDeviceID::hexString(id);
        ASSERT_TRUE(text.starts_with("10") || text.starts_with("11") || text.starts_with("12") ||
                    text.starts_with("13"));
    }
    // The extremes of the draws stay in range too.
    EXPECT_EQ(HDHRDeviceID::make(0, 0) & 0xFFFFFFF0u, 0x10000000u);
    // The mask drops the check digit, leaving only the range to compare.
    EXPECT_EQ(HDHRDeviceID::make(3, 0xFFFFF) & 0xFFFFFFF0u, 0x13FFFFF0u);
}
