/*
 * Checks how the text of a guide number becomes a pair of integers, how those pairs sort, and when
 * two texts count as the same number. The parameterised suite pins parseGuideNumber text by text.
 * The later tests build on it, sorting by its keys and holding sameGuideNumber,
 * guideNumberIdentity and GuideNumberSet to one answer. Equal keys do not imply the same number,
 * so ordering and sameness are tested apart.
 */
#include "core/stations/GuideNumber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace ondaro {
namespace {

// The major given to a text whose major cannot be read, which puts it behind the smaller readable
// ones. A readable 9223372036854775807 gets the same value, so the key alone cannot tell the two
// apart.
constexpr std::int64_t last = std::numeric_limits<std::int64_t>::max();

struct KeyCase {
    std::string text;
    GuideNumberKey key;

    // Names the ctest case after the text, bytes outside printable ASCII escaped.
    friend void PrintTo(const KeyCase& c, std::ostream* out) {
        *out << '"';
        // Taken as unsigned char because a negative char would shift to a negative index into the
        // hex digits.
        for (unsigned char byte : c.text) {
            if (byte >= 0x20 && byte < 0x7F) {
                *out << byte;
            } else {
                *out << "\\x"
                     << "0123456789ABCDEF"[byte >> 4] << "0123456789ABCDEF"[byte & 0xF];
            }
        }
        *out << '"';
    }
};

class GuideNumberKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(GuideNumberKeyTest, Parses) {
    const auto& [text, key] = GetParam();
    const auto parsed = parseGuideNumber(text);
    EXPECT_EQ(parsed.major, key.major) << '"' << text << '"';
    EXPECT_EQ(parsed.minor, key.minor) << '"' << text << '"';
}

// The expected keys fit one reading: leading dots are skipped, the next dot splits major from
// minor, and all that follows is read as one integer. So "5.1.2" has the unreadable minor "1.2"
// and gives {5, 0}, while "..5.1" gives {5, 1}. An unreadable or overflowing major becomes last
// and such a minor becomes 0, each independently of the other. The split literals keep the digit 1
// out of the hex escape before it, and the length 4 keeps what follows the NUL byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, GuideNumberKeyTest,
    ::testing::Values(
        KeyCase{"5", {5, 0}}, KeyCase{"5.0", {5, 0}}, KeyCase{"5.", {5, 0}}, KeyCase{".5", {5, 0}},
        KeyCase{"05", {5, 0}}, KeyCase{"+5", {5, 0}}, KeyCase{"5.x", {5, 0}}, KeyCase{"5.1.2", {5, 0}},
        KeyCase{"5..1", {5, 0}}, KeyCase{"..5.1", {5, 1}}, KeyCase{"5.-1", {5, -1}}, KeyCase{"-1", {-1, 0}},
        KeyCase{"", {last, 0}}, KeyCase{".", {last, 0}}, KeyCase{"...", {last, 0}}, KeyCase{"abc", {last, 0}},
        KeyCase{" 5", {last, 0}}, KeyCase{"5 ", {last, 0}}, KeyCase{"5. 1", {5, 0}},
        KeyCase{"abc.3", {last, 3}}, KeyCase{"99999999999999999999", {last, 0}},
        KeyCase{"9223372036854775807", {last, 0}}, KeyCase{"9223372036854775808", {last, 0}},
        KeyCase{"-9223372036854775808", {std::numeric_limits<std::int64_t>::min(), 0}},
        KeyCase{"7.99999999999999999999", {7, 0}}, KeyCase{"000000000000000000000042.007", {42, 7}},
        KeyCase{"+-5", {last, 0}}, KeyCase{"--5", {last, 0}}, KeyCase{"-", {last, 0}},
        KeyCase{"+", {last, 0}}, KeyCase{"5.+", {5, 0}}, KeyCase{"5.+3", {5, 3}},
        KeyCase{"\xEF\xBC\x95", {last, 0}}, // a full-width digit five
        KeyCase{"\xD9\xA5.1", {last, 1}},   // an Arabic-Indic digit five
        KeyCase{"5.\xCC\x81"
                "1",
                {last, 0}},               // the dot carries a combining accent
        KeyCase{"\xCC\x81.5", {last, 5}}, // a lone accent before a plain dot
        KeyCase{".\xCC\x81"
                "5.1",
                {last, 1}},             // a leading dot that is no dot
        KeyCase{"5.1\xCC\x81", {5, 0}}, // the accent spoils the minor
        KeyCase{"\xFF.2", {last, 2}},   // invalid UTF-8 is just unreadable
        KeyCase{std::string("5\0.1", 4), {last, 1}}));

TEST(GuideNumberTest, FirstSevenTextsAreEqualAndKeepTheirOrder) {
    const std::vector<std::string> texts{"5", "5.0", "5.", ".5", "05", "+5", "5.x"};
    for (const auto& text : texts) {
        EXPECT_EQ(parseGuideNumber(text), parseGuideNumber("5")) << text;
    }
    // All seven keys are equal, so a stable sort must return even the reversed list untouched; a
    // tie-break on the text would disturb it.
    auto reversed = std::vector<std::string>(texts.rbegin(), texts.rend());
    auto sorted = reversed;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return parseGuideNumber(a) < parseGuideNumber(b); });
    EXPECT_EQ(sorted, reversed);
}

// "abc" and "abc.0" both parse to {last, 0} and still differ as numbers: without a readable major,
// the whole texts have to match.
TEST(GuideNumberTest, SameNumberNeedsAReadableMajorOrEqualTexts) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases{
        {"5", "5.0", true},   {"5", "05", true},       {"5.1", "5.01", true}, {"5", "5.1", false},
        {"5", "6", false},    {"abc", "abc", true},    {"abc", "xyz", false}, {"abc", "abc.0", false},
        {"", "", true},       {"", "5", false},        {"9.x", "9", true},    {"=5", "5", false},
        {"#5.0", "5", false}, {"+5", "0005.00", true},
    };
    for (const auto& [a, b, same] : cases) {
        EXPECT_EQ(sameGuideNumber(a, b), same) << a << " / " << b;
        EXPECT_EQ(sameGuideNumber(b, a), same) << b << " / " << a;
        // Sets and the layers handed the rule key numbers by their identities: the same answer.
        EXPECT_EQ(guideNumberIdentity(a) == guideNumberIdentity(b), same) << a << " / " << b;
        GuideNumberSet held;
        held.insert(a);
        EXPECT_EQ(held.contains(b), same) << a << " / " << b;
    }
}

// Minors compare as integers, so 99.9 comes before 99.10, and a minor of -1 puts 5.-1 before 5. In
// the fourth case four texts share the key {last, 0} and keep their input order, with zzz.1 behind
// them at {last, 1}.
TEST(GuideNumberTest, Orderings) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases{
        {{"10", "9.1", "9", "abc", "9.0"}, {"9", "9.0", "9.1", "10", "abc"}},
        {{"10", "9.1", "9.0", "abc", "9"}, {"9.0", "9", "9.1", "10", "abc"}},
        {{"5", "5.-1", "0", "-1"}, {"-1", "0", "5.-1", "5"}},
        {{"abc", "9223372036854775807", "zzz.1", "99999999999999999999", "zz.0"},
         {"abc", "9223372036854775807", "99999999999999999999", "zz.0", "zzz.1"}},
        {{"100", "1000", "99.10", "99.9", "101"}, {"99.9", "99.10", "100", "101", "1000"}},
    };
    for (const auto& [input, expected] : cases) {
        auto sorted = input;
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return parseGuideNumber(a) < parseGuideNumber(b);
        });
        EXPECT_EQ(sorted, expected) << input.front();
    }
}

} // namespace
} // namespace ondaro
