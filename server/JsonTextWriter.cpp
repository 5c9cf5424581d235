#include "JsonText.h"

#include "FixedNumber.h"

#include <QVariantHash>
#include <QVariantList>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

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

// How a text is written: the form of its floating-point numbers, and the length past which the
// writer stops (it may overshoot by the value it is writing).
struct WriteRules {
    JsonNumbers numbers = JsonNumbers::FixedDecimals;
    qsizetype limit = std::numeric_limits<qsizetype>::max();
};

// Appends the value's JSON; false when it holds a value that cannot be written, or when the text
// has grown past the rules' limit (out is then left partly written).
bool appendJson(QByteArray& out, const QVariant& value, const WriteRules& rules);

void appendShortestDouble(QByteArray& out, double value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];
    const char* const end = std::to_chars(text, text + sizeof text, value).ptr;
    // The mantissa keeps a point, so that the lenient reader too reads a double (1.0e+308, 2.0).
    const char* const exponent = std::find(static_cast<const char*>(text), end, 'e');
    out.append(text, exponent - text);
    if (std::find(static_cast<const char*>(text), exponent, '.') == exponent)
        out += ".0";
    out.append(exponent, end - exponent);
}

void appendDouble(QByteArray& out, double value, const WriteRules& rules)
{
    if (rules.numbers == JsonNumbers::Shortest)
        appendShortestDouble(out, value);
    else
        appendJsonDouble(out, value);
}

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
    default:
        if (value.userType() == qMetaTypeId<JsonFragment>())
            return stored<JsonFragment>(value).text.size();
        return otherValueLengthGuess;
    }
}

// The pairs from first to last, joined by commas, without braces.
template <typename Iterator>
bool appendJsonPairs(QByteArray& out, Iterator first, Iterator last, const WriteRules& rules = WriteRules())
{
    for (auto it = first; it != last; ++it) {
        if (out.size() > rules.limit)
            return false;
        if (it != first)
            out += ',';
        appendQuotedJsonString(out, it.key());
        out += ':';
        if (!appendJson(out, it.value(), rules))
            return false;
    }
    return true;
}

template <typename Pairs>
bool appendJsonObject(QByteArray& out, const Pairs& pairs, const WriteRules& rules)
{
    out += '{';
    if (!appendJsonPairs(out, pairs.cbegin(), pairs.cend(), rules))
        return false;
    out += '}';
    return true;
}

bool appendJsonArray(QByteArray& out, const QVariantList& list, const WriteRules& rules)
{
    out += '[';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (out.size() > rules.limit)
            return false;
        if (i)
            out += ',';
        if (!appendJson(out, list.at(i), rules))
            return false;
    }
    out += ']';
    return true;
}

bool appendJsonStringArray(QByteArray& out, const QStringList& list, const WriteRules& rules)
{
    out += '[';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (out.size() > rules.limit)
            return false;
        if (i)
            out += ',';
        appendQuotedJsonString(out, list.at(i));
    }
    out += ']';
    return true;
}

// Types without a case of their own: integers of other widths, then anything that converts to
// text; false for the rest.
bool appendConvertedJson(QByteArray& out, const QVariant& value)
{
    if (value.userType() == qMetaTypeId<JsonFragment>())
        out += stored<JsonFragment>(value).text;
    else if (value.canConvert(QMetaType::fromType<qlonglong>()))
        appendInteger(out, value.toLongLong());
    else if (value.canConvert(QMetaType::fromType<long>()))
        appendInteger(out, value.value<long>());
    else if (value.canConvert(QMetaType::fromType<QString>()))
        appendQuotedJsonString(out, value.toString());
    else
        return false;
    return true;
}

bool appendJson(QByteArray& out, const QVariant& value, const WriteRules& rules)
{
    if (!value.isValid()) {
        out += "null";
        return true;
    }
    switch (value.userType()) {
    case QMetaType::QVariantList: return appendJsonArray(out, stored<QVariantList>(value), rules);
    case QMetaType::QStringList: return appendJsonStringArray(out, stored<QStringList>(value), rules);
    case QMetaType::QVariantHash: return appendJsonObject(out, stored<QVariantHash>(value), rules);
    case QMetaType::QVariantMap: return appendJsonObject(out, stored<QVariantMap>(value), rules);
    case QMetaType::QString: appendQuotedJsonString(out, stored<QString>(value)); return true;
    case QMetaType::QByteArray: appendQuotedJsonString(out, value.toString()); return true;
    case QMetaType::Double: appendDouble(out, stored<double>(value), rules); return true;
    case QMetaType::Float: appendDouble(out, stored<float>(value), rules); return true;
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

QByteArray writeJsonValue(const QVariant& value, bool& ok, JsonNumbers numbers)
{
    QByteArray bytes;
    bytes.reserve(jsonLengthEstimate(value));
    ok = appendJson(bytes, value, WriteRules {numbers});
    return ok ? bytes : QByteArray();
}

QByteArray writeClientJson(const QVariant& value, qsizetype maximumBytes, bool& clipped)
{
    QByteArray bytes;
    const WriteRules rules {JsonNumbers::Shortest, maximumBytes};
    const bool written = appendJson(bytes, value, rules);
    clipped = bytes.size() > maximumBytes;
    if (!written && !clipped)
        return QByteArrayLiteral("null");
    if (clipped) {
        // Back to the start of the character the cut falls in.
        qsizetype cut = maximumBytes;
        while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
            --cut;
        bytes.truncate(cut);
    }
    return bytes;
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
