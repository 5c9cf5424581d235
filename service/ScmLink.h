#pragma once
// The link to the control manager while the service runs under it: the status reported to the
// manager, the arguments it passed, and the hand-over of each control from the manager's thread
// to the main thread, where the service's operations run.

#include "QtServiceBase.h"
#include "ServiceApi.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QSemaphore>
#include <QStringList>
#include <QWaitCondition>
#include <cstdint>
#include <functional>

class QEvent;
class QtServiceControllerHandler;

// Used inside the framework for the start; the manager never sends it.
constexpr DWORD ControlStartService = 256;

class ScmLink
{
public:
    // Waits for the main thread to have handled a control; false when the deadline passed first.
    // Replaceable, so that tests decide when time runs out.
    using ControlWait = std::function<bool(QWaitCondition&, QMutex&, QDeadlineTimer)>;

    // api is null when the manager's interface is not available: nothing is reported then.
    ScmLink(const ServiceApi* api, QtServiceBase::ServiceOptions options);
    ~ScmLink();
    ScmLink(const ScmLink&) = delete;
    ScmLink& operator=(const ScmLink&) = delete;

    // The one link of the process, or null.
    static ScmLink* current();
    static DWORD acceptedControls(QtServiceBase::ServiceOptions options);

    // Registered with the manager; both do nothing without a current link.
    static void serviceEntry(DWORD argc, LPWSTR* argv);
    static void controlHandler(DWORD control);

    void applyOptions(QtServiceBase::ServiceOptions options);
    void reportState(DWORD state);
    // On the main thread: runs the service's operation for the event, then wakes the waiting handler.
    void dispatchControlEvent(QEvent* event);

    void setControlWait(ControlWait wait);
    QSemaphore& mainEnteredSemaphore() { return mainEntered; }
    QStringList arguments() const;
    // Creates the receiver of the control events on the calling (main) thread and lets the
    // service entry go on.
    void attachHandler();
    void detachHandler();
    void setExitCode(int exitCode);

private:
    void handleControl(DWORD control);
    // Posts the control's event and waits for the main thread to have handled that very event.
    void postAndWait(DWORD control, QDeadlineTimer deadline);
    void reportCurrentStatus();

    const ServiceApi* api;
    SERVICE_STATUS serviceStatus;
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    QStringList serviceArguments;
    QWaitCondition controlDone;
    QMutex controlMutex;
    QSemaphore mainEntered;
    QSemaphore appReady;
    QtServiceControllerHandler* handler = nullptr;
    ControlWait controlWait;
    // Each posted control has its number; the main thread marks the last one it handled, so a
    // control that timed out is never taken for the answer to a later one.
    std::uint64_t postedControls = 0;
    std::uint64_t handledControls = 0;
};
