/*
 * Tests the JSON reader and writer declared in JsonText.h. The reader tests call jsonTextToVariant
 * and jsonTextToMap and check both the ok flag and the exact type of every value. Number tokens
 * are compared with QString's own conversions, and the UTF-8 byte entry point must read every
 * text, including broken and mutated ones, as its QString::fromUtf8 reads. The writer tests cover
 * key-ordered compact output, 20-decimal doubles by default, shortest doubles for client output,
 * clipping at a byte limit, fragments, and failure on unwritable values. Output is also passed
 * through python3's strict json module as an independent check.
 */
#include "JsonText.h"

#include <QProcess>
#include <QSize>
#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

namespace {

QVariantList list(std::initializer_list<QVariant> values)
{
    // Lets a case build a nested list inside one braced initializer.
    return QVariantList(values);
}

// A text, whether it reads, and the value it reads as (its type included).
struct ReadCase {
    const char* text;
    bool ok;
    QVariant value;
};

template <std::size_t Count>
void expectReads(const ReadCase (&cases)[Count])
{
    for (const ReadCase& c : cases) {
        bool ok = false;
        const QVariant value = jsonTextToVariant(QString::fromUtf8(c.text), ok);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        // QVariant equality can count numbers of different types as equal, so the stored type is
        // compared as well. For example, 5 read as qulonglong must not pass as an int 5.
        EXPECT_EQ(value.userType(), c.value.userType()) << c.text;
    }
}

// Python's json module, strict: parses the text and prints it back canonically.
QByteArray pythonCanonical(const QByteArray& json, bool& parsed)
{
    QProcess python;
    // The script parses stdin strictly: parse_constant rejects NaN and Infinity tokens. It then
    // prints the value with sorted keys and ASCII-only escapes, so equal values give identical
    // bytes.
    python.start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
            QStringLiteral("import json,sys\n"
                           "def reject(c): raise ValueError(c)\n"
                           "v=json.loads(sys.stdin.buffer.read().decode('utf-8'),parse_constant=reject)\n"
                           "sys.stdout.buffer.write(json.dumps(v,sort_keys=True,ensure_ascii=True).encode())")});
    python.write(json);
    python.closeWriteChannel();
    // parsed is true only when python3 finishes within 20 seconds with exit code 0. Any parse
    // error raises an exception, which gives a nonzero exit code. The output is returned even when
    // parsed is false.
    parsed = python.waitForFinished(20000) && python.exitStatus() == QProcess::NormalExit && python.exitCode() == 0;
    return python.readAllStandardOutput();
}

// A number token as the reader documents it: with '.' QString::toDouble, with a leading '-'
// toLongLong, otherwise toULongLong; 0 of that type when it does not convert.
QVariant numberAsQStringConvertsIt(const QString& token)
{
    // The '.' test comes first, so "-1.5" is converted as a double. A token such as "1e3" has no
    // '.' or '-', goes to toULongLong, fails, and gives 0ull. A lone "-" fails toLongLong and
    // gives 0ll.
    if (token.contains(QLatin1Char('.')))
        return token.toDouble();
    if (token.startsWith(QLatin1Char('-')))
        return token.toLongLong(nullptr, 10);
    return token.toULongLong(nullptr, 10);
}

// Equal values of equal types all the way down: doubles bit for bit (-0.0 is not 0.0), strings
// with their nullness.
bool identical(const QVariant& a, const QVariant& b)
{
    // Types are compared first, so a qlonglong and a qulonglong holding the same number differ.
    if (a.userType() != b.userType())
        return false;
    switch (a.userType()) {
    case QMetaType::Double: {
        const double x = a.toDouble();
        const double y = b.toDouble();
        // memcmp tells -0.0 apart from 0.0, and it lets a NaN match a NaN with the same bits,
        // which == on doubles would not.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    // A null string and an empty string compare equal as QStrings, so their nullness is checked
    // separately.
    case QMetaType::QString: return a.toString() == b.toString() && a.toString().isNull() == b.toString().isNull();
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList();
        const QVariantList y = b.toList();
        // The sizes are checked first because the three-iterator std::equal reads only as many
        // elements as x has.
        return x.size() == y.size() && std::equal(x.cbegin(), x.cend(), y.cbegin(), identical);
    }
    case QMetaType::QVariantMap: {
        const QVariantMap x = a.toMap();
        const QVariantMap y = b.toMap();
        // A QVariantMap is ordered by key, so equal key lists put matching entries at the same
        // positions for the element-wise comparison.
        return x.keys() == y.keys() && std::equal(x.cbegin(), x.cend(), y.cbegin(), identical);
    }
    default: return a == b;
    }
}

// Number tokens mostly of the forms JSON writers use (sign, digits, point, digits, exponent), of
// every length and exponent range, some with one character changed to another number character.
QString randomNumberToken(std::mt19937& random)
{
    // The 15 characters are indexed with % 15 below, which keeps the literal's terminating NUL out
    // of the picks.
    static const char numberCharacters[] = "0123456789+-.eE";
    auto digits = [&random](int count) {
        QString text;
        for (int i = 0; i < count; ++i)
            text += QLatin1Char(static_cast<char>('0' + random() % 10));
        return text;
    };
    QString token = random() % 3 == 0 ? QStringLiteral("-") : QString();
    // A token without '-' gets at least one digit. A token with '-' may get none, which yields the
    // lone "-" case.
    token += digits(static_cast<int>(random() % 26) + (token.isEmpty() ? 1 : 0));
    if (random() % 4 != 0)
        token += QLatin1Char('.') + digits(static_cast<int>(random() % 26));
    if (random() % 3 == 0) {
        token += QLatin1Char(random() % 2 ? 'e' : 'E');
        if (random() % 2)
            token += QLatin1Char(random() % 2 ? '-' : '+');
        // Half the time the exponent stays below 30. Otherwise it reaches up to 399, past double's
        // range, so overflow and underflow both occur.
        token += QString::number(random() % (random() % 2 ? 30 : 400));
    }
    // Index 0 is never replaced, so the leading sign or digit stays. The replacement can produce
    // forms such as "1.2.3" or "1e+-3".
    if (random() % 8 == 0 && token.size() > 1)
        token[1 + static_cast<int>(random() % (token.size() - 1))] = QLatin1Char(numberCharacters[random() % 15]);
    return token;
}

template <size_t size>
QByteArray utf8(const char (&text)[size])
{
    // size counts the literal's terminating NUL, so size - 1 keeps exactly the written bytes,
    // embedded NULs included.
    return QByteArray(text, size - 1); // keeps NUL bytes
}

// Texts whose bytes touch every rule of the reader and every way UTF-8 can be broken, in
// strings, keys and between tokens.
std::vector<QByteArray> utf8Texts()
{
    std::vector<QByteArray> texts {
        // Valid JSON of every kind.
        utf8("{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"e\"},\"f\":-2.5e3,\"g\":\"\",\"h\":[]}"),
        utf8("[0,-1,1.5,-0.0,1e3,1.0e400,1.0e-400,18446744073709551616,-9223372036854775809,\"x\"]"),
        utf8("\"caf\xC3\xA9 \xE6\xB8\xAC \xF0\x9F\x98\x80 \xDF\xBF\xE0\xA0\x80\xF4\x8F\xBF\xBF\""),
        utf8("{\"\xC3\xA9\":\"\xE2\x82\xAC\",\"\xF0\x9F\x98\x80\":[\"\xC3\xA9\"]}"),
        utf8("true"), utf8("false"), utf8("null"), utf8(" \t\r\n 5 "), utf8("\"\""), utf8("''"),
        // The lenient forms.
        utf8("{'a':'b' 'c':[1 2,,3],}"), utf8("{1abc1:5}"), utf8("{truex t:1}"), utf8("{[k[:null}"),
        utf8("{-\xC3\xA9-:1}"), utf8("{\"a\":1}xyz"), utf8("5\xFF"), utf8("[1]\xC3"), utf8("truex"), utf8("[truex]"),
        utf8("+5"), utf8(".5"), utf8("-"), utf8("1e3"), utf8("\"raw\ncontrol\""),
        // Broken UTF-8 in strings: stray, cut short, overlong, surrogates, beyond U+10FFFF.
        utf8("\"\x80\xBF\""), utf8("\"a\xC3\""), utf8("\"a\xC3"), utf8("\"\xE2\x82\""), utf8("\"\xE2\x82"),
        utf8("\"\xF0\x9F\x98\""), utf8("\"\xF0\x9F\x98"), utf8("\"\xC3\xC3\xA9\""), utf8("\"\xC0\xAF\xC1\xBF\""),
        utf8("\"\xE0\x80\xAF\""), utf8("\"\xF0\x80\x80\xAF\""), utf8("\"\xED\xA0\x80\""), utf8("\"\xED\xB0\x80\""),
        utf8("\"\xED\xA0\xBD\xED\xB8\x80\""), utf8("\"\xF4\x90\x80\x80\""), utf8("\"\xF5\x80\xF8\xFE\xFF\""),
        utf8("\"\xEF\xBF\xBF\xEF\xB7\x90\""), utf8("\"\xEF\xBB\xBF\""), utf8("\"a\x00" "b\""),
        utf8("{\"\xC3\":\"\xED\xA0\x80\",'\xE2\x82':'\xF0'}"), utf8("['\xC3'\xC3'x']"),
        // Non-ASCII between tokens is no token.
        utf8("\xEF\xBB\xBF{}"), utf8("{\xC3\xA9:1}"), utf8("[1,\x80]"), utf8("[\xC3\"a\"]"), utf8("{\"a\"\xC3:1}"),
        utf8("1\xC3\xA9"), utf8("[1\xE2]"), utf8("\x00"), utf8("[1,\x00 2]"), utf8("[\xC2\xA0 1]"),
        // Escapes, whose rules count UTF-16 units.
        utf8("\"\\u00e9\\n\\t\\/\\q\""), utf8("\"\\ud83d\\ude00\\ud83d\""), utf8("\"\\u\"abc\""), utf8("\"\\u\xC3\xA9" "ab\""),
        utf8("\"\\u\xF0\x9F\x98\x80" "ab\""), utf8("\"\\u12\xF0\x9F\x98\x80\"x\""), utf8("\"\\\xC3\xA9x\""),
        utf8("\"\\\xF0\x9F\x98\x80\""), utf8("\"\\\xC3\""), utf8("\"\\\xC3\"\""), utf8("\"a\\\"b\xC3\xA9\""),
        utf8("\"\xC3\\u00e9\xC3\""), utf8("\"\\\"\\\"\\\"x\""), utf8("\"\\u12\xC3\"\"\""), utf8("\"\\u\xE2\x82\"\"\""),
        utf8("\"\\"), utf8("\"\\u12\""), utf8("'\\u12'"), utf8("'a\\'\xC3'"), utf8("{'\\'\xC3\xA9':'\\\xE2\x82\xAC'}"),
        utf8("\"\\u\xED\xA0\x80\""), utf8("\"\\uzzzz\\u+12a\\u 12a\""), utf8("\"\xEF\xBB\xBF\\n\\\"\xEF\xBB\xBF\""),
        // Cut short.
        utf8("{\"a\":[1,2"), utf8("{\"a\":"), utf8("{\"a\""), utf8("[1,"), utf8("\"open"), utf8("tru"), utf8("{"),
        QByteArray(), utf8(""), utf8("  "),
    };
    // Nesting exactly maximumJsonNesting levels sits at the limit. Wrapping it once more, the
    // 100000 open brackets, and the repeated "{'a':" all go past the limit.
    const QByteArray allowed = QByteArray(maximumJsonNesting, '[') + QByteArray(maximumJsonNesting, ']');
    texts.push_back(allowed);
    texts.push_back('[' + allowed + ']');
    texts.push_back(QByteArray(100000, '['));
    texts.push_back(QByteArray("{'a':").repeated(maximumJsonNesting + 1));
    // Every prefix of the first text, from empty up to one byte short of whole, adds a text cut at
    // that point.
    const QByteArray whole = texts.front();
    for (qsizetype length = 0; length < whole.size(); ++length)
        texts.push_back(whole.left(length));
    return texts;
}

// The UTF-8 entry's value and ok against the QString entry's on QString::fromUtf8 of the bytes.
testing::AssertionResult readsAsItsQString(const QByteArray& text)
{
    bool bytesOk = false;
    bool stringOk = false;
    const QVariant fromBytes = jsonTextToVariant(QByteArrayView(text), bytesOk);
    const QVariant fromString = jsonTextToVariant(QString::fromUtf8(text), stringOk);
    // Both the ok flags and the values must match. The values are compared with identical(), so
    // even the types, nullness and double bits must agree.
    if (bytesOk == stringOk && identical(fromBytes, fromString))
        return testing::AssertionSuccess();
    // Only the first 100 bytes are shown, in hex, and both values are written back as JSON for the
    // message.
    return testing::AssertionFailure() << "bytes " << text.left(100).toHex(' ').constData() << " read as "
                                       << variantToJsonText(fromBytes).toStdString() << " (ok " << bytesOk
                                       << "), their QString as " << variantToJsonText(fromString).toStdString()
                                       << " (ok " << stringOk << ")";
}

} // namespace

TEST(JsonReader, NumbersConvertAsQStringConvertsThem)
{
    const char* const tokens[] = {
        "0", "-0", "007", "-007", "-", "1-", "--1", "-+1", "1+2", "1e3", "-1e3", "18446744073709551615",
        "18446744073709551616", "9223372036854775807", "-9223372036854775808", "-9223372036854775809",
        "0.0", "-0.0", "1.", "-1.", "1.e5", "1.5e", "1.5e+3", "1.5E-3", "1.5e+-3", "1.2.3", "1.5-3", "1.0ee3",
        "1.0e400", "-1.0e400", "1.0e-400", "-1.0e-400", "0.0e-400", "-0.0e-400", "4.9e-324", "2.4e-324",
        "2.5e-324", "1.7976931348623157e308", "1.7976931348623159e308", "0.30000001192092895508",
        "1.0e0000000000000000000000000001", "12.30000019073486328125", "-4999.99951171875000000000",
        "9007199254740993.0", "0.100000000000000000000000000000000000000000000000000000000000000001",
        "1.00000000000000011102230246251565404236316680908203125",
        "1.000000000000000111022302462515654042363166809082031250000000000000000000001",
        "100000000000000000000000000000000000000000000000000000000000000000000000000000000.5",
    };
    // Each token is the whole text, so ok must be true even where the conversion fails and the
    // value is 0.
    for (const char* token : tokens) {
        const QString text = QString::fromLatin1(token);
        bool ok = false;
        const QVariant value = jsonTextToVariant(text, ok);
        EXPECT_TRUE(ok) << token;
        EXPECT_TRUE(identical(value, numberAsQStringConvertsIt(text))) << token << " read as " << value.toString().toStdString();
    }
    std::mt19937 random(5);
    int reported = 0;
    // The loop stops after five reports to keep the output short. This overload has no ok
    // argument, since only the value is compared here.
    for (int i = 0; i < 200000 && reported < 5; ++i) {
        const QString token = randomNumberToken(random);
        const QVariant value = jsonTextToVariant(token);
        if (!identical(value, numberAsQStringConvertsIt(token))) {
            ++reported;
            ADD_FAILURE() << token.toStdString() << " read as " << value.toString().toStdString();
        }
    }
}

TEST(JsonReader, StringsKeysAndEscapesAsDocumented)
{
    // The expected character is what QString::toInt with base 16 makes of the four characters, cut
    // to 16 bits. A text it cannot convert gives 0.
    const auto hex = [](const char* digits) { return QChar(QString::fromLatin1(digits).toInt(nullptr, 16) & 0xFFFF); };
    const ReadCase cases[] = {
        // A key is quoted by whatever token character opens it.
        {"{1abc1:5}", true, QVariantMap {{"abc", 5ull}}},
        {"{truex t:1}", true, QVariantMap {{"ruex ", 1ull}}},
        {"{[k[:null}", true, QVariantMap {{"k", QVariant()}}},
        {"{x:1}", false, QVariantMap()},
        // \u takes four characters whatever they are, even the closing quote.
        {"\"\\u\"abc\"", true, QString(QChar(0))},
        {"\"\\u+12a\"", true, QString(hex("+12a"))},
        {"\"\\u 12a\"", true, QString(hex(" 12a"))},
        {"\"\\u-001\"", true, QString(hex("-001"))},
        {"\"\\u0x1F\"", true, QString(hex("0x1F"))},
        {"\"a\\u00e9b\\u00E9\"", true, QStringLiteral("a\u00E9b\u00E9")},
        {"\"\\ud83d\\ude00\"", true, QStringLiteral("\U0001F600")},
        {"\"\\u00e", false, QVariant()},
        {"\"ab\\", false, QVariant()},
        {"\"ab\\\"", false, QVariant()},
        {"'a\\'b'", true, "a'b"},
        {"\"\\x\\y\\z\"", true, ""},
        {"{'k\\n':'v\\t'}", true, QVariantMap {{"k\n", "v\t"}}},
    };
    expectReads(cases);
}

TEST(JsonReader, LenientReadingAsDocumented)
{
    // Single quotes, missing or doubled commas, and trailing text after a whole value are
    // accepted, and a repeated key takes its last value. Numbers without '.' read as integers, so
    // "1e3" becomes 0ull. A leading '+' or '.' fails, as do cut-short texts, which still yield
    // their empty container.
    const ReadCase cases[] = {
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
    expectReads(cases);
}

TEST(JsonReader, NullTextAndMaps)
{
    bool ok = false;
    // A null QString reads as an invalid QVariant with ok set to true. By contrast, the empty
    // literal among the lenient cases fails.
    EXPECT_FALSE(jsonTextToVariant(QString(), ok).isValid());
    EXPECT_TRUE(ok);
    // A valid array passed to jsonTextToMap gives an empty map while ok stays true. So ok reports
    // whether the text read, not whether it was an object.
    EXPECT_TRUE(jsonTextToMap(QStringLiteral("[1,2]"), ok).isEmpty());
    EXPECT_TRUE(ok);
    EXPECT_EQ(jsonTextToMap(QStringLiteral("{'Command':'BEGIN'}")), (QVariantMap {{"Command", "BEGIN"}}));

    // ok is reset to false so that the byte overloads show they set it themselves.
    ok = false;
    EXPECT_FALSE(jsonTextToVariant(QByteArrayView(), ok).isValid());
    EXPECT_TRUE(ok);
    EXPECT_TRUE(jsonTextToMap(QByteArrayLiteral("[1,2]"), ok).isEmpty());
    EXPECT_TRUE(ok);
    // A literal or a QByteArray is read as UTF-8, as its QString would have been.
    EXPECT_EQ(jsonTextToMap("{'Command':'caf\xC3\xA9'}"), (QVariantMap {{"Command", QStringLiteral("caf\u00E9")}}));
    // A QByteArray argument selects the byte overload, which must decode the euro sign as UTF-8.
    EXPECT_EQ(jsonTextToVariant(QByteArray("[\"\xE2\x82\xAC\"]"), ok), QVariant(QVariantList {QStringLiteral("\u20AC")}));
}

TEST(JsonReader, DeepNestingFailsCleanly)
{
    // 100000 levels is far past maximumJsonNesting. The expected result is ok false with an empty
    // outer list.
    const QString deep = QString(100000, QLatin1Char('[')) + QString(100000, QLatin1Char(']'));
    bool ok = true;
    EXPECT_EQ(jsonTextToVariant(deep, ok), QVariant(QVariantList()));
    EXPECT_FALSE(ok);
    // Each '{' becomes "{'a':", with no closing braces, so the text nests objects 100000 deep.
    const QString deepObjects = QString(100000, QLatin1Char('{')).replace(QLatin1Char('{'), QStringLiteral("{'a':"));
    EXPECT_TRUE(jsonTextToMap(deepObjects, ok).isEmpty());
    EXPECT_FALSE(ok);

    const QString allowed = QString(maximumJsonNesting, QLatin1Char('[')) + QString(maximumJsonNesting, QLatin1Char(']'));
    // ok was false before this call, so it becoming true shows that a read within the limit sets
    // it.
    jsonTextToVariant(allowed, ok);
    EXPECT_TRUE(ok);
}

TEST(JsonReader, Utf8TextReadsAsItsQStringDoes)
{
    for (const QByteArray& text : utf8Texts())
        EXPECT_TRUE(readsAsItsQString(text));
}

TEST(JsonReader, MutatedUtf8TextsReadAsTheirQStringsDo)
{
    // Bytes that start, end or break tokens, escapes and UTF-8 sequences.
    const char alphabet[] = "\"'\\u{}[]:,09.eE-+ tfn\x80\xA0\xBF\xC3\xE2\xED\xF0\xF4\xFF";
    std::vector<QByteArray> bases;
    for (const QByteArray& text : utf8Texts()) {
        // The bases are limited to 3 to 199 bytes, so the mutations stay a large part of each text
        // and the texts stay short.
        if (text.size() > 2 && text.size() < 200)
            bases.push_back(text);
    }
    std::mt19937 random(13);
    for (int i = 0; i < 5000; ++i) {
        QByteArray text = bases[random() % bases.size()];
        // Each text gets 1 to 4 edits. Each edit is an insertion, overwrite, deletion or
        // truncation at a random position, and one byte in 16 is a NUL. The loop stops once the
        // text is empty, because a position needs a nonzero size.
        for (int n = 1 + static_cast<int>(random() % 4); n > 0 && !text.isEmpty(); --n) {
            const qsizetype at = static_cast<qsizetype>(random() % text.size());
            const char byte = random() % 16 == 0 ? '\0' : alphabet[random() % (sizeof alphabet - 1)];
            switch (random() % 4) {
            case 0: text.insert(at, byte); break;
            case 1: text[at] = byte; break;
            case 2: text.remove(at, 1); break;
            default: text.truncate(at); break;
            }
        }
        // ASSERT stops at the first mismatch, so a single fault cannot flood the output over 5000
        // iterations.
        ASSERT_TRUE(readsAsItsQString(text));
    }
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

TEST(JsonWriter, ClientNumbersAreShortestAndReadBackAsTheSameDouble)
{
    const struct {
        double value;
        const char* json;
    } cases[] = {
        {0.1, "0.1"},
        {2.0, "2.0"},
        {-0.0, "-0.0"},
        {1e308, "1.0e+308"},
        {5e-324, "5.0e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {123456.789, "123456.789"},
        {1e21, "1.0e+21"},
        {std::nan(""), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        bool ok = false;
        // The cases show the Shortest form, with a ".0" or a fraction before any exponent: 2.0 and
        // 1.0e+308. The round trip below needs a '.' in every number, because the reader turns
        // tokens without '.' into integers.
        EXPECT_EQ(writeJsonValue(c.value, ok, JsonNumbers::Shortest), QByteArray(c.json)) << c.json;
    }

    // Random bit patterns: each reads back bit for bit, with this reader and with a strict one.
    std::mt19937_64 random(47);
    QVariantList values;
    while (values.size() < 2000) {
        const std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        // Only finite values are kept, since NaN and infinity are written as null and could not
        // read back as doubles.
        if (std::isfinite(value))
            values.append(value);
    }
    bool ok = false;
    const QByteArray json = writeJsonValue(values, ok, JsonNumbers::Shortest);
    ASSERT_TRUE(ok);
    const QVariant back = jsonTextToVariant(json, ok);
    ASSERT_TRUE(ok);
    // identical() compares the bits, so -0.0, denormals and every last mantissa bit must survive
    // the trip.
    EXPECT_TRUE(identical(back, values));
    bool parsed = false;
    // Only strict parsing is checked here; the canonical text itself is not compared.
    pythonCanonical(json, parsed);
    EXPECT_TRUE(parsed);
}

TEST(JsonWriter, ClientValuesAreClippedOnACharacterBoundaryAfterLittleWork)
{
    // clipped starts out true, so the false results below show that the writer clears it.
    bool clipped = true;
    const QVariantMap small {{"Command", "X"}, {"v", 0.1}};
    EXPECT_EQ(writeClientJson(small, 1024, clipped), QByteArray("{\"Command\":\"X\",\"v\":0.1}"));
    EXPECT_FALSE(clipped);
    EXPECT_EQ(writeClientJson(QVariantMap(), 1024, clipped), QByteArray("{}"));
    EXPECT_FALSE(clipped);

    // Numbers written as fixed decimals would take 330 bytes each; the writer stops at the limit.
    const QVariantMap huge {{"ID", "b"}, {"a", QVariantList(1 << 20, 1e308)}};
    const QByteArray head = writeClientJson(huge, 1024, clipped);
    EXPECT_TRUE(clipped);
    // The output is exactly the 1024-byte limit, because every character in this head is one byte.
    EXPECT_EQ(head.size(), 1024);
    EXPECT_TRUE(head.startsWith("{\"ID\":\"b\",\"a\":[1.0e+308,1.0e+308,"));

    // A cut inside a character of three UTF-8 bytes falls back to its start.
    const QVariantList text {QString(400, QChar(0x6E2C))};
    const QByteArray cut = writeClientJson(text, 100, clipped);
    EXPECT_TRUE(clipped);
    // After the 2 bytes of [" there are 98 bytes left, which hold 32 whole three-byte characters
    // (96 bytes). The partial 33rd is dropped, so the output is 98 bytes, below the 100 limit.
    EXPECT_EQ(cut, QByteArray("[\"") + QString(32, QChar(0x6E2C)).toUtf8());
}

TEST(JsonWriter, FragmentsAreCopiedAsTheyAre)
{
    const QVariantMap map {{"a", QVariant::fromValue(JsonFragment {"{\"x\":0.1}"})}, {"b", 0.5}};
    // The fragment's text is copied byte for byte, so its 0.1 stays short, while the ordinary
    // double 0.5 gets 20 decimals.
    EXPECT_EQ(toJsonBytes(map), QByteArray("{\"a\":{\"x\":0.1},\"b\":0.50000000000000000000}"));
}

TEST(JsonWriter, UnwritableValuesFail)
{
    // A QSize is the value with no JSON form in these cases.
    const QVariant unwritable = QVariant::fromValue(QSize(1, 2));
    bool ok = true;
    const QByteArray bytes = writeJsonValue(QVariantMap {{"a", 1}, {"b", unwritable}}, ok);
    EXPECT_FALSE(ok);
    // On failure the whole result is a null array, not a partial object.
    EXPECT_TRUE(bytes.isNull());
    EXPECT_TRUE(toJsonBytes(QVariantList {1, unwritable}).isNull());
    // variantToJsonText reports the same failure as the text "null".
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
    // python3 rejects NaN and Infinity tokens, so parsing shows they were written as null. Its
    // canonical output also re-escapes every string, independently of this writer.
    const QByteArray canonical = pythonCanonical(json, parsed);
    ASSERT_TRUE(parsed) << json.constData();
    EXPECT_EQ(canonical,
        QByteArray("{\"Big\": 18446744073709551615, \"Flag\": false, \"Minus infinity\": null, \"Nested\": "
                   "[{\"x\": [1, -2, 3.25, null]}, [], {}], \"NotANumber\": null, \"Text\": \"caf\\u00e9 "
                   "\\u6e2c\\u8a66 \\ud83d\\ude00 tab\\tquote\\\" back\\\\ ctl\\u0001\\u001f\"}"));

    bool ok = false;
    const QVariantMap back = jsonTextToMap(json, ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back.value("Text"), record.value("Text"));
    // Writing the read-back map gives the same bytes, so this output survives a full read and
    // write unchanged.
    EXPECT_EQ(toJsonBytes(back), json);
}

TEST(JsonWriter, ObjectWrittenAroundAKeyJoinsToTheWholeObject)
{
    // The cases are an empty map, keys sorting before and after PacketNum, and a map that already
    // holds PacketNum, whose value is replaced by the joined one.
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
        // Joining the parts around the key must equal writing the whole map with the key inserted.
        // That means the key and its value land at the key's sorted position.
        EXPECT_EQ(joinJsonObject(parts, QStringLiteral("PacketNum"), "7"), toJsonBytes(whole));
    }
    const JsonObjectParts bad = writeJsonObjectAround({{"x", QVariant::fromValue(QSize(1, 1))}}, QStringLiteral("k"));
    EXPECT_FALSE(bad.ok);
    // Failed parts join to "null" whatever key and value are given.
    EXPECT_EQ(joinJsonObject(bad, QStringLiteral("k"), "1"), QByteArray("null"));
}

TEST(JsonWriter, StringsAreQtsUtf8BetweenQuotes)
{
    const struct {
        QString text;
        QByteArray json;
    } cases[] = {
        {QString(QChar(0xD800)) + QLatin1Char('a'), "\"?a\""},
        {QLatin1Char('a') + QString(QChar(0xDC00)), "\"a?\""},
        {QString(QChar(0xD800)) + QChar(0xD800) + QChar(0xDC00), "\"?\xF0\x90\x80\x80\""},
        {QString(QChar(0xDBFF)) + QChar(0xDFFF) + QChar(0x7F) + QChar(0x80), "\"\xF4\x8F\xBF\xBF\x7F\xC2\x80\""},
        {QString(QChar(0x7FF)) + QChar(0x800) + QChar(0xFFFF) + QLatin1Char('\n'), "\"\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\\n\""},
    };
    // An unpaired surrogate becomes '?', as QString::toUtf8 writes it. A high surrogate followed
    // by a valid pair gives '?' and then the pair's four bytes.
    for (const auto& c : cases)
        EXPECT_EQ(toJsonBytes(c.text), c.json) << c.json.constData();

    // Without characters to escape the string is exactly Qt's UTF-8 of it.
    std::mt19937 random(3);
    // The alphabet holds code points at the edges of each UTF-8 length, plus surrogates that may
    // pair or stand alone. It has no quote, backslash or control character, so nothing needs
    // escaping.
    const char16_t alphabet[] = {u'a', u'Z', u' ', u'~', 0x7F, 0x80, 0xE9, 0x7FF, 0x800, 0x20AC, 0xD7FF, 0xE000,
        0xFFFD, 0xFFFF, 0xD83D, 0xDE00, 0xDBFF, 0xDC00};
    for (int i = 0; i < 2000; ++i) {
        QString text;
        for (int n = static_cast<int>(random() % 40); n > 0; --n)
            text += QChar(alphabet[random() % std::size(alphabet)]);
        EXPECT_EQ(toJsonBytes(text), '"' + text.toUtf8() + '"') << text.toStdString();
    }
}

TEST(JsonWriter, FloatArraysAreQtsFixedNumbersAndReadBack)
{
    std::mt19937 random(9);
    std::uniform_real_distribution<float> force(-5000.0f, 5000.0f);
    QVariantList values;
    QByteArray expected = "{\"FZ\":[";
    for (int i = 0; i < 20000; ++i) {
        // Every hundredth value is 0.0, so zero is written among the random forces.
        const float value = i % 100 == 0 ? 0.0f : force(random);
        values.append(value);
        // Each float is widened to double and written with 20 fixed decimals, which is the
        // writer's default for doubles.
        expected += (i ? "," : "") + QByteArray::number(static_cast<double>(value), 'f', 20);
    }
    expected += "]}";
    const QByteArray json = toJsonBytes(QVariantMap {{"FZ", values}});
    ASSERT_EQ(json, expected);

    bool ok = false;
    const QVariantList back = jsonTextToMap(QString::fromUtf8(json), ok).value("FZ").toList();
    ASSERT_TRUE(ok);
    ASSERT_EQ(back.size(), values.size());
    for (qsizetype i = 0; i < back.size(); ++i)
        ASSERT_EQ(back[i], QVariant(static_cast<double>(values[i].toFloat()))) << i;
}
