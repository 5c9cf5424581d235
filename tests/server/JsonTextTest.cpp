#include "JsonText.h"

#include <QProcess>
#include <QSize>
#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace {

QVariantList list(std::initializer_list<QVariant> values)
{
    return QVariantList(values);
}

// Python's json module, strict: parses the text and prints it back canonically.
QByteArray pythonCanonical(const QByteArray& json, bool& parsed)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
            QStringLiteral("import json,sys\n"
                           "def reject(c): raise ValueError(c)\n"
                           "v=json.loads(sys.stdin.buffer.read().decode('utf-8'),parse_constant=reject)\n"
                           "sys.stdout.buffer.write(json.dumps(v,sort_keys=True,ensure_ascii=True).encode())")});
    python.write(json);
    python.closeWriteChannel();
    parsed = python.waitForFinished(20000) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
    return python.readAllStandardOutput();
}

} // namespace

TEST(JsonReader, LenientReadingAsDocumented)
{
    const struct {
        const char* text;
        bool ok;
        QVariant value;
    } cases[] = {
        {"{'a':'x','b':[1]}", true, QVariantMap {{"a", "x"}, {"b", list({1ull})}}},
        {"{\"a\":1 \"b\":2}", true, QVariantMap {{"a", 1ull}, {"b", 2ull}}},
        {"{,\"a\":1,,}", true, QVariantMap {{"a", 1ull}}},
        {"{\"a\":1,\"a\":2}", true, QVariantMap {{"a", 2ull}}},
        {"[1 2,,3]", true, list({1ull, 2ull, 3ull})},
        {"{\"a\":1}xyz", true, QVariantMap {{"a", 1ull}}},
        {" \t\r\n[true,false,null]", true, list({true, false, QVariant()})},
        {"[truex]", false, QVariantList()},
        {"truex", true, true},
        {"5", true, 5ull},
        {"-5", true, -5ll},
        {"2.5", true, 2.5},
        {"1e3", true, 0ull},
        {"1.5e3", true, 1500.0},
        {"-", true, 0ll},
        {"18446744073709551616", true, 0ull},
        {"18446744073709551615", true, std::numeric_limits<qulonglong>::max()},
        {"+5", false, QVariant()},
        {".5", false, QVariant()},
        {"", false, QVariant()},
        {"  ", false, QVariant()},
        {"{\"a\":}", false, QVariantMap()},
        {"{\"a\" 1}", false, QVariantMap()},
        {"{\"a\":[1,2", false, QVariantMap()},
        {"[1,2", false, QVariantList()},
        {"\"a\\qb\"", true, "ab"},
        {"\"\\\"\\'\\\\\\/\\b\\f\\n\\r\\t\"", true, "\"'\\/\b\f\n\r\t"},
        {"\"\\u00e9\\u20AC\\uzzzz\"", true, QStringLiteral("\u00E9\u20AC") + QChar(0)},
        {"\"\\u12\"", false, QVariant()},
        {"\"open", false, QVariant()},
        {"'it\"s'", true, "it\"s"},
        {"\"raw\ncontrol\"", true, "raw\ncontrol"},
    };
    for (const auto& c : cases) {
        bool ok = false;
        const QVariant value = jsonTextToVariant(QString::fromUtf8(c.text), ok);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        EXPECT_EQ(value.userType(), c.value.userType()) << c.text;
    }
}

TEST(JsonReader, NullTextAndMaps)
{
    bool ok = false;
    EXPECT_FALSE(jsonTextToVariant(QString(), ok).isValid());
    EXPECT_TRUE(ok);
    EXPECT_TRUE(jsonTextToMap(QStringLiteral("[1,2]"), ok).isEmpty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(jsonTextToMap(QStringLiteral("{'Command':'BEGIN'}")), (QVariantMap {{"Command", "BEGIN"}}));
}

TEST(JsonReader, DeepNestingFailsCleanly)
{
    const QString deep = QString(100000, QLatin1Char('[')) + QString(100000, QLatin1Char(']'));
    bool ok = true;
    EXPECT_EQ(jsonTextToVariant(deep, ok), QVariant(QVariantList()));
    EXPECT_FALSE(ok);
    const QString deepObjects = QString(100000, QLatin1Char('{')).replace(QLatin1Char('{'), QStringLiteral("{'a':"));
    EXPECT_TRUE(jsonTextToMap(deepObjects, ok).isEmpty());
    EXPECT_FALSE(ok);

    const QString allowed = QString(maximumJsonNesting, QLatin1Char('[')) + QString(maximumJsonNesting, QLatin1Char(']'));
    jsonTextToVariant(allowed, ok);
    EXPECT_TRUE(ok);
}

TEST(JsonWriter, CompactKeyOrderedWithFixedDoubles)
{
    const struct {
        QVariant value;
        const char* json;
    } cases[] = {
        {QVariantMap {{"b", 1}, {"a", list({true, QVariant()})}, {"c", "say \"hi\""}},
            "{\"a\":[true,null],\"b\":1,\"c\":\"say \\\"hi\\\"\"}"},
        {QVariantMap(), "{}"},
        {QVariantList(), "[]"},
        {QString(""), "\"\""},
        {0.1, "0.10000000000000000555"},
        {2.0, "2.00000000000000000000"},
        {1.5, "1.50000000000000000000"},
        {12.3f, "12.30000019073486328125"},
        {-3, "-3"},
        {4000000000u, "4000000000"},
        {std::numeric_limits<qulonglong>::max(), "18446744073709551615"},
        {std::numeric_limits<qlonglong>::min(), "-9223372036854775808"},
        {QStringList {"x", "y"}, "[\"x\",\"y\"]"},
        {QByteArray("bytes"), "\"bytes\""},
        {QString("a/b\\c\b\f\n\r\t"), "\"a/b\\\\c\\b\\f\\n\\r\\t\""},
        {QString(QChar(1)) + QChar(0x1F), "\"\\u0001\\u001f\""},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {QVariantHash {{"k", 1}}, "{\"k\":1}"},
    };
    for (const auto& c : cases) {
        bool ok = false;
        EXPECT_EQ(writeJsonValue(c.value, ok), QByteArray(c.json)) << c.json;
        EXPECT_TRUE(ok) << c.json;
        EXPECT_EQ(variantToJsonText(c.value), QString::fromUtf8(c.json)) << c.json;
    }
}

TEST(JsonWriter, UnwritableValuesFail)
{
    const QVariant unwritable = QVariant::fromValue(QSize(1, 2));
    bool ok = true;
    const QByteArray bytes = writeJsonValue(QVariantMap {{"a", 1}, {"b", unwritable}}, ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(bytes.isNull());
    EXPECT_TRUE(toJsonBytes(QVariantList {1, unwritable}).isNull());
    EXPECT_EQ(variantToJsonText(QVariantMap {{"b", unwritable}}), QStringLiteral("null"));
}

TEST(JsonWriter, OutputIsStrictJsonAndRoundTrips)
{
    const QVariantMap record {
        {"Text", QStringLiteral("caf\u00E9 \u6E2C\u8A66 \U0001F600 tab\tquote\" back\\ ctl\x01\x1F")},
        {"Nested", list({QVariantMap {{"x", list({1, -2, 3.25, QVariant()})}}, QVariantList(), QVariantMap()})},
        {"NotANumber", std::nan("")},
        {"Minus infinity", -std::numeric_limits<double>::infinity()},
        {"Big", std::numeric_limits<qulonglong>::max()},
        {"Flag", false},
    };
    const QByteArray json = toJsonBytes(record);
    bool parsed = false;
    const QByteArray canonical = pythonCanonical(json, parsed);
    ASSERT_TRUE(parsed) << json.constData();
    EXPECT_EQ(canonical,
        QByteArray("{\"Big\": 18446744073709551615, \"Flag\": false, \"Minus infinity\": null, \"Nested\": "
                   "[{\"x\": [1, -2, 3.25, null]}, [], {}], \"NotANumber\": null, \"Text\": \"caf\\u00e9 "
                   "\\u6e2c\\u8a66 \\ud83d\\ude00 tab\\tquote\\\" back\\\\ ctl\\u0001\\u001f\"}"));

    bool ok = false;
    const QVariantMap back = jsonTextToMap(QString::fromUtf8(json), ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back.value("Text"), record.value("Text"));
    EXPECT_EQ(toJsonBytes(back), json);
}

TEST(JsonWriter, ObjectWrittenAroundAKeyJoinsToTheWholeObject)
{
    const QVariantMap cases[] = {
        {},
        {{"A", 1}},
        {{"Z", "z"}},
        {{"Command", "RESULTS"}, {"FX", QVariantList {1.5f, 2.0f}}, {"Result", "OK"}, {"PacketNum", "stale"}},
    };
    for (const QVariantMap& map : cases) {
        const JsonObjectParts parts = writeJsonObjectAround(map, QStringLiteral("PacketNum"));
        ASSERT_TRUE(parts.ok);
        QVariantMap whole = map;
        whole.insert(QStringLiteral("PacketNum"), 7);
        EXPECT_EQ(joinJsonObject(parts, QStringLiteral("PacketNum"), "7"), toJsonBytes(whole));
    }
    const JsonObjectParts bad = writeJsonObjectAround({{"x", QVariant::fromValue(QSize(1, 1))}}, QStringLiteral("k"));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(joinJsonObject(bad, QStringLiteral("k"), "1"), QByteArray("null"));
}
