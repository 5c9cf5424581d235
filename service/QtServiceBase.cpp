/*
 * The constructor registers the process's single instance, cleans the service name, and builds the
 * core that holds arguments, settings and the controller. runFromCommandLine reads the first
 * argument as install, uninstall, status, console run, stop, pause, resume, command or help. With
 * none of these, it starts under the manager. Each operation whose failure may carry a system
 * error clears the last error first, so its message names only that operation's reason. Event-log
 * entries are written only once resolveServiceApi succeeds.
 */
#include "QtServiceBase.h"

#include "ScmLink.h"
#include "ServiceApi.h"
#include "ServiceCore.h"

#include <QCoreApplication>
#include <QtGlobal>
#include <cstdio>

#include "ProcessApi.h"

namespace {

// Set by the constructor and cleared by the destructor. A second object would replace the first.
QtServiceBase* singleInstance = nullptr;

// Names longer than this are cut in the constructor, for example 300 characters down to the first
// 255.
constexpr int maximumNameLength = 255;

// Printed after the program name and the option summary.
const char helpText[] =
    "\n-i(nstall) [account] [password]\t: Install the service, optionally using given account and password\n"
    "-u(ninstall)\t: Uninstall the service.\n"
    "-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
    "-t(erminate)\t: Stop the service.\n"
    "-c(ommand) num\t: Send command code num to the service.\n"
    "-v(ersion)\t: Print version and status information.\n"
    "-h(elp)   \t: Show this help\n"
    "No arguments\t: Start the service.";

// Command-line messages are Latin-1 and have no line end.
void writeText(FILE* stream, const QString& text)
{
    // Characters outside Latin-1 are replaced during conversion. The flush makes the message
    // appear even when the program returns right after.
    const QByteArray bytes = text.toLatin1();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

QString withName(const char* format, const QString& name)
{
    // Every "%s" becomes the name through plain text replacement, so a percent sign inside the
    // name is kept literally.
    return QString::fromLatin1(format).replace(QStringLiteral("%s"), name);
}

// A failure line carries the manager's reason for that very failure, or none: every operation that
// may fail starts with the last error cleared.
QString withReason(const QString& text)
{
    // Read straight after the failing call. ERROR_SUCCESS means the call left no code, so no
    // reason is appended.
    const DWORD error = GetLastError();
    if (error == ERROR_SUCCESS)
        return text;
    return text + QStringLiteral(" (%1)").arg(QString::fromStdString(systemErrorText(error)));
}

bool isHelpOption(const QString& option)
{
    // Only these two spellings count, both here and in runFromCommandLine.
    return option == QLatin1String("-h") || option == QLatin1String("-help");
}

void writeHelp(const QString& program)
{
    writeText(stdout, program + QStringLiteral(" -[i|u|e|s|v|h]") + QString::fromLatin1(helpText));
}

void critical(const QString& text)
{
    // The text is passed as an argument, so percent signs in it are not taken as formatting.
    qCritical("%s", text.toLocal8Bit().constData());
}

} // namespace

bool QtServiceBase::showHelpIfAsked(int argc, char** argv)
{
    // Only argv[1] is inspected; a help option later on the line is ignored.
    if (argc < 2 || !isHelpOption(QString::fromLocal8Bit(argv[1])))
        return false;
    writeHelp(QString::fromLocal8Bit(argv[0]));
    return true;
}

QtServiceBase::QtServiceBase(int argc, char** argv, const QString& name)
{
    // Registered first, so activeService finds this object even while the core is being built.
    singleInstance = this;
    QString serviceName = name;
    if (serviceName.length() > maximumNameLength) {
        writeText(stderr, QStringLiteral("QtService: 'name' is longer than 255 characters."));
        serviceName.truncate(maximumNameLength);
    }
    if (serviceName.contains(QLatin1Char('\\'))) {
        writeText(stderr, QStringLiteral("QtService: 'name' contains backslashes '\\\\'."));
        // Each backslash is replaced by a null character, not removed.
        serviceName.replace(QLatin1Char('\\'), QChar(u'\0'));
    }
    core = new ServiceCore(this, serviceName);
    // The program itself is stored at index 0, which is why runFromCommandLine reads the option at
    // index 1.
    for (int i = 0; i < argc; ++i)
        core->arguments.append(QString::fromLocal8Bit(argv[i]));
}

QtServiceBase::~QtServiceBase()
{
    delete core;
    singleInstance = nullptr;
}

QString QtServiceBase::name() const
{
    // The controller holds the cleaned name, not the one passed in.
    return core->controller.name();
}

void QtServiceBase::setDescription(const QString& description)
{
    core->description = description;
}

void QtServiceBase::setOptions(ServiceOptions options)
{
    // Unchanged options do nothing. While a manager link exists, the new options are also applied
    // to it.
    if (core->options == options)
        return;
    core->options = options;
    if (core->scmLink)
        core->scmLink->applyOptions(options);
}

void QtServiceBase::setStartMode(StartMode mode)
{
    core->startMode = mode;
}

void QtServiceBase::setInstalledArguments(const QStringList& arguments)
{
    core->installedArguments = arguments;
}

void QtServiceBase::writeEventLog(
    const QString& message, EventKind kind, int eventId, int category, const QByteArray& data)
{
    // Without the resolved API the entry is dropped silently.
    if (!resolveServiceApi())
        return;
    const ServiceApi& api = serviceApi();
    const std::wstring source = name().toStdWString();
    HANDLE eventSource = api.RegisterEventSourceW(nullptr, source.c_str());
    if (!eventSource)
        return;
    WORD type = 0;
    switch (kind) {
    // A kind outside the enum leaves the type at 0.
    case EventSuccess: type = EVENTLOG_SUCCESS; break;
    case EventError: type = EVENTLOG_ERROR_TYPE; break;
    case EventWarning: type = EVENTLOG_WARNING_TYPE; break;
    case EventInformation: type = EVENTLOG_INFORMATION_TYPE; break;
    }
    const std::wstring text = message.toStdWString();
    LPCWSTR strings[] = {text.c_str()};
    // The copy gives ReportEventW a writable buffer. An empty buffer is passed as null with size
    // 0.
    QByteArray bytes = data;
    api.ReportEventW(eventSource, type, static_cast<WORD>(category), static_cast<DWORD>(eventId), nullptr, 1,
        static_cast<DWORD>(bytes.size()), strings, bytes.isEmpty() ? nullptr : bytes.data());
    // A source is registered and released around every single entry.
    api.DeregisterEventSource(eventSource);
}

QtServiceBase* QtServiceBase::activeService()
{
    return singleInstance;
}

// The default stop, pause, resume and command handlers do nothing; subclasses override the ones
// they support.
void QtServiceBase::stop()
{
}

void QtServiceBase::pause()
{
}

void QtServiceBase::resume()
{
}

void QtServiceBase::handleCommand(int)
{
}

int QtServiceBase::runFromCommandLine()
{
    QStringList& arguments = core->arguments;
    QtServiceController& controller = core->controller;
    // With no argument the option is empty, matches nothing, and control falls through to starting
    // under the manager.
    const QString option = arguments.size() > 1 ? arguments.at(1) : QString();
    const auto is = [&option](const char* shortForm, const char* longForm) {
        return option == QLatin1String(shortForm) || option == QLatin1String(longForm);
    };

    if (is("-i", "-install")) {
        // An already installed service is reported but gives exit code 0.
        if (controller.queryInstalled()) {
            writeText(stderr, withName("The service %s is already installed", name()));
            return 0;
        }
        const QString account = arguments.value(2);
        const QString password = arguments.value(3);
        // Cleared so that withReason reports only what the install itself set.
        SetLastError(ERROR_SUCCESS);
        if (!core->install(account, password)) {
            writeText(stderr, withReason(withName("The service %s could not be installed.", name())));
            return -1;
        }
        writeText(stdout, QStringLiteral("The service %1 has been installed under: %2").arg(name(), core->programPath()));
        return 0;
    }
    if (is("-u", "-uninstall")) {
        if (!controller.queryInstalled()) {
            writeText(stderr, withName("The service %s is not installed.", name()));
            return 0;
        }
        SetLastError(ERROR_SUCCESS);
        if (!controller.uninstall()) {
            writeText(stderr, withReason(withName("The service %s could not be uninstalled.", name())));
            return -1;
        }
        writeText(stdout, withName("The service %s has been uninstalled.", name()));
        return 0;
    }
    if (is("-v", "-version")) {
        const bool installed = controller.queryInstalled();
        const bool running = controller.queryRunning();
        writeText(stdout, QStringLiteral("The service %1 is%2 installed and is%3 running.")
                              .arg(name(), installed ? QString() : QStringLiteral(" not"),
                                  running ? QString() : QStringLiteral(" not")));
        return 0;
    }
    if (is("-e", "-exec")) {
        // The option is removed, so the application sees the program followed by any remaining
        // arguments.
        arguments.removeAt(1);
        SetLastError(ERROR_SUCCESS);
        const int result = core->runWithArguments(false, arguments);
        // Only -1 is taken as failure; any other result is returned as the exit code.
        if (result == -1)
            critical(withReason(QStringLiteral("The service could not be executed.")));
        return result;
    }
    if (is("-t", "-terminate")) {
        SetLastError(ERROR_SUCCESS);
        // A failed stop is reported, yet the exit code stays 0.
        if (!controller.stop())
            critical(withReason(QStringLiteral("The service could not be stopped.")));
        return 0;
    }
    if (is("-p", "-pause")) {
        controller.pause();
        return 0;
    }
    if (is("-r", "-resume")) {
        controller.resume();
        return 0;
    }
    if (is("-c", "-command")) {
        // A missing or non-numeric code converts to 0, and code 0 is sent.
        controller.sendControl(arguments.value(2).toInt());
        return 0;
    }
    if (isHelpOption(option)) {
        writeHelp(arguments.at(0));
        return 0;
    }
    // Unrecognised options also arrive here.
    SetLastError(ERROR_SUCCESS);
    if (!core->startAsService()) {
        writeText(stderr, withReason(withName("The service %s could not start", name())));
        // Exit code -4 marks a failed start under the manager.
        return -4;
    }
    return 0;
}
