/*
 * Checks UTF-8 to wide text and back: valid text round-trips, and each byte that cannot start or
 * continue a valid sequence becomes one U+FFFD.
 */
#include "WideText.h"

#include <gtest/gtest.h>

TEST(WideText, RoundTripsUnicodeAndReplacesInvalidBytes)
{
    const std::string text = "plain /\xC3\xA9t\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80";
    const std::wstring wide = talvon::widenUtf8(text);
    EXPECT_EQ(wide, L"plain /\u00E9t\u00E9/\u20AC/\U0001F600");
    EXPECT_EQ(talvon::narrowToUtf8(wide), text);

    EXPECT_EQ(talvon::widenUtf8("a\xFF" "b"), L"a\uFFFDb");
    EXPECT_EQ(talvon::widenUtf8("\xC3"), L"\uFFFD");            // cut short
    // Overlong and surrogate encodings are rejected byte by byte, giving three replacements for
    // three bytes.
    EXPECT_EQ(talvon::widenUtf8("\xE0\x80\x80"), L"\uFFFD\uFFFD\uFFFD"); // overlong
    EXPECT_EQ(talvon::widenUtf8("\xED\xA0\x80"), L"\uFFFD\uFFFD\uFFFD"); // surrogate
}
