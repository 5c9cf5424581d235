#include "LogText.h"

#include <gtest/gtest.h>

namespace {

QString repeated(const QString& piece, int times)
{
    QString text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

} // namespace

TEST(LogText, ClipsToTheFirst256BytesOnACharacterBoundaryAndGivesTheFullLength)
{
    const QString euro = QStringLiteral("\u20AC");            // 3 bytes
    const QString clef = QString::fromUcs4(U"\U0001D11E", 1); // 4 bytes, a surrogate pair
    const struct {
        const char* what;
        QString text;
        QString expected;
    } cases[] = {
        {"empty", QString(), QString()},
        {"exactly 256 bytes", repeated(QStringLiteral("a"), 256), repeated(QStringLiteral("a"), 256)},
        {"multi-byte, exactly 256 bytes", QStringLiteral("a") + repeated(euro, 85),
            QStringLiteral("a") + repeated(euro, 85)},
        {"one byte over", repeated(QStringLiteral("a"), 257),
            repeated(QStringLiteral("a"), 256) + QStringLiteral("... (257 bytes)")},
        {"cut inside a 3-byte character", QStringLiteral("ab") + repeated(euro, 100),
            QStringLiteral("ab") + repeated(euro, 84) + QStringLiteral("... (302 bytes)")},
        {"cut inside a surrogate pair", QStringLiteral("ab") + repeated(clef, 100),
            QStringLiteral("ab") + repeated(clef, 63) + QStringLiteral("... (402 bytes)")},
        {"pair split at the 256th unit", repeated(QStringLiteral("a"), 255) + clef,
            repeated(QStringLiteral("a"), 255) + QStringLiteral("... (259 bytes)")},
        {"lone surrogates count as the \"?\" they become", repeated(QStringLiteral("a"), 255) + QChar(0xDC00),
            repeated(QStringLiteral("a"), 255) + QChar(0xDC00)},
        {"lone surrogate past 256 bytes", repeated(QStringLiteral("a"), 256) + QChar(0xD800),
            repeated(QStringLiteral("a"), 256) + QStringLiteral("... (257 bytes)")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clippedForLog(c.text), c.expected) << c.what;
        if (c.text.toUtf8().size() > 256) {
            EXPECT_TRUE(c.expected.endsWith(QStringLiteral("(%1 bytes)").arg(c.text.toUtf8().size()))) << c.what;
        }
    }
    EXPECT_EQ(clippedForLog(QString(10485800, QLatin1Char('x'))),
        QString(256, QLatin1Char('x')) + QStringLiteral("... (10485800 bytes)"));
}

TEST(LogText, OutsideTextKeepsToOneLine)
{
    EXPECT_EQ(escapedForLog(QStringLiteral("ID\ntalvon-scm: forged\r\u2028\u0085x")),
        QStringLiteral("ID\\ntalvon-scm: forged\\r\\u2028\\u0085x"));
    EXPECT_EQ(escapedForLog(QStringLiteral("M\u00fcller c:\\trial")), QStringLiteral("M\u00fcller c:\\trial"));
}
