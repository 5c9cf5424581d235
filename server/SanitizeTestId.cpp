#include "SanitizeTestId.h"

#include <QRegularExpression>

QString sanitizeTestId(const QString& id)
{
    static const QRegularExpression forbidden(QStringLiteral("[ ,:;&*?~%/\\\\]"));
    QString name = id;
    name.remove(forbidden);
    // Search again from each removal, so that "a...b" keeps one dot and "...." none.
    for (qsizetype at = name.indexOf(QLatin1String("..")); at >= 0; at = name.indexOf(QLatin1String(".."), at))
        name.remove(at, 2);
    return name;
}

namespace {

// A file name may hold 255 bytes: the ID and the longest name made from it, the recording's
// information file while it is being replaced (".info.recording" and a 7-character temporary
// suffix), must fit.
constexpr int maximumTestIdBytes = 255 - 22;

} // namespace

bool isSafeFileNameText(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.category() == QChar::Other_Control)
            return false;
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate())
            return false;
    }
    return true;
}

QString testIdProblem(const QString& sanitizedId)
{
    if (!isSafeFileNameText(sanitizedId))
        return QStringLiteral("Invalid test ID: control characters and unpaired surrogates are not allowed");
    if (sanitizedId.isEmpty() || sanitizedId.count(QLatin1Char('.')) == sanitizedId.size())
        return QStringLiteral("Invalid test ID");
    if (sanitizedId.toUtf8().size() > maximumTestIdBytes)
        return QStringLiteral("Test ID too long");
    return {};
}
