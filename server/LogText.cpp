#include "LogText.h"

#include "LogEscape.h"

QString escapedForLog(const QString& text)
{
    return QString::fromStdString(talvon::escapedForLog(text.toStdString()));
}

QString escapedForLog(const std::string& systemText)
{
    return escapedForLog(QString::fromLocal8Bit(systemText.data(), static_cast<qsizetype>(systemText.size())));
}
