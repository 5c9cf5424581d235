// The JSON reader on any bytes: the byte reader and the QString reader agree, and whatever is read
// writes as strict JSON that reads back to the same value.
#include "FuzzCheck.h"
#include "JsonText.h"

#include <QJsonDocument>
#include <QJsonParseError>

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

    // Numbers are written with 20 fixed decimals, so the value read back is the one written:
    // writing it again gives the same text.
    bool readBack = false;
    const QVariant again = jsonTextToVariant(QByteArrayView(json), readBack);
    FUZZ_CHECK(readBack);
    bool rewritten = false;
    FUZZ_CHECK(writeJsonValue(again, rewritten) == json && rewritten);
    return 0;
}
