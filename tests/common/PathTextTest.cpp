/*
 * Runs isValidUTF8 and isWithin over tables of inputs chosen at the edges, where a looser check
 * would answer wrongly.
 */
#include "core/common/PathText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ondaro {
namespace {

TEST(PathTextTest, UTF8IsCheckedByteForByte) {
    // Empty text is valid. The overlong and surrogate cases have well-formed lead and continuation
    // bytes, so checking only that pattern would let them through.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"Film (1999).mkv", true},
        {"Amélie", true},
        {"\xe7\x8c\xab.mp4", true},  // CJK
        {"\xf0\x9f\x8e\xac", true},  // U+1F3AC
        {"\xff", false},             // never a UTF-8 byte
        {"\x80", false},             // a stray continuation
        {"\xc3", false},             // cut short
        {"\xc0\xaf", false},         // overlong '/'
        {"\xed\xa0\x80", false},     // a surrogate
        {"\xf4\x90\x80\x80", false}, // past U+10FFFF
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(isValidUTF8(text), valid) << text;
    }
}

TEST(PathTextTest, WithinComparesWholeComponents) {
    struct Case {
        const char* inner;
        const char* outer;
        bool within;
    };
    // "/a/bc" begins with the text "/a/b" but is another folder. Dots are resolved first:
    // "/a/b/../c" is "/a/c", outside. A path lies within itself.
    const std::vector<Case> cases = {
        {"/a/b", "/a/b", true},     {"/a/b/c.mkv", "/a/b", true}, {"/a/b/c", "/a/b/", true},
        {"/a/bc", "/a/b", false},   {"/a", "/a/b", false},        {"/a/b/../c", "/a/b", false},
        {"/a/b/./c", "/a/b", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isWithin(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
    }
}

} // namespace
} // namespace ondaro
