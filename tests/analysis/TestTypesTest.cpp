/*
 * Checks the conversion from test-type names to integer codes, and the names written back for test
 * types and collection states. Unknown names map to -1, and unknown codes are written as their
 * decimal number.
 */
#include "TestTypes.h"

#include <gtest/gtest.h>

// Matching ignores case, using full Unicode case rules, but it must cover the whole name: no
// trimming, no extra characters and no spaces between words.
TEST(TestTypes, NamesFromRequestsInAnyCasing)
{
    const struct {
        QString name;
        int code;
    } cases[] = {
        {QStringLiteral("RAW"), 0},
        {QStringLiteral("raw"), 0},
        {QStringLiteral("sway"), 1},
        {QStringLiteral("Sway"), 1},
        {QStringLiteral("SWAY"), 1},
        {QStringLiteral("countermovement"), 2},
        {QStringLiteral("SingleLegLanding"), 3},
        // Full Unicode upper-casing: the long s (U+017F) is an s.
        {QStringLiteral("\u017Fway"), 1},
        {QStringLiteral(" SWAY"), -1},
        {QStringLiteral("SWAY "), -1},
        {QString(), -1},
        {QStringLiteral("SINGLE LEG LANDING"), -1},
        {QStringLiteral("Sway2"), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(testTypeFromName(c.name), c.code) << c.name.toStdString();
}

TEST(TestTypes, WrittenTypeAndStateNames)
{
    const struct {
        int code;
        const char* name;
    } types[] = {
        {0, "RAW"}, {1, "Sway"}, {2, "Countermovement"}, {3, "SingleLegLanding"}, {4, "4"}, {-1, "-1"},
    };
    // A code with no name, such as 4 or -1, is written as its number.
    for (const auto& t : types)
        EXPECT_EQ(typeName(t.code), QLatin1String(t.name)) << t.code;

    const struct {
        int code;
        const char* name;
    } states[] = {
        {-1, "aborted"},
        {0, "notrunning"},
        {1, "waitingforstill"},
        {2, "protocolstart"},
        {3, "protocolinprogress"},
        {4, "protocolcomplete"},
        {5, "computingstart"},
        {6, "computing"},
        {7, "computed"},
        {8, "8"},
        {-2, "-2"},
    };
    // States are written in lower case without spaces. Codes outside -1..7 are written as their
    // number.
    for (const auto& s : states)
        EXPECT_EQ(stateName(s.code), QLatin1String(s.name)) << s.code;
}
