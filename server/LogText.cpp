#include "LogText.h"

#include "LogEscape.h"

#include <algorithm>

namespace {

constexpr qsizetype logTextBytes = 256;

// The UTF-8 length without encoding the whole (possibly huge) text; a lone surrogate counts as
// the "?" Qt encodes it as.
qsizetype utf8Size(QStringView text)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            bytes += 4;
            ++i;
        } else if (QChar::isSurrogate(c)) {
            bytes += 1;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

} // namespace

QString clippedForLog(const QString& text)
{
    const qsizetype size = utf8Size(text);
    if (size <= logTextBytes)
        return text;
    // Each UTF-16 unit gives at least one byte, so this many units hold the first logTextBytes.
    QStringView head = QStringView(text).left(logTextBytes);
    if (head.back().isHighSurrogate())
        head.chop(1);
    QByteArray bytes = head.toUtf8();
    qsizetype cut = std::min(bytes.size(), logTextBytes);
    // Back to the start of the character the cut falls in, unless it falls between two.
    if (cut < bytes.size())
        while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
            --cut;
    bytes.truncate(cut);
    return QString::fromUtf8(bytes) + QStringLiteral("... (%1 bytes)").arg(size);
}

QString escapedForLog(const QString& text)
{
    return QString::fromStdString(talvon::escapedForLog(text.toStdString()));
}
