#include "Shared/Utf8.h"

#include <gtest/gtest.h>

using namespace quorvel;

namespace {

constexpr std::string_view fffd = "\xEF\xBF\xBD";

std::string r(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += fffd;
    return out;
}

// Each maximal invalid subsequence becomes one U+FFFD; valid text passes unchanged.
TEST(RepairUtf8, ClassicMalformedSequences) {
    const std::pair<std::string_view, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE"},
        {"a\x80z", "a" + r(1) + "z"}, // lone continuation byte
        {"\x80\xBF", r(2)},           // two continuation bytes
        {"\xC0\xAF", r(2)},           // overlong "/"
        {"\xE0\x80\xAF", r(3)},       // overlong, three bytes
        {"\xF0\x80\x80\xAF", r(4)},   // overlong, four bytes
        {"\xED\xA0\x80", r(3)},       // UTF-16 surrogate
        {"\xF4\x90\x80\x80", r(4)},   // beyond U+10FFFF
        {"\xF5\x80", r(2)},           // invalid lead byte
        {"\xFE\xFF", r(2)},
        {"\xE2\x82", r(1)},        // truncated at the end
        {"\xE2\x82z", r(1) + "z"}, // truncated in the middle
        {"\xF0\x9F\x92", r(1)},
        {"\xC3", r(1)},
        {"\xC3\xC3\xA9", r(1) + "\xC3\xA9"}, // a bad byte does not eat the next lead
        {std::string_view("a\0b", 3), std::string("a\0b", 3)}, // NUL is valid
    };
    for (const auto& [in, expected] : cases) {
        EXPECT_EQ(repairUtf8(in), expected) << testing::PrintToString(std::string(in));
        std::string inPlace(in);
        repairUtf8InPlace(inPlace);
        EXPECT_EQ(inPlace, expected) << testing::PrintToString(std::string(in));
    }
}

} // namespace
