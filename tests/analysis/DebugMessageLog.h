#pragma once

#include <QStringList>
#include <QtGlobal>

// Collects the lines written to Qt's debug output while it lives.
class DebugMessageLog
{
public:
    DebugMessageLog();
    ~DebugMessageLog();
    DebugMessageLog(const DebugMessageLog&) = delete;
    DebugMessageLog& operator=(const DebugMessageLog&) = delete;

    QStringList lines() const { return collected; }

private:
    static void record(QtMsgType type, const QMessageLogContext& context, const QString& message);

    QStringList collected;
    QtMessageHandler previous;
};
