#include "LogText.h"

#include "LogEscape.h"

QString escapedForLog(const QString& text)
{
    return QString::fromStdString(talvon::escapedForLog(text.toStdString()));
}
