// The Unicode rules through ICU opened on first use, and the ASCII texts that never need it.
#include "Core/Unicode.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Unicode, FoldsAndComposesBeyondAscii) {
    struct Case {
        const char* text;
        const char* lowered;
        const char* composed;
    };
    const Case cases[] = {
        {"Stick 2", "stick 2", "Stick 2"},
        {"ÄRGER", "ärger", "ÄRGER"},
        {"E\xcc\x81", "e\xcc\x81", "\xc3\x89"}, // E + combining acute
        {"\xc4\xb0", "i\xcc\x87", "\xc4\xb0"},  // capital I with dot, no Turkish rule
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b",
         "a\xef\xbf\xbd"
         "b"}, // invalid byte: U+FFFD
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Unicode::lowered(c.text), c.lowered);
        EXPECT_EQ(Unicode::composed(c.text), c.composed);
    }
}

TEST(Unicode, CollatesByLanguageWithNumbersAsNumbers) {
    EXPECT_EQ(Unicode::collate("Disk 9", "Disk 10", ""), -1);
    EXPECT_EQ(Unicode::collate("usb", "USB", "C"), 0);
    EXPECT_EQ(Unicode::collate("Ärger", "Zebra", "de_DE.UTF-8"), -1);
    EXPECT_EQ(Unicode::collate("Ärger", "Zebra", "sv_SE.UTF-8"), 1);
}

} // namespace
} // namespace quorvel
