/*
 * Hands controls from the control manager's thread to the Qt main thread and reports the service's
 * status. serviceEntry stores the manager's arguments, releases mainEntered and blocks on appReady
 * until attachHandler has made the event receiver. It then registers controlHandler and, once
 * registered, sends it the internal start. Under controlMutex each control reports its pending
 * state, posts a numbered event and waits on controlDone until dispatchControlEvent, on the main
 * thread, records that number; then it reports the final state. A process-wide pointer lets the
 * static callbacks reach the link.
 */
#include "ScmLink.h"

#include "QtServiceControllerHandler.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <string>

namespace {

ScmLink* currentLink = nullptr;

constexpr DWORD statusWaitHintMs = 30000;
constexpr int startWaitMs = 15000;
constexpr int stopWaitMs = 30000;
// dispatchControlEvent reads the control as the event type minus this base, so type 1001 is
// SERVICE_CONTROL_STOP (1).
constexpr int controlEventBase = 1000;
// Controls 128 to 255 reach the service as commands 0 to 127.
constexpr DWORD firstUserControl = 128;
constexpr DWORD lastUserControl = 255;

// The default wait releases the mutex while blocked and returns false when the deadline passes
// without a wake.
bool waitOnCondition(QWaitCondition& condition, QMutex& mutex, QDeadlineTimer deadline)
{
    return condition.wait(&mutex, deadline);
}

} // namespace

ScmLink::ScmLink(const ServiceApi* serviceApi, QtServiceBase::ServiceOptions options)
    : api(serviceApi)
    , serviceStatus {SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_STOPPED,
          acceptedControls(options), 0, 0, 0, statusWaitHintMs}
    , controlWait(waitOnCondition)
{
    currentLink = this;
}

ScmLink::~ScmLink()
{
    if (currentLink == this)
        currentLink = nullptr;
}

ScmLink* ScmLink::current()
{
    return currentLink;
}

// With no options only stop is accepted; OptionNoStop removes it, and pause/continue and shutdown
// must each be asked for.
DWORD ScmLink::acceptedControls(QtServiceBase::ServiceOptions options)
{
    DWORD accepted = 0;
    if (options & QtServiceBase::OptionPauseResume)
        accepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
    if (!(options & QtServiceBase::OptionNoStop))
        accepted |= SERVICE_ACCEPT_STOP;
    if (options & QtServiceBase::OptionAcceptShutdown)
        accepted |= SERVICE_ACCEPT_SHUTDOWN;
    return accepted;
}

void ScmLink::serviceEntry(DWORD argc, LPWSTR* argv)
{
    ScmLink* link = current();
    QtServiceBase* service = QtServiceBase::activeService();
    if (!link || !service)
        return;
    for (DWORD i = 0; i < argc; ++i)
        link->serviceArguments.append(QString::fromWCharArray(argv[i]));
    link->mainEntered.release();
    // Blocks until attachHandler has run on the main thread, so the start control below finds a
    // receiver.
    link->appReady.acquire();
    const std::wstring name = service->name().toStdWString();
    link->statusHandle = link->api ? link->api->RegisterServiceCtrlHandlerW(name.c_str(), controlHandler) : nullptr;
    if (link->statusHandle)
        controlHandler(ControlStartService);
}

void ScmLink::controlHandler(DWORD control)
{
    if (ScmLink* link = current())
        link->handleControl(control);
}

void ScmLink::handleControl(DWORD control)
{
    const QDeadlineTimer noLimit(QDeadlineTimer::Forever);
    // Held through the wait: the condition wait releases it while blocked, so dispatchControlEvent
    // can record the handled number.
    controlMutex.lock();
    switch (control) {
    case SERVICE_CONTROL_STOP:
        reportState(SERVICE_STOP_PENDING);
        // Stopped is reported after at most 30 s, whether or not the main thread answered.
        postAndWait(SERVICE_CONTROL_STOP, QDeadlineTimer(stopWaitMs));
        reportState(SERVICE_STOPPED);
        break;
    case SERVICE_CONTROL_PAUSE:
        reportState(SERVICE_PAUSE_PENDING);
        postAndWait(SERVICE_CONTROL_PAUSE, noLimit);
        reportState(SERVICE_PAUSED);
        break;
    case SERVICE_CONTROL_CONTINUE:
        reportState(SERVICE_CONTINUE_PENDING);
        postAndWait(SERVICE_CONTROL_CONTINUE, noLimit);
        reportState(SERVICE_RUNNING);
        break;
    case SERVICE_CONTROL_SHUTDOWN:
        postAndWait(SERVICE_CONTROL_STOP, noLimit);
        break;
    case ControlStartService:
        reportState(SERVICE_START_PENDING);
        postAndWait(ControlStartService, QDeadlineTimer(startWaitMs));
        reportState(SERVICE_RUNNING);
        break;
    // Other codes, interrogate among them, post nothing and change no state.
    default:
        if (control >= firstUserControl && control <= lastUserControl)
            postAndWait(control, noLimit);
        break;
    }
    controlMutex.unlock();
    // Also how an interrogation is answered.
    if (api && serviceStatus.dwCurrentState != SERVICE_STOPPED)
        reportCurrentStatus();
}

void ScmLink::postAndWait(DWORD control, QDeadlineTimer deadline)
{
    // Before attachHandler or after detachHandler there is no receiver, and the control is dropped
    // at once.
    if (!handler)
        return;
    // A timed-out control's late answer cannot end this wait: if 4 waits while 3 is handled,
    // handledControls becomes 3 and the loop goes on.
    const std::uint64_t number = ++postedControls;
    QCoreApplication::postEvent(handler, new ControlEvent(control, number));
    while (handledControls < number) {
        if (!controlWait(controlDone, controlMutex, deadline))
            break;
    }
}

void ScmLink::dispatchControlEvent(QEvent* event)
{
    const int code = static_cast<int>(event->type()) - controlEventBase;
    QtServiceBase* service = QtServiceBase::activeService();
    if (service) {
        if (code == static_cast<int>(SERVICE_CONTROL_STOP)) {
            service->stop();
            // Quitting ends the loop that startAsService runs.
            QCoreApplication::quit();
        } else if (code == static_cast<int>(SERVICE_CONTROL_PAUSE)) {
            service->pause();
        } else if (code == static_cast<int>(SERVICE_CONTROL_CONTINUE)) {
            service->resume();
        } else if (code == static_cast<int>(ControlStartService)) {
            service->start();
        } else if (code >= static_cast<int>(firstUserControl) && code <= static_cast<int>(lastUserControl)) {
            service->handleCommand(code - static_cast<int>(firstUserControl));
        }
    }
    QMutexLocker locker(&controlMutex);
    // max keeps the handled number from going backwards, and wakeAll lets every waiter recheck its
    // own number.
    if (auto* control = dynamic_cast<ControlEvent*>(event))
        handledControls = std::max(handledControls, control->number());
    controlDone.wakeAll();
}

void ScmLink::reportState(DWORD state)
{
    // Without the API the state is not recorded either, so dwCurrentState stays stopped and no
    // status is resent after a control.
    if (!api)
        return;
    serviceStatus.dwCurrentState = state;
    api->SetServiceStatus(statusHandle, &serviceStatus);
}

void ScmLink::reportCurrentStatus()
{
    api->SetServiceStatus(statusHandle, &serviceStatus);
}

void ScmLink::applyOptions(QtServiceBase::ServiceOptions options)
{
    if (!api)
        return;
    serviceStatus.dwControlsAccepted = acceptedControls(options);
    api->SetServiceStatus(statusHandle, &serviceStatus);
}

void ScmLink::setControlWait(ControlWait wait)
{
    controlWait = std::move(wait);
}

QStringList ScmLink::arguments() const
{
    return serviceArguments;
}

void ScmLink::attachHandler()
{
    handler = new QtServiceControllerHandler(this);
    appReady.release();
}

void ScmLink::detachHandler()
{
    delete handler;
    handler = nullptr;
}

void ScmLink::setExitCode(int exitCode)
{
    serviceStatus.dwWin32ExitCode = static_cast<DWORD>(exitCode);
}
