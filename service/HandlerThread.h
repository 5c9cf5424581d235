#pragma once

#include <QThread>

class ScmLink;
class QtServiceBase;

// The dispatcher thread: hands the service to the manager and, under it, carries the manager's
// calls of the control handler until the service has stopped.
class HandlerThread : public QThread
{
public:
    HandlerThread(ScmLink* link, QtServiceBase* service);

    bool dispatcherOk() const { return dispatcherSucceeded; }
    // The process was not started by the manager.
    bool notUnderScm() const { return startedOutsideManager; }

protected:
    void run() override;

private:
    ScmLink* link;
    QtServiceBase* service;
    bool dispatcherSucceeded = true;
    bool startedOutsideManager = false;
};
