#include "DebugMessageLog.h"

namespace {
// The handler is a plain function; the one log that lives collects.
QStringList* activeLines = nullptr;
}

DebugMessageLog::DebugMessageLog()
{
    activeLines = &collected;
    previous = qInstallMessageHandler(&DebugMessageLog::record);
}

DebugMessageLog::~DebugMessageLog()
{
    qInstallMessageHandler(previous);
    activeLines = nullptr;
}

void DebugMessageLog::record(QtMsgType, const QMessageLogContext&, const QString& message)
{
    activeLines->append(message);
}
