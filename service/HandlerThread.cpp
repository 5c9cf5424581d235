/*
 * Runs the service control dispatcher on its own thread, naming the service's single table entry.
 * When the dispatcher fails, it records whether the process was simply not started by the manager,
 * or logs the system error. Either way it then releases the link's semaphore.
 */
#include "HandlerThread.h"

#include "QtServiceBase.h"
#include "ScmLink.h"
#include "ServiceApi.h"

#include "ProcessApi.h"

HandlerThread::HandlerThread(ScmLink* scmLink, QtServiceBase* serviceObject)
    : link(scmLink)
    , service(serviceObject)
{
}

void HandlerThread::run()
{
    std::wstring name = service->name().toStdWString();
    // The dispatcher reads the table up to the all-null entry.
    const SERVICE_TABLE_ENTRYW table[] = {{name.data(), ScmLink::serviceEntry}, {nullptr, nullptr}};
    dispatcherSucceeded = serviceApi().StartServiceCtrlDispatcherW(table) != FALSE;
    if (dispatcherSucceeded)
        return;
    const DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        startedOutsideManager = true;
    } else {
        service->writeEventLog(QStringLiteral("The Service failed to start [%1]")
                                   .arg(QString::fromStdString(systemErrorText(error))),
            QtServiceBase::EventError, 0, 0, QByteArray());
    }
    // Reached only on failure; a successful dispatch returned earlier without touching the
    // semaphore.
    link->mainEnteredSemaphore().release();
}
