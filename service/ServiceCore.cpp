#include "ServiceCore.h"

#include "QtServiceStarter.h"
#include "ServiceApi.h"

#include <QCoreApplication>
#include <QTimer>
#include <memory>
#include <vector>

#include "ProcessApi.h"

ServiceCore::ServiceCore(QtServiceBase* serviceOwner, const QString& name)
    : owner(serviceOwner)
    , controller(name)
{
}

int ServiceCore::runWithArguments(bool asService, const QStringList& args)
{
    // The converted texts must outlive the application object, which keeps argv.
    std::vector<QByteArray> texts;
    for (const QString& argument : args)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(texts.size());

    if (asService)
        return -1; // the link to the control manager is not built yet

    owner->makeApplication(argc, argv.data());
    if (!QCoreApplication::instance())
        return -1;

    auto starter = std::make_unique<QtServiceStarter>(this);
    QTimer::singleShot(0, starter.get(), &QtServiceStarter::slotStart);
    const int result = owner->runApplication();
    delete QCoreApplication::instance();
    return result;
}

QString ServiceCore::programPath() const
{
    wchar_t path[4096];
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
    const bool passAccount = !accountName.isEmpty() && !accountName.endsWith(QStringLiteral("\\LocalSystem"));
    const bool passPassword = passAccount && !password.isEmpty();
    if (!passAccount)
        serviceType |= SERVICE_INTERACTIVE_PROCESS;
    if (options & QtServiceBase::OptionNotInteractive)
        serviceType &= ~SERVICE_INTERACTIVE_PROCESS;
    if (options & QtServiceBase::OptionInteractive)
        serviceType |= SERVICE_INTERACTIVE_PROCESS;

    const std::wstring name = controller.name().toStdWString();
    const std::wstring binaryPath = (QLatin1Char('"') + programPath() + QLatin1Char('"')).toStdWString();
    const std::wstring accountText = accountName.toStdWString();
    const std::wstring passwordText = password.toStdWString();
    SC_HANDLE service = api.CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, serviceType,
        startType, SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr, nullptr, nullptr,
        passAccount ? accountText.c_str() : nullptr, passPassword ? passwordText.c_str() : nullptr);
    const bool created = service != nullptr;
    if (created) {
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
    if (!resolveServiceApi())
        return false;
    // Running under the manager (dispatcher thread, control handler) is not built yet.
    return false;
}
