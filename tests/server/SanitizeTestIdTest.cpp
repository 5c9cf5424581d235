/*
 * Feeds sanitizeTestId a table of ids and checks both the cleaned name and that cleaning that name
 * again leaves it unchanged.
 */
#include "SanitizeTestId.h"

#include <gtest/gtest.h>

TEST(SanitizeTestId, RemovesForbiddenCharactersAndDoubleDots)
{
    const struct {
        QString id;
        QString name;
    } cases[] = {
        {QStringLiteral("Run 1/2"), QStringLiteral("Run12")},
        {QStringLiteral("a..b"), QStringLiteral("ab")},
        {QStringLiteral("a...b"), QStringLiteral("a.b")},
        {QStringLiteral("...."), QString()},
        {QStringLiteral("....."), QStringLiteral(".")},
        {QStringLiteral("D:\\tests\\x"), QStringLiteral("Dtestsx")},
        {QStringLiteral("50%"), QStringLiteral("50")},
        {QStringLiteral("a.b"), QStringLiteral("a.b")},
        {QStringLiteral(" ,:;&*?~%/\\"), QString()},
        {QStringLiteral("x. .y"), QStringLiteral("xy")},
        {QStringLiteral("Pr\u00FCfung-\u6E2C\u8A66"), QStringLiteral("Pr\u00FCfung-\u6E2C\u8A66")},
        {QStringLiteral("Dravik TALVON ForcePlate Service"), QStringLiteral("DravikTALVONForcePlateService")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeTestId(c.id), c.name) << c.id.toStdString();
        EXPECT_EQ(sanitizeTestId(c.name), c.name) << "sanitizing twice changes nothing: " << c.id.toStdString();
    }
}
