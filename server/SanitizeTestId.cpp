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
