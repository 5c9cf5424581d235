#pragma once
// Conversion between variants and JSON text. The reader is lenient (single quotes, optional
// commas, text after the first value ignored); the writer is compact, writes maps in key order and
// the server's floating-point numbers in fixed notation with 20 decimals. A client's numbers
// (echoes of its requests) are written in the shortest form that reads back as the same double:
// fixed notation would turn eight bytes such as 1.0e308 into some 330.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <type_traits>

// Nesting deeper than this fails the read instead of exhausting the stack.
constexpr int maximumJsonNesting = 256;

// A null text gives an invalid variant with ok true; anything else is read from its start.
QVariant jsonTextToVariant(const QString& text, bool& ok);
QVariant jsonTextToVariant(const QString& text);

// As jsonTextToVariant, as a map: a value that is no object gives an empty map.
QVariantMap jsonTextToMap(const QString& text, bool& ok);
QVariantMap jsonTextToMap(const QString& text);

// The same as the forms above on QString::fromUtf8(utf8), read without making that QString: a
// null view gives an invalid variant with ok true.
QVariant jsonTextToVariant(QByteArrayView utf8, bool& ok);
QVariant jsonTextToVariant(QByteArrayView utf8);
QVariantMap jsonTextToMap(QByteArrayView utf8, bool& ok);
QVariantMap jsonTextToMap(QByteArrayView utf8);

// A string literal, a char pointer or a QByteArray converts both to QString (by fromUtf8) and to
// QByteArrayView; these exact matches keep such calls unambiguous and read the bytes directly.
template <typename Utf8>
using IfJsonUtf8Text = std::enable_if_t<
    std::is_convertible_v<const Utf8&, const char*> || std::is_same_v<Utf8, QByteArray>, bool>;
// With or without the ok flag, as the forms above.
template <typename Utf8, IfJsonUtf8Text<Utf8> = true, typename... Ok>
QVariant jsonTextToVariant(const Utf8& utf8, Ok&... ok)
{
    return jsonTextToVariant(QByteArrayView(utf8), ok...);
}
template <typename Utf8, IfJsonUtf8Text<Utf8> = true, typename... Ok>
QVariantMap jsonTextToMap(const Utf8& utf8, Ok&... ok)
{
    return jsonTextToMap(QByteArrayView(utf8), ok...);
}

// How floating-point numbers are written.
enum class JsonNumbers {
    FixedDecimals, // fixed notation with 20 decimals (1.5 is 1.50000000000000000000)
    Shortest,      // the shortest text that reads back as the same double, its mantissa with a
                   // point (1.5, 2.0, 1.0e+308)
};

// JSON text that the writer copies as it is: a value written before, in a form of its own.
struct JsonFragment {
    QByteArray text;
};
Q_DECLARE_METATYPE(JsonFragment)

// The UTF-8 JSON bytes of the value; on failure ok is false and the result a null byte array.
QByteArray writeJsonValue(const QVariant& value, bool& ok, JsonNumbers numbers = JsonNumbers::FixedDecimals);
// A client's value as JSON for an echo or a log line: numbers in their shortest form, and at most
// the first maximumBytes of the text, cut on a character boundary (clipped tells whether the text
// went on); "null" when it cannot be written. Writing stops soon after the limit, so a large value
// costs little more than a small one.
QByteArray writeClientJson(const QVariant& value, qsizetype maximumBytes, bool& clipped);
QByteArray toJsonBytes(const QVariant& value);

// Appends a floating-point number as the writer writes it: fixed notation with 20 decimals, null
// for a value that is not finite.
void appendJsonDouble(QByteArray& out, double value);

// The JSON text of the value, or "null" when it cannot be written.
QString variantToJsonText(const QVariant& value);

// A map written as a JSON object without one key, in the two pieces around the place where that
// key's pair belongs, so that the pair can be added later without writing the map again.
struct JsonObjectParts {
    QByteArray before; // the pairs whose keys sort before the key, joined by commas
    QByteArray after;  // the pairs whose keys sort after it
    bool ok = true;    // false when the map holds a value that cannot be written
};
JsonObjectParts writeJsonObjectAround(const QVariantMap& map, const QString& key);
// The object's text with the key's pair (its value already JSON) in its place; "null" when the
// parts could not be written.
QByteArray joinJsonObject(const JsonObjectParts& parts, const QString& key, const QByteArray& valueJson);
