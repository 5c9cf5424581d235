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

TEST(LogText, ClipsToTheFirstKilobyteOnACharacterBoundaryAndGivesTheFullLength)
{
    const QString euro = QStringLiteral("\u20AC");            // 3 bytes
    const QString clef = QString::fromUcs4(U"\U0001D11E", 1); // 4 bytes, a surrogate pair
    const struct {
        const char* what;
        QString text;
        QString expected;
    } cases[] = {
        {"empty", QString(), QString()},
        {"exactly a kilobyte", repeated(QStringLiteral("a"), 1024), repeated(QStringLiteral("a"), 1024)},
        {"multi-byte, exactly a kilobyte", QStringLiteral("a") + repeated(euro, 341),
            QStringLiteral("a") + repeated(euro, 341)},
        {"one byte over", repeated(QStringLiteral("a"), 1025),
            repeated(QStringLiteral("a"), 1024) + QStringLiteral("... (1025 bytes)")},
        {"cut inside a 3-byte character", QStringLiteral("ab") + repeated(euro, 400),
            QStringLiteral("ab") + repeated(euro, 340) + QStringLiteral("... (1202 bytes)")},
        {"cut inside a surrogate pair", QStringLiteral("ab") + repeated(clef, 300),
            QStringLiteral("ab") + repeated(clef, 255) + QStringLiteral("... (1202 bytes)")},
        {"pair split at the 1024th unit", repeated(QStringLiteral("a"), 1023) + clef,
            repeated(QStringLiteral("a"), 1023) + QStringLiteral("... (1027 bytes)")},
        {"lone surrogates count as the \"?\" they become", repeated(QStringLiteral("a"), 1023) + QChar(0xDC00),
            repeated(QStringLiteral("a"), 1023) + QChar(0xDC00)},
        {"lone surrogate past the kilobyte", repeated(QStringLiteral("a"), 1024) + QChar(0xD800),
            repeated(QStringLiteral("a"), 1024) + QStringLiteral("... (1025 bytes)")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clippedForLog(c.text), c.expected) << c.what;
        if (c.text.toUtf8().size() > 1024)
            EXPECT_TRUE(c.expected.endsWith(QStringLiteral("(%1 bytes)").arg(c.text.toUtf8().size()))) << c.what;
    }
    EXPECT_EQ(clippedForLog(QString(10485800, QLatin1Char('x'))),
        QString(1024, QLatin1Char('x')) + QStringLiteral("... (10485800 bytes)"));
}

TEST(LogText, OutsideTextKeepsToOneLine)
{
    EXPECT_EQ(escapedForLog(QStringLiteral("ID\ntalvon-scm: forged\r\u2028\u0085x")),
        QStringLiteral("ID\\ntalvon-scm: forged\\r\\u2028\\u0085x"));
    EXPECT_EQ(escapedForLog(QStringLiteral("M\u00fcller c:\\trial")), QStringLiteral("M\u00fcller c:\\trial"));
}
