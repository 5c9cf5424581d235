#include "JsonText.h"

#include <QVariantList>
#include <algorithm>
#include <charconv>
#include <string_view>

// One reader serves both inputs: it walks UTF-16 code units of a QString, or the bytes of UTF-8
// text. Every character that the grammar knows outside strings is ASCII, and so is every byte of
// it in UTF-8, so both walks see the same tokens; only strings need the UTF-16 that
// QString::fromUtf8 would have made.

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

// ---- Numbers ----

// Number texts up to this length are converted by std::from_chars; longer ones by Qt.
constexpr qsizetype fastNumberLength = 64;

// A number the way QString converts it: with '.' a double, with a leading '-' a qlonglong,
// otherwise a qulonglong; a text that does not convert gives 0 of that type.
QVariant numberConvertedByQt(const QString& number)
{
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

// A number's characters as Latin-1 when it is short enough for std::from_chars, else null: UTF-8
// bytes as they are, UTF-16 narrowed into the buffer.
const char* shortNumberText(const uchar* first, const uchar* last, char*)
{
    return last - first > fastNumberLength ? nullptr : reinterpret_cast<const char*>(first);
}

const char* shortNumberText(const char16_t* first, const char16_t* last, char* buffer)
{
    if (last - first > fastNumberLength)
        return nullptr;
    for (char* out = buffer; first != last; ++first)
        *out++ = static_cast<char>(*first);
    return buffer;
}

QString numberToken(const uchar* first, const uchar* last)
{
    return QString::fromLatin1(QByteArrayView(first, last));
}

QString numberToken(const char16_t* first, const char16_t* last)
{
    return QStringView(first, last).toString();
}

// std::from_chars reads the forms that QString reads to the same, correctly rounded value; every
// text it does not take completely (or that overflows or underflows) goes to Qt.
template <typename Unit>
QVariant numberFromText(const Unit* token, const Unit* tokenEnd, bool hasPoint)
{
    char buffer[fastNumberLength];
    const char* const first = shortNumberText(token, tokenEnd, buffer);
    if (!first)
        return numberConvertedByQt(numberToken(token, tokenEnd));
    const char* const last = first + (tokenEnd - token);
    if (hasPoint) {
        double value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        if (error == std::errc() && end == last && (value != 0 || !hasNonZeroMantissaDigit(first, last)))
            return value;
    } else if (*token == u'-') {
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
    return numberConvertedByQt(numberToken(token, tokenEnd));
}

// ---- Strings ----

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

// The closing quote of a string's UTF-16 units from `scan` on, or null when the units end first;
// `scan` then stays at the escape left unfinished, where more units let the search go on. An
// escape takes the next unit, \u the four after it as well, even a quote.
const char16_t* closingQuote(const char16_t*& scan, const char16_t* end, char16_t quote, bool& escaped)
{
    while (scan != end) {
        if (*scan == quote)
            return scan;
        if (*scan != u'\\') {
            ++scan;
            continue;
        }
        const qsizetype length = end - scan > 1 && scan[1] == u'u' ? 6 : 2;
        if (end - scan < length)
            return nullptr;
        escaped = true;
        scan += length;
    }
    return nullptr;
}

QString unescaped(const char16_t* first, const char16_t* last)
{
    QString value(last - first, Qt::Uninitialized); // escapes only shorten the text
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
    return value;
}

// The string quoted by the unit at the position, which moves past the closing quote. The end is
// found first, so that the value is allocated once.
bool readString(const char16_t*& position, const char16_t* end, QString& value)
{
    const char16_t quote = *position;
    const char16_t* const first = position + 1;
    const char16_t* scan = first;
    bool escaped = false;
    const char16_t* const close = closingQuote(scan, end, quote, escaped);
    if (!close)
        return false;
    position = close + 1;
    value = escaped ? unescaped(first, close) : QStringView(first, close).toString();
    return true;
}

// A byte order mark that QString::fromUtf8 drops where its input starts.
bool startsWithByteOrderMark(const uchar* first, const uchar* last)
{
    return last - first >= 3 && first[0] == 0xEF && first[1] == 0xBB && first[2] == 0xBF;
}

// The units that QString::fromUtf8 of the whole text has for the bytes from first (after an ASCII
// byte) to last. Decoding never takes an ASCII byte into another character, so the piece decodes
// alone as within the text, except that fromUtf8 drops a byte order mark at its start and may end
// a sequence cut short by the piece's end unlike one that an ASCII byte breaks: the piece then
// takes its ASCII neighbour along.
QString utf16Between(const uchar* first, const uchar* last, const uchar* end)
{
    const qsizetype before = startsWithByteOrderMark(first, last) ? 1 : 0;
    const qsizetype after = last != end && last != first && last[-1] >= 0x80 ? 1 : 0;
    QString value = QString::fromUtf8(QByteArrayView(first - before, last + after));
    if (before || after)
        value = value.mid(before, value.size() - before - after);
    return value;
}

// The rules of escapes count UTF-16 units, which non-ASCII bytes near a backslash do not show,
// so the string is decoded a piece at a time, each up to the next quote byte (taken by an escape
// or closing the string), and searched as UTF-16.
bool readEscapedString(const uchar*& position, const uchar* end, QString& value)
{
    const uchar quote = *position;
    QString units;
    qsizetype resume = 0;
    bool escaped = false;
    for (const uchar* piece = position + 1; piece != end;) {
        const uchar* const quoteByte = std::find(piece, end, quote);
        const uchar* const pieceEnd = quoteByte == end ? end : quoteByte + 1;
        units += utf16Between(piece, pieceEnd, end);
        const char16_t* const start = QStringView(units).utf16();
        const char16_t* scan = start + resume;
        if (const char16_t* const close = closingQuote(scan, start + units.size(), quote, escaped)) {
            position = pieceEnd;
            value = unescaped(start, close);
            return true;
        }
        resume = scan - start;
        piece = pieceEnd;
    }
    return false;
}

// As from the UTF-16 of the whole text: a string without escapes is decoded between its quotes.
bool readString(const uchar*& position, const uchar* end, QString& value)
{
    const uchar quote = *position;
    const uchar* const first = position + 1;
    const uchar* scan = first;
    while (scan != end && *scan != quote && *scan != '\\')
        ++scan;
    if (scan == end)
        return false;
    if (*scan != quote)
        return readEscapedString(position, end, value);
    value = utf16Between(first, scan, end);
    position = scan + 1;
    return true;
}

// ---- Values ----

// A lenient reader over UTF-16 units (char16_t) or UTF-8 bytes (uchar): single quotes, optional
// and repeated commas, any token character as a key's quote, text after the value ignored.
template <typename Unit>
class JsonReader
{
public:
    JsonReader(const Unit* first, const Unit* last) : m_position(first), m_end(last) {}

    QVariant readValue(bool& ok, int depth);

private:
    JsonToken peekToken();
    bool startsWith(std::string_view word) const;
    QVariant readObject(bool& ok, int depth);
    QVariant readArray(bool& ok, int depth);
    QVariant readNumber();

    const Unit* m_position;
    const Unit* const m_end;
};

template <typename Unit>
bool JsonReader<Unit>::startsWith(std::string_view word) const
{
    return m_end - m_position >= static_cast<qsizetype>(word.size())
        && std::equal(word.begin(), word.end(), m_position,
            [](char a, Unit b) { return static_cast<char16_t>(a) == static_cast<char16_t>(b); });
}

// Skips whitespace and names the token there without taking it.
template <typename Unit>
JsonToken JsonReader<Unit>::peekToken()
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
    if (startsWith("true"))
        return JsonToken::True;
    if (startsWith("false"))
        return JsonToken::False;
    if (startsWith("null"))
        return JsonToken::Null;
    return JsonToken::None;
}

template <typename Unit>
QVariant JsonReader<Unit>::readValue(bool& ok, int depth)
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
        ok = readString(m_position, m_end, value);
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

template <typename Unit>
QVariant JsonReader<Unit>::readObject(bool& ok, int depth)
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
        if (!readString(m_position, m_end, key) || peekToken() != JsonToken::Colon) {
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

template <typename Unit>
QVariant JsonReader<Unit>::readArray(bool& ok, int depth)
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

template <typename Unit>
QVariant JsonReader<Unit>::readNumber()
{
    const Unit* const first = m_position;
    bool hasPoint = false;
    for (; m_position != m_end && isJsonNumberCharacter(*m_position); ++m_position)
        hasPoint |= *m_position == u'.';
    return numberFromText(first, m_position, hasPoint);
}

} // namespace

QVariant jsonTextToVariant(const QString& text, bool& ok)
{
    ok = true;
    if (text.isNull())
        return {};
    const char16_t* const units = QStringView(text).utf16();
    return JsonReader<char16_t>(units, units + text.size()).readValue(ok, 0);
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

QVariant jsonTextToVariant(QByteArrayView utf8, bool& ok)
{
    ok = true;
    if (utf8.isNull())
        return {};
    const uchar* bytes = reinterpret_cast<const uchar*>(utf8.data());
    const uchar* const end = bytes + utf8.size();
    if (startsWithByteOrderMark(bytes, end))
        bytes += 3;
    return JsonReader<uchar>(bytes, end).readValue(ok, 0);
}

QVariant jsonTextToVariant(QByteArrayView utf8)
{
    bool ok = true;
    return jsonTextToVariant(utf8, ok);
}

QVariantMap jsonTextToMap(QByteArrayView utf8, bool& ok)
{
    return jsonTextToVariant(utf8, ok).toMap();
}

QVariantMap jsonTextToMap(QByteArrayView utf8)
{
    bool ok = true;
    return jsonTextToMap(utf8, ok);
}
