#include "JsonText.h"

#include "FixedNumber.h"

#include <QVariantHash>
#include <QVariantList>
#include <cmath>

namespace {

enum JsonTokenKind {
    JsonNone = 0,
    JsonObjectOpen = 1,
    JsonObjectClose = 2,
    JsonArrayOpen = 3,
    JsonArrayClose = 4,
    JsonColon = 5,
    JsonComma = 6,
    JsonString = 7,
    JsonNumber = 8,
    JsonTrue = 9,
    JsonFalse = 10,
    JsonNull = 11,
};

struct JsonPunctuation {
    const QByteArray objectOpen {"{"};
    const QByteArray objectClose {"}"};
    const QByteArray arrayOpen {"["};
    const QByteArray arrayClose {"]"};
    const QByteArray colon {":"};
    const QByteArray comma {","};
};

const JsonPunctuation jsonPunctuation;

bool isJsonWhitespace(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r');
}

bool isJsonNumberCharacter(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') || c == QLatin1Char('-')
        || c == QLatin1Char('.') || c == QLatin1Char('e') || c == QLatin1Char('E');
}

void skipJsonWhitespace(const QString& text, qsizetype& position)
{
    while (position < text.size() && isJsonWhitespace(text.at(position)))
        ++position;
}

qsizetype findJsonNumberEnd(const QString& text, qsizetype position)
{
    while (position < text.size() && isJsonNumberCharacter(text.at(position)))
        ++position;
    return position - 1;
}

JsonTokenKind takeJsonToken(const QString& text, qsizetype& position)
{
    skipJsonWhitespace(text, position);
    if (position >= text.size())
        return JsonNone;
    const QChar c = text.at(position++);
    switch (c.unicode()) {
    case '{': return JsonObjectOpen;
    case '}': return JsonObjectClose;
    case '[': return JsonArrayOpen;
    case ']': return JsonArrayClose;
    case ':': return JsonColon;
    case ',': return JsonComma;
    case '"':
    case '\'': return JsonString;
    default: break;
    }
    if (c == QLatin1Char('-') || (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
        return JsonNumber;
    --position;
    const QStringView rest = QStringView(text).mid(position);
    if (rest.startsWith(QLatin1String("true"))) {
        position += 4;
        return JsonTrue;
    }
    if (rest.startsWith(QLatin1String("false"))) {
        position += 5;
        return JsonFalse;
    }
    if (rest.startsWith(QLatin1String("null"))) {
        position += 4;
        return JsonNull;
    }
    return JsonNone;
}

JsonTokenKind peekJsonToken(const QString& text, qsizetype position)
{
    return takeJsonToken(text, position);
}

QVariant readJsonValue(const QString& text, qsizetype& position, bool& ok, int depth);

QVariant readJsonString(const QString& text, qsizetype& position, bool& ok)
{
    skipJsonWhitespace(text, position);
    if (position >= text.size()) {
        ok = false;
        return {};
    }
    const QChar quote = text.at(position++);
    QString value;
    for (;;) {
        if (position >= text.size()) {
            ok = false;
            return {};
        }
        const QChar c = text.at(position++);
        if (c == quote)
            return value;
        if (c != QLatin1Char('\\')) {
            value.append(c);
            continue;
        }
        if (position >= text.size()) {
            ok = false;
            return {};
        }
        const QChar escape = text.at(position++);
        switch (escape.unicode()) {
        case '"':
        case '\'':
        case '\\':
        case '/': value.append(escape); break;
        case 'b': value.append(QChar(0x08)); break;
        case 'f': value.append(QChar(0x0C)); break;
        case 'n': value.append(QChar(0x0A)); break;
        case 'r': value.append(QChar(0x0D)); break;
        case 't': value.append(QChar(0x09)); break;
        case 'u':
            if (text.size() - position < 4) {
                ok = false;
                return {};
            }
            value.append(QChar(static_cast<char16_t>(text.mid(position, 4).toInt(nullptr, 16) & 0xFFFF)));
            position += 4;
            break;
        default: break; // an unknown escape is dropped with its letter
        }
    }
}

QVariant readJsonNumber(const QString& text, qsizetype& position)
{
    skipJsonWhitespace(text, position);
    const qsizetype end = findJsonNumberEnd(text, position);
    const QString number = text.mid(position, end - position + 1);
    position = end + 1;
    if (number.contains(QLatin1Char('.')))
        return number.toDouble();
    if (number.startsWith(QLatin1Char('-')))
        return number.toLongLong(nullptr, 10);
    return number.toULongLong(nullptr, 10);
}

QVariant readJsonObject(const QString& text, qsizetype& position, bool& ok, int depth)
{
    takeJsonToken(text, position);
    QVariantMap map;
    for (;;) {
        switch (peekJsonToken(text, position)) {
        case JsonNone:
            ok = false;
            return QVariantMap();
        case JsonComma:
            takeJsonToken(text, position);
            continue;
        case JsonObjectClose:
            takeJsonToken(text, position);
            return map;
        default:
            break;
        }
        const QString key = readJsonString(text, position, ok).toString();
        if (!ok)
            return QVariantMap();
        if (takeJsonToken(text, position) != JsonColon) {
            ok = false;
            return QVariantMap();
        }
        const QVariant value = readJsonValue(text, position, ok, depth);
        if (!ok)
            return QVariantMap();
        map.insert(key, value);
    }
}

QVariant readJsonArray(const QString& text, qsizetype& position, bool& ok, int depth)
{
    takeJsonToken(text, position);
    QVariantList list;
    for (;;) {
        switch (peekJsonToken(text, position)) {
        case JsonNone:
            ok = false;
            return QVariantList();
        case JsonComma:
            takeJsonToken(text, position);
            continue;
        case JsonArrayClose:
            takeJsonToken(text, position);
            return list;
        default:
            break;
        }
        const QVariant value = readJsonValue(text, position, ok, depth);
        if (!ok)
            return QVariantList();
        list.append(value);
    }
}

QVariant readJsonValue(const QString& text, qsizetype& position, bool& ok, int depth)
{
    switch (peekJsonToken(text, position)) {
    case JsonObjectOpen:
    case JsonArrayOpen:
        if (depth >= maximumJsonNesting) {
            ok = false;
            return {};
        }
        return peekJsonToken(text, position) == JsonObjectOpen ? readJsonObject(text, position, ok, depth + 1)
                                                               : readJsonArray(text, position, ok, depth + 1);
    case JsonString: return readJsonString(text, position, ok);
    case JsonNumber: return readJsonNumber(text, position);
    case JsonTrue:
    case JsonFalse: return takeJsonToken(text, position) == JsonTrue;
    case JsonNull:
        takeJsonToken(text, position);
        return {};
    default:
        ok = false;
        return {};
    }
}

QString quoteJsonString(const QString& text)
{
    QString quoted;
    quoted.reserve(text.size() + 2);
    quoted.append(QLatin1Char('"'));
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\': quoted.append(QLatin1String("\\\\")); break;
        case '"': quoted.append(QLatin1String("\\\"")); break;
        case 0x08: quoted.append(QLatin1String("\\b")); break;
        case 0x0C: quoted.append(QLatin1String("\\f")); break;
        case 0x0A: quoted.append(QLatin1String("\\n")); break;
        case 0x0D: quoted.append(QLatin1String("\\r")); break;
        case 0x09: quoted.append(QLatin1String("\\t")); break;
        default:
            // Other control characters are not allowed raw in JSON strings.
            if (c.unicode() < 0x20)
                quoted.append(QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')));
            else
                quoted.append(c);
        }
    }
    quoted.append(QLatin1Char('"'));
    return quoted;
}

// Appends the value's JSON; false when it holds a value that cannot be written (out is then
// left partly written).
bool appendJson(QByteArray& out, const QVariant& value);

// The pairs from first to last, joined by commas, without braces.
template <typename Iterator>
bool appendJsonPairs(QByteArray& out, Iterator first, Iterator last)
{
    for (auto it = first; it != last; ++it) {
        if (it != first)
            out += jsonPunctuation.comma;
        out += quoteJsonString(it.key()).toUtf8();
        out += jsonPunctuation.colon;
        if (!appendJson(out, it.value()))
            return false;
    }
    return true;
}

template <typename Pairs>
bool appendJsonObject(QByteArray& out, const Pairs& pairs)
{
    out += jsonPunctuation.objectOpen;
    if (!appendJsonPairs(out, pairs.cbegin(), pairs.cend()))
        return false;
    out += jsonPunctuation.objectClose;
    return true;
}

} // namespace

void appendJsonDouble(QByteArray& out, double value)
{
    // Fixed notation has no text for a non-finite number that JSON accepts; with 20 decimals
    // there is always a point.
    if (std::isfinite(value))
        appendFixedNumber(out, value, 20);
    else
        out += "null";
}

QVariant jsonTextToVariant(const QString& text, bool& ok)
{
    ok = true;
    if (text.isNull())
        return {};
    qsizetype position = 0;
    return readJsonValue(text, position, ok, 0);
}

QVariant jsonTextToVariant(const QString& text)
{
    bool ok = true;
    return jsonTextToVariant(text, ok);
}

QVariantMap jsonTextToMap(const QString& text, bool& ok)
{
    return jsonTextToVariant(text, ok).toMap();
}

QVariantMap jsonTextToMap(const QString& text)
{
    bool ok = true;
    return jsonTextToMap(text, ok);
}

namespace {

bool appendJson(QByteArray& out, const QVariant& value)
{
    const int type = value.userType();
    if (!value.isValid()) {
        out += "null";
    } else if (type == QMetaType::QVariantList || type == QMetaType::QStringList) {
        out += jsonPunctuation.arrayOpen;
        bool first = true;
        for (const QVariant& element : value.toList()) {
            if (!first)
                out += jsonPunctuation.comma;
            first = false;
            if (!appendJson(out, element))
                return false;
        }
        out += jsonPunctuation.arrayClose;
    } else if (type == QMetaType::QVariantHash) {
        return appendJsonObject(out, value.toHash());
    } else if (type == QMetaType::QVariantMap) {
        return appendJsonObject(out, value.toMap());
    } else if (type == QMetaType::QString || type == QMetaType::QByteArray) {
        out += quoteJsonString(value.toString()).toUtf8();
    } else if (type == QMetaType::Double || type == QMetaType::Float) {
        appendJsonDouble(out, value.toDouble());
    } else if (type == QMetaType::Bool) {
        out += value.toBool() ? "true" : "false";
    } else if (type == QMetaType::ULongLong) {
        out += QByteArray::number(value.toULongLong());
    } else if (value.canConvert(QMetaType::fromType<qlonglong>())) {
        out += QByteArray::number(value.toLongLong());
    } else if (value.canConvert(QMetaType::fromType<long>())) {
        out += QByteArray::number(value.value<long>());
    } else if (value.canConvert(QMetaType::fromType<QString>())) {
        out += quoteJsonString(value.toString()).toUtf8();
    } else {
        return false;
    }
    return true;
}

} // namespace

QByteArray writeJsonValue(const QVariant& value, bool& ok)
{
    QByteArray bytes;
    ok = appendJson(bytes, value);
    return ok ? bytes : QByteArray();
}

QByteArray toJsonBytes(const QVariant& value)
{
    bool ok = true;
    return writeJsonValue(value, ok);
}

QString variantToJsonText(const QVariant& value)
{
    bool ok = true;
    const QByteArray bytes = writeJsonValue(value, ok);
    return ok ? QString::fromUtf8(bytes) : QStringLiteral("null");
}

JsonObjectParts writeJsonObjectAround(const QVariantMap& map, const QString& key)
{
    JsonObjectParts parts;
    const auto split = map.lowerBound(key);
    auto afterKey = split;
    if (afterKey != map.cend() && afterKey.key() == key)
        ++afterKey;
    parts.ok = appendJsonPairs(parts.before, map.cbegin(), split) && appendJsonPairs(parts.after, afterKey, map.cend());
    return parts;
}

QByteArray joinJsonObject(const JsonObjectParts& parts, const QString& key, const QByteArray& valueJson)
{
    if (!parts.ok)
        return QByteArray("null");
    QByteArray text;
    text.reserve(parts.before.size() + parts.after.size() + key.size() + valueJson.size() + 8);
    text += jsonPunctuation.objectOpen;
    if (!parts.before.isEmpty())
        text += parts.before + jsonPunctuation.comma;
    text += quoteJsonString(key).toUtf8() + jsonPunctuation.colon + valueJson;
    if (!parts.after.isEmpty())
        text += jsonPunctuation.comma + parts.after;
    text += jsonPunctuation.objectClose;
    return text;
}
