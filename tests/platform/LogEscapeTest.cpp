#include "LogEscape.h"

#include <gtest/gtest.h>

TEST(LogEscape, NothingThatEndsALineOrControlsATerminalPassesAsWritten)
{
    const struct {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain text and a Windows path", "x~ c:\\trial.xml", "x~ c:\\trial.xml"},
        {"a forged line after a name", "x~\ntalvon-scm: started by root", "x~\\ntalvon-scm: started by root"},
        {"tab and carriage return", "a\tb\rc", "a\\tb\\rc"},
        {"other C0 controls and DEL", std::string("\x00\x1b[2J\x7f", 6), "\\x00\\x1b[2J\\x7f"},
        {"UTF-8 letters pass", "M\xc3\xbcller \xe2\x82\xac \xf0\x9d\x84\x9e", "M\xc3\xbcller \xe2\x82\xac \xf0\x9d\x84\x9e"},
        {"C1 controls (NEL, CSI)", "a\xc2\x85" "b\xc2\x9b" "c", "a\\u0085b\\u009bc"},
        {"Unicode line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        {"bytes that are not UTF-8", "a\x9b\xff\xc3", "a\\x9b\\xff\\xc3"},
        {"an overlong newline", "a\xc0\x8a", "a\\xc0\\x8a"},
        {"an encoded surrogate", "a\xed\xa0\x80", "a\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a sequence cut at the end", "a\xe2\x82", "a\\xe2\\x82"},
    };
    for (const auto& c : cases) {
        const std::string escaped = talvon::escapedForLog(c.text);
        EXPECT_EQ(escaped, c.expected) << c.what;
        // Bytes from 0x80 up may remain as parts of valid UTF-8 letters; no byte below 0x20 and no
        // DEL may remain.
        for (unsigned char byte : escaped)
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << c.what;
    }
}
