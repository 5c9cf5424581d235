#include "JsonText.h"

#include "FixedNumber.h"

#include <QVariantHash>
#include <QVariantList>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

// ---- Reading ----

namespace {

enum class JsonToken {
    None,
    ObjectOpen,
    ObjectClose,
    ArrayOpen,
    ArrayClose,
    Colon,
    Comma,
    String,
    Number,
    True,
    False,
    Null,
};

bool isJsonWhitespace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

struct JsonNumberCharacters {
    bool table[128] {};
    constexpr JsonNumberCharacters()
    {
        for (const char c : std::string_view("0123456789+-.eE"))
            table[static_cast<unsigned char>(c)] = true;
    }
};
constexpr JsonNumberCharacters jsonNumberCharacters;

bool isJsonNumberCharacter(char16_t c)
{
    return c < 128 && jsonNumberCharacters.table[c];
}

// Number texts up to this length are converted from a Latin-1 copy on the stack; longer ones by Qt.
constexpr qsizetype fastNumberLength = 64;

// A number the way QString converts it: with '.' a double, with a leading '-' a qlonglong,
// otherwise a qulonglong; a text that does not convert gives 0 of that type.
QVariant numberConvertedByQt(QStringView token)
{
    const QString number = token.toString();
    if (number.contains(QLatin1Char('.')))
        return number.toDouble();
    if (number.startsWith(QLatin1Char('-')))
        return number.toLongLong(nullptr, 10);
    return number.toULongLong(nullptr, 10);
}

// QString::toDouble gives +0.0 (failing) when a non-zero mantissa underflows.
bool hasNonZeroMantissaDigit(const char* first, const char* last)
{
    for (; first != last && *first != 'e' && *first != 'E'; ++first) {
        if (*first >= '1' && *first <= '9')
            return true;
    }
    return false;
}

// A number's text as Latin-1, as far as it fits.
struct NumberText {
    char latin1[fastNumberLength];
    qsizetype length = 0;
    bool hasPoint = false;
};

// std::from_chars reads the forms that QString reads to the same, correctly rounded value; every
// text it does not take completely (or that overflows or underflows) goes to Qt.
QVariant numberFromText(const NumberText& text, QStringView token)
{
    if (text.length > fastNumberLength)
        return numberConvertedByQt(token);
    const char* const first = text.latin1;
    const char* const last = text.latin1 + text.length;
    if (text.hasPoint) {
        double value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc() && end == last && (value != 0 || !hasNonZeroMantissaDigit(first, last)))
            return value;
    } else if (*first == '-') {
        qlonglong value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc() && end == last)
            return value;
    } else {
        qulonglong value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc() && end == last)
            return value;
    }
    return numberConvertedByQt(token);
}

int hexDigitValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// The four characters of a \u escape as QString::toInt(nullptr, 16) reads them, cut to 16 bits.
char16_t unicodeEscape(const char16_t* hex)
{
    int code = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigitValue(hex[i]);
        if (digit < 0)
            return static_cast<char16_t>(QString(reinterpret_cast<const QChar*>(hex), 4).toInt(nullptr, 16) & 0xFFFF);
        code = code * 16 + digit;
    }
    return static_cast<char16_t>(code);
}

// A lenient reader over the text's UTF-16 code units: single quotes, optional and repeated
// commas, any token character as a key's quote, text after the value ignored.
class JsonReader
{
public:
    explicit JsonReader(QStringView text) : m_position(text.utf16()), m_end(text.utf16() + text.size()) {}

    QVariant readValue(bool& ok, int depth);

private:
    JsonToken peekToken();
    bool startsWith(QLatin1String word) const;
    QVariant readObject(bool& ok, int depth);
    QVariant readArray(bool& ok, int depth);
    bool readString(QString& value);
    void decodeEscapes(const char16_t* first, const char16_t* last, QString& value) const;
    QVariant readNumber();

    const char16_t* m_position;
    const char16_t* const m_end;
};

bool JsonReader::startsWith(QLatin1String word) const
{
    return QStringView(m_position, m_end).startsWith(word);
}

// Skips whitespace and names the token there without taking it.
JsonToken JsonReader::peekToken()
{
    while (m_position != m_end && isJsonWhitespace(*m_position))
        ++m_position;
    if (m_position == m_end)
        return JsonToken::None;
    switch (*m_position) {
    case u'{': return JsonToken::ObjectOpen;
    case u'}': return JsonToken::ObjectClose;
    case u'[': return JsonToken::ArrayOpen;
    case u']': return JsonToken::ArrayClose;
    case u':': return JsonToken::Colon;
    case u',': return JsonToken::Comma;
    case u'"':
    case u'\'': return JsonToken::String;
    case u'-': return JsonToken::Number;
    default: break;
    }
    if (*m_position >= u'0' && *m_position <= u'9')
        return JsonToken::Number;
    if (startsWith(QLatin1String("true")))
        return JsonToken::True;
    if (startsWith(QLatin1String("false")))
        return JsonToken::False;
    if (startsWith(QLatin1String("null")))
        return JsonToken::Null;
    return JsonToken::None;
}

QVariant JsonReader::readValue(bool& ok, int depth)
{
    const JsonToken token = peekToken();
    switch (token) {
    case JsonToken::ObjectOpen:
    case JsonToken::ArrayOpen:
        if (depth >= maximumJsonNesting) {
            ok = false;
            return {};
        }
        return token == JsonToken::ObjectOpen ? readObject(ok, depth + 1) : readArray(ok, depth + 1);
    case JsonToken::String: {
        QString value;
        ok = readString(value);
        return ok ? QVariant(std::move(value)) : QVariant();
    }
    case JsonToken::Number: return readNumber();
    case JsonToken::True: m_position += 4; return true;
    case JsonToken::False: m_position += 5; return false;
    case JsonToken::Null: m_position += 4; return {};
    default:
        ok = false;
        return {};
    }
}

QVariant JsonReader::readObject(bool& ok, int depth)
{
    ++m_position;
    QVariantMap map;
    for (;;) {
        switch (peekToken()) {
        case JsonToken::None:
            ok = false;
            return QVariantMap();
        case JsonToken::Comma: ++m_position; continue;
        case JsonToken::ObjectClose: ++m_position; return map;
        default: break;
        }
        // Whatever token stands here, its first character quotes the key.
        QString key;
        if (!readString(key) || peekToken() != JsonToken::Colon) {
            ok = false;
            return QVariantMap();
        }
        ++m_position;
        QVariant value = readValue(ok, depth);
        if (!ok)
            return QVariantMap();
        map.insert(key, std::move(value));
    }
}

QVariant JsonReader::readArray(bool& ok, int depth)
{
    ++m_position;
    QVariantList list;
    for (;;) {
        switch (peekToken()) {
        case JsonToken::None:
            ok = false;
            return QVariantList();
        case JsonToken::Comma: ++m_position; continue;
        case JsonToken::ArrayClose: ++m_position; return list;
        default: break;
        }
        QVariant value = readValue(ok, depth);
        if (!ok)
            return QVariantList();
        list.append(std::move(value));
    }
}

// The string quoted by the character at the position. The end is found first, so that the
// value is allocated once: an escape takes the next character, \u the four after it as well.
bool JsonReader::readString(QString& value)
{
    const char16_t quote = *m_position++;
    const char16_t* const first = m_position;
    const char16_t* scan = first;
    bool escaped = false;
    for (;;) {
        if (scan == m_end)
            return false;
        const char16_t c = *scan++;
        if (c == quote)
            break;
        if (c != u'\\')
            continue;
        escaped = true;
        if (scan == m_end)
            return false;
        if (*scan++ == u'u') {
            if (m_end - scan < 4)
                return false;
            scan += 4;
        }
    }
    m_position = scan;
    const char16_t* const last = scan - 1;
    if (escaped)
        decodeEscapes(first, last, value);
    else
        value = QStringView(first, last).toString();
    return true;
}

void JsonReader::decodeEscapes(const char16_t* first, const char16_t* last, QString& value) const
{
    value = QString(last - first, Qt::Uninitialized); // escapes only shorten the text
    char16_t* out = reinterpret_cast<char16_t*>(value.data());
    char16_t* const start = out;
    while (first != last) {
        const char16_t c = *first++;
        if (c != u'\\') {
            *out++ = c;
            continue;
        }
        const char16_t escape = *first++;
        switch (escape) {
        case u'"':
        case u'\'':
        case u'\\':
        case u'/': *out++ = escape; break;
        case u'b': *out++ = 0x08; break;
        case u'f': *out++ = 0x0C; break;
        case u'n': *out++ = 0x0A; break;
        case u'r': *out++ = 0x0D; break;
        case u't': *out++ = 0x09; break;
        case u'u':
            *out++ = unicodeEscape(first);
            first += 4;
            break;
        default: break; // an unknown escape is dropped with its letter
        }
    }
    value.truncate(out - start);
}

QVariant JsonReader::readNumber()
{
    const char16_t* const first = m_position;
    const char16_t* last = first;
    NumberText text;
    for (; last != m_end && isJsonNumberCharacter(*last); ++last) {
        if (last - first < fastNumberLength)
            text.latin1[last - first] = static_cast<char>(*last);
        text.hasPoint |= *last == u'.';
    }
    m_position = last;
    text.length = last - first;
    return numberFromText(text, QStringView(first, last));
}

} // namespace

QVariant jsonTextToVariant(const QString& text, bool& ok)
{
    ok = true;
    if (text.isNull())
        return {};
    return JsonReader(text).readValue(ok, 0);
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

// ---- Writing ----

namespace {

// Every floating-point number is written in fixed notation with this many decimals.
constexpr int jsonDecimals = 20;

// The value a variant of type T holds, without a conversion or a copy.
template <typename T>
const T& stored(const QVariant& value)
{
    return *static_cast<const T*>(value.constData());
}

template <typename Integer>
void appendInteger(QByteArray& out, Integer value)
{
    char text[24];
    out.append(text, std::to_chars(text, text + sizeof text, value).ptr - text);
}

// Printable ASCII that a JSON string holds as it is.
bool isPlainJsonAscii(char16_t c)
{
    return c >= 0x20 && c < 0x80 && c != u'"' && c != u'\\';
}

void appendEscapedAscii(QByteArray& out, char16_t c)
{
    switch (c) {
    case u'\\': out += "\\\\"; break;
    case u'"': out += "\\\""; break;
    case 0x08: out += "\\b"; break;
    case 0x0C: out += "\\f"; break;
    case 0x0A: out += "\\n"; break;
    case 0x0D: out += "\\r"; break;
    case 0x09: out += "\\t"; break;
    default: {
        // Other control characters are not allowed raw in JSON strings.
        static constexpr char hex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(escape, sizeof escape);
    }
    }
}

// UTF-8 as QString::toUtf8 writes it: a surrogate without its partner becomes '?'. Returns the
// end of the bytes written; `out` has room for three bytes per code unit.
char* writeUtf8(char* out, const char16_t*& position, const char16_t* end)
{
    const char32_t c = *position++;
    if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | (c >> 6));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0xD800 || c > 0xDFFF) {
        *out++ = static_cast<char>(0xE0 | (c >> 12));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0xDC00 && position != end && *position >= 0xDC00 && *position <= 0xDFFF) {
        const char32_t code = 0x10000 + ((c - 0xD800) << 10) + (*position++ - 0xDC00);
        *out++ = static_cast<char>(0xF0 | (code >> 18));
        *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *out++ = '?';
    }
    return out;
}

// The quoted, escaped string in UTF-8; runs of plain ASCII are narrowed straight into the output.
void appendQuotedJsonString(QByteArray& out, QStringView text)
{
    out += '"';
    const char16_t* position = text.utf16();
    const char16_t* const end = position + text.size();
    while (position != end) {
        const char16_t* run = position;
        while (position != end && isPlainJsonAscii(*position))
            ++position;
        if (position != run) {
            const qsizetype at = out.size();
            out.resize(at + (position - run));
            for (char* bytes = out.data() + at; run != position; ++run)
                *bytes++ = static_cast<char>(*run);
            continue;
        }
        if (*position < 0x80) {
            appendEscapedAscii(out, *position++);
            continue;
        }
        while (position != end && *position >= 0x80)
            ++position;
        const qsizetype at = out.size();
        out.resize(at + 3 * (position - run));
        char* bytes = out.data() + at;
        while (run != position)
            bytes = writeUtf8(bytes, run, position);
        out.truncate(bytes - out.constData());
    }
    out += '"';
}

// Appends the value's JSON; false when it holds a value that cannot be written (out is then
// left partly written).
bool appendJson(QByteArray& out, const QVariant& value);

// Estimates of the text's length, upper bounds for the usual values, so that the output is
// allocated once: a large text then touches its fresh memory only once. A string of control
// characters (six bytes each) or an unusual type may need more, which the output then grows for.
constexpr qsizetype otherValueLengthGuess = 24;

qsizetype quotedLengthEstimate(QStringView text)
{
    return 2 + 3 * text.size(); // UTF-8 takes at most three bytes per UTF-16 code unit
}

qsizetype doubleLengthEstimate(double value)
{
    // |value| < 2^e has at most e * log10(2) + 1 integer digits (1234 / 4096 > log10(2)), and a
    // carry from the decimals may add one; then sign, point and decimals.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1022;
    const qsizetype digits = exponent > 0 ? exponent * 1234 / 4096 + 2 : 2;
    return 1 + digits + 1 + jsonDecimals;
}

qsizetype jsonLengthEstimate(const QVariant& value);

template <typename Iterator>
qsizetype jsonPairsLengthEstimate(Iterator first, Iterator last)
{
    qsizetype length = 0;
    for (auto it = first; it != last; ++it)
        length += quotedLengthEstimate(it.key()) + 2 + jsonLengthEstimate(it.value());
    return length;
}

qsizetype jsonLengthEstimate(const QVariant& value)
{
    switch (value.userType()) {
    case QMetaType::QVariantList: {
        qsizetype length = 2;
        for (const QVariant& element : stored<QVariantList>(value))
            length += 1 + jsonLengthEstimate(element);
        return length;
    }
    case QMetaType::QStringList: {
        qsizetype length = 2;
        for (const QString& element : stored<QStringList>(value))
            length += 1 + quotedLengthEstimate(element);
        return length;
    }
    case QMetaType::QVariantHash: {
        const QVariantHash& hash = stored<QVariantHash>(value);
        return 2 + jsonPairsLengthEstimate(hash.cbegin(), hash.cend());
    }
    case QMetaType::QVariantMap: {
        const QVariantMap& map = stored<QVariantMap>(value);
        return 2 + jsonPairsLengthEstimate(map.cbegin(), map.cend());
    }
    case QMetaType::QString: return quotedLengthEstimate(stored<QString>(value));
    case QMetaType::Double: return doubleLengthEstimate(stored<double>(value));
    case QMetaType::Float: return doubleLengthEstimate(stored<float>(value));
    default: return otherValueLengthGuess;
    }
}

// The pairs from first to last, joined by commas, without braces.
template <typename Iterator>
bool appendJsonPairs(QByteArray& out, Iterator first, Iterator last)
{
    for (auto it = first; it != last; ++it) {
        if (it != first)
            out += ',';
        appendQuotedJsonString(out, it.key());
        out += ':';
        if (!appendJson(out, it.value()))
            return false;
    }
    return true;
}

template <typename Pairs>
bool appendJsonObject(QByteArray& out, const Pairs& pairs)
{
    out += '{';
    if (!appendJsonPairs(out, pairs.cbegin(), pairs.cend()))
        return false;
    out += '}';
    return true;
}

bool appendJsonArray(QByteArray& out, const QVariantList& list)
{
    out += '[';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i)
            out += ',';
        if (!appendJson(out, list.at(i)))
            return false;
    }
    out += ']';
    return true;
}

void appendJsonStringArray(QByteArray& out, const QStringList& list)
{
    out += '[';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i)
            out += ',';
        appendQuotedJsonString(out, list.at(i));
    }
    out += ']';
}

// Types without a case of their own: integers of other widths, then anything that converts to
// text; false for the rest.
bool appendConvertedJson(QByteArray& out, const QVariant& value)
{
    if (value.canConvert(QMetaType::fromType<qlonglong>()))
        appendInteger(out, value.toLongLong());
    else if (value.canConvert(QMetaType::fromType<long>()))
        appendInteger(out, value.value<long>());
    else if (value.canConvert(QMetaType::fromType<QString>()))
        appendQuotedJsonString(out, value.toString());
    else
        return false;
    return true;
}

bool appendJson(QByteArray& out, const QVariant& value)
{
    if (!value.isValid()) {
        out += "null";
        return true;
    }
    switch (value.userType()) {
    case QMetaType::QVariantList: return appendJsonArray(out, stored<QVariantList>(value));
    case QMetaType::QStringList: appendJsonStringArray(out, stored<QStringList>(value)); return true;
    case QMetaType::QVariantHash: return appendJsonObject(out, stored<QVariantHash>(value));
    case QMetaType::QVariantMap: return appendJsonObject(out, stored<QVariantMap>(value));
    case QMetaType::QString: appendQuotedJsonString(out, stored<QString>(value)); return true;
    case QMetaType::QByteArray: appendQuotedJsonString(out, value.toString()); return true;
    case QMetaType::Double: appendJsonDouble(out, stored<double>(value)); return true;
    case QMetaType::Float: appendJsonDouble(out, stored<float>(value)); return true;
    case QMetaType::Bool: out += stored<bool>(value) ? "true" : "false"; return true;
    case QMetaType::ULongLong: appendInteger(out, stored<qulonglong>(value)); return true;
    case QMetaType::LongLong: appendInteger(out, stored<qlonglong>(value)); return true;
    case QMetaType::Int: appendInteger(out, stored<int>(value)); return true;
    case QMetaType::UInt: appendInteger(out, stored<uint>(value)); return true;
    default: return appendConvertedJson(out, value);
    }
}

} // namespace

void appendJsonDouble(QByteArray& out, double value)
{
    // Fixed notation has no text for a non-finite number that JSON accepts; with decimals there
    // is always a point.
    if (std::isfinite(value))
        appendFixedNumber(out, value, jsonDecimals);
    else
        out += "null";
}

QByteArray writeJsonValue(const QVariant& value, bool& ok)
{
    QByteArray bytes;
    bytes.reserve(jsonLengthEstimate(value));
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
    parts.before.reserve(jsonPairsLengthEstimate(map.cbegin(), split));
    parts.after.reserve(jsonPairsLengthEstimate(afterKey, map.cend()));
    parts.ok = appendJsonPairs(parts.before, map.cbegin(), split) && appendJsonPairs(parts.after, afterKey, map.cend());
    return parts;
}

QByteArray joinJsonObject(const JsonObjectParts& parts, const QString& key, const QByteArray& valueJson)
{
    if (!parts.ok)
        return QByteArray("null");
    QByteArray text;
    text.reserve(parts.before.size() + parts.after.size() + 3 * key.size() + valueJson.size() + 8);
    text += '{';
    if (!parts.before.isEmpty()) {
        text += parts.before;
        text += ',';
    }
    appendQuotedJsonString(text, key);
    text += ':';
    text += valueJson;
    if (!parts.after.isEmpty()) {
        text += ',';
        text += parts.after;
    }
    text += '}';
    return text;
}
