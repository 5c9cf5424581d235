/*
 * Runs, installs and starts the service for its owner. runWithArguments makes the application from
 * 8-bit copies of the arguments, queues the starter so the owner's start is the event loop's first
 * task, and deletes the application after the loop. startAsService runs the dispatcher on a
 * HandlerThread and waits for the manager's service entry. It then builds the application from the
 * manager's arguments, attaches the control receiver and runs the loop until a stop ends it.
 * install registers this program with the control manager. The ScmLink lives between initScmLink
 * and releaseScmLink.
 */
#include "ServiceCore.h"

#include "EndSessionFilter.h"
#include "HandlerThread.h"
#include "QtServiceStarter.h"
#include "ScmLink.h"
#include "ServiceApi.h"

#include <QCoreApplication>
#include <QTimer>
#include <memory>
#include <vector>

#include "ProcessApi.h"
#include "ScmPlaces.h"
#include "WideText.h"

ServiceCore::ServiceCore(QtServiceBase* serviceOwner, const QString& name)
    : owner(serviceOwner)
    , controller(name)
{
}

namespace {

// An argument vector in the local 8-bit code page; lives as long as the application that keeps it.
class LocalArguments
{
public:
    // Pointers are taken in a second pass, once texts no longer grows; a null closes the vector as
    // in argv, so two arguments give count 2 and three pointers.
    explicit LocalArguments(const QStringList& args)
    {
        for (const QString& argument : args)
            texts.push_back(argument.toLocal8Bit());
        for (QByteArray& text : texts)
            pointers.push_back(text.data());
        pointers.push_back(nullptr);
        count = static_cast<int>(texts.size());
    }

    int count;
    char** vector() { return pointers.data(); }

private:
    std::vector<QByteArray> texts;
    std::vector<char*> pointers;
};

constexpr int dispatcherAnswerWaitMs = 20000;
constexpr unsigned long dispatcherEndWaitMs = 1000;

} // namespace

int ServiceCore::runWithArguments(bool asService, const QStringList& args)
{
    LocalArguments arguments(args);
    if (asService && !initScmLink())
        return -1;
    owner->makeApplication(arguments.count, arguments.vector());
    // Without an application the link is released and -1 returned.
    if (!QCoreApplication::instance()) {
        if (asService)
            releaseScmLink();
        return -1;
    }
    if (asService)
        setWorkingPath();

    auto starter = std::make_unique<QtServiceStarter>(this);
    // The zero-delay shot fires once the loop runs; the starter stays alive on this stack until
    // after the loop.
    QTimer::singleShot(0, starter.get(), &QtServiceStarter::slotStart);
    const int result = owner->runApplication();
    delete QCoreApplication::instance();
    if (asService)
        releaseScmLink();
    return result;
}

bool ServiceCore::initScmLink()
{
    scmLink = new ScmLink(resolveServiceApi() ? &serviceApi() : nullptr, options);
    return true;
}

void ServiceCore::releaseScmLink()
{
    delete scmLink;
    scmLink = nullptr;
}

QString ServiceCore::programPath() const
{
    wchar_t path[4096];
    // On failure the length is 0 and the path empty; a longer path is cut at 4096 characters.
    const DWORD length = GetModuleFileNameW(nullptr, path, sizeof path / sizeof path[0]);
    return QString::fromWCharArray(path, static_cast<int>(length));
}

void ServiceCore::setWorkingPath()
{
}

bool ServiceCore::install(const QString& account, const QString& password)
{
    if (!resolveServiceApi())
        return false;
    const ServiceApi& api = serviceApi();
    SC_HANDLE manager = api.OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return false;

    const DWORD startType = startMode == QtServiceBase::StartAutomatic ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
    DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;

    QString accountName = account;
    if (!accountName.isEmpty() && !accountName.contains(QLatin1Char('\\')))
        accountName.prepend(QStringLiteral(".\\"));
    // No account, or one ending in \LocalSystem, passes no account name or password and makes the
    // service interactive; OptionInteractive wins over OptionNotInteractive because it is applied
    // last.
    const bool passAccount = !accountName.isEmpty() && !accountName.endsWith(QStringLiteral("\\LocalSystem"));
    const bool passPassword = passAccount && !password.isEmpty();
    if (!passAccount)
        serviceType |= SERVICE_INTERACTIVE_PROCESS;
    if (options & QtServiceBase::OptionNotInteractive)
        serviceType &= ~SERVICE_INTERACTIVE_PROCESS;
    if (options & QtServiceBase::OptionInteractive)
        serviceType |= SERVICE_INTERACTIVE_PROCESS;

    const std::wstring name = controller.name().toStdWString();
    // Quotes and backslashes inside the path are escaped, so the stored path names this program.
    std::string commandLine = talvon::scm::quoteProgramPath(programPath().toStdString());
    for (const QString& argument : installedArguments)
        commandLine += " " + talvon::scm::quoteProgramPath(argument.toStdString());
    const std::wstring binaryPath = talvon::widenUtf8(commandLine);
    const std::wstring accountText = accountName.toStdWString();
    const std::wstring passwordText = password.toStdWString();
    SC_HANDLE service = api.CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, serviceType,
        startType, SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr, nullptr, nullptr,
        passAccount ? accountText.c_str() : nullptr, passPassword ? passwordText.c_str() : nullptr);
    const bool created = service != nullptr;
    if (created) {
        // The return values of these settings are not checked, so creation alone decides the
        // result.
        if (!description.isEmpty()) {
            std::wstring text = description.toStdWString();
            SERVICE_DESCRIPTIONW info {text.data()};
            api.ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info);
        }
        if (options & QtServiceBase::OptionDelayedAutoStart) {
            SERVICE_DELAYED_AUTO_START_INFO info {TRUE};
            api.ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info);
        }
        api.CloseServiceHandle(service);
    }
    api.CloseServiceHandle(manager);
    return created;
}

bool ServiceCore::startAsService()
{
    // initScmLink always returns true; without the API the new link is released again.
    initScmLink();
    if (!resolveServiceApi()) {
        releaseScmLink();
        return false;
    }
    auto* thread = new HandlerThread(scmLink, owner);
    thread->start(QThread::currentThread()->priority());
    // Without an answer the thread may still use the link: both are left to the ending process.
    if (!scmLink->mainEnteredSemaphore().tryAcquire(1, dispatcherAnswerWaitMs))
        return false;
    // The dispatcher failed: once its thread has ended, a process not run by the manager asks the
    // manager to start the service, passing all arguments but the first.
    if (!thread->dispatcherOk()) {
        thread->wait();
        const bool outsideManager = thread->notUnderScm();
        delete thread;
        releaseScmLink();
        return outsideManager && controller.start(arguments.mid(1));
    }

    LocalArguments serviceArguments(scmLink->arguments());
    owner->makeApplication(serviceArguments.count, serviceArguments.vector());
    if (!QCoreApplication::instance())
        return false;
    EndSessionEventFilter endSession;
    QCoreApplication::instance()->installNativeEventFilter(&endSession);
    // Only now may the service entry go on and post the start control.
    scmLink->attachHandler();

    // The loop's result becomes the exit code sent with the final stopped state.
    scmLink->setExitCode(owner->runApplication());
    scmLink->reportState(SERVICE_STOPPED);
    // A thread still running after one second is not deleted; it is left to the ending process.
    if (thread->isRunning())
        thread->wait(dispatcherEndWaitMs);
    scmLink->detachHandler();
    if (thread->isFinished())
        delete thread;
    delete QCoreApplication::instance();
    releaseScmLink();
    return true;
}
