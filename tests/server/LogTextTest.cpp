/*
 * Checks that escapedForLog writes CR, LF, U+2028 and U+0085 as escapes but leaves other
 * characters, backslashes included, as they are.
 */
#include "LogText.h"

#include <gtest/gtest.h>

TEST(LogText, OutsideTextKeepsToOneLine)
{
    EXPECT_EQ(escapedForLog(QStringLiteral("ID\ntalvon-scm: forged\r\u2028\u0085x")),
        QStringLiteral("ID\\ntalvon-scm: forged\\r\\u2028\\u0085x"));
    EXPECT_EQ(escapedForLog(QStringLiteral("M\u00fcller c:\\trial")), QStringLiteral("M\u00fcller c:\\trial"));
}
