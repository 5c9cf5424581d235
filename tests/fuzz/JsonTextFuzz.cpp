// The JSON reader on any bytes: the byte reader and the QString reader agree, and whatever is read
// writes as strict JSON that reads back to the same value.
#include "FuzzCheck.h"
#include "JsonText.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <algorithm>

namespace {

// Values equal as JSON: a number that the writer writes as negative zero (a value below zero that
// rounds to zero, as Qt writes it) reads back as -0.0, which it writes without the sign.
bool sameValue(const QVariant& a, const QVariant& b)
{
    if (a.typeId() == QMetaType::QVariantMap || b.typeId() == QMetaType::QVariantMap) {
        const QVariantMap left = a.toMap();
        const QVariantMap right = b.toMap();
        if (a.typeId() != b.typeId() || left.keys() != right.keys())
            return false;
        for (auto it = left.cbegin(); it != left.cend(); ++it) {
            if (!sameValue(it.value(), right.value(it.key())))
                return false;
        }
        return true;
    }
    if (a.typeId() == QMetaType::QVariantList || b.typeId() == QMetaType::QVariantList) {
        const QVariantList left = a.toList();
        const QVariantList right = b.toList();
        if (a.typeId() != b.typeId() || left.size() != right.size())
            return false;
        for (qsizetype i = 0; i < left.size(); ++i) {
            if (!sameValue(left[i], right[i]))
                return false;
        }
        return true;
    }
    const auto text = [](const QVariant& value) {
        const QByteArray json = toJsonBytes(value);
        return json == "-0.00000000000000000000" ? json.mid(1) : json;
    };
    return text(a) == text(b);
}

// A string with a surrogate that has no partner: the reader makes them from "\ud800" and the like,
// and the writer writes each as '?', as QString::toUtf8 does, so such values do not read back.
bool holdsLoneSurrogate(const QVariant& value)
{
    const auto lone = [](const QString& text) { return QString::fromUtf8(text.toUtf8()) != text; };
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (lone(it.key()) || holdsLoneSurrogate(it.value()))
                return true;
        }
        return false;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        const QVariantList list = value.toList();
        return std::any_of(list.cbegin(), list.cend(), holdsLoneSurrogate);
    }
    return value.typeId() == QMetaType::QString && lone(value.toString());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    bool ok = false;
    const QVariant value = jsonTextToVariant(bytes, ok);
    bool okFromString = false;
    const QVariant valueFromString = jsonTextToVariant(QString::fromUtf8(bytes), okFromString);
    FUZZ_CHECK(ok == okFromString);
    if (!ok)
        return 0;

    bool written = false;
    const QByteArray json = writeJsonValue(value, written);
    bool writtenFromString = false;
    FUZZ_CHECK(writeJsonValue(valueFromString, writtenFromString) == json && written == writtenFromString);
    if (!written)
        return 0;

    // Strict JSON: Qt's own parser takes it (inside an array, so any value may stand at the top).
    QJsonParseError error;
    QJsonDocument::fromJson("[" + json + "]", &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError);

    // It reads back as the value that was written, to the writer's 20 decimals.
    bool readBack = false;
    const QVariant again = jsonTextToVariant(QByteArrayView(json), readBack);
    FUZZ_CHECK(readBack);
    FUZZ_CHECK(holdsLoneSurrogate(value) || sameValue(value, again));
    return 0;
}
