#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QCoreApplication;
class ServiceCore;

// Base of a program that runs as a service or in a console and controls its own installed
// service from the command line. One object per process.
class QtServiceBase
{
public:
    enum ServiceOption {
        OptionPauseResume = 0x01,
        OptionNoStop = 0x02,
        OptionInteractive = 0x04,
        OptionNotInteractive = 0x08,
        OptionDelayedAutoStart = 0x10,
        OptionAcceptShutdown = 0x20,
    };
    using ServiceOptions = int;

    // The kind of an event-log entry.
    enum EventKind {
        EventSuccess = 0,
        EventError = 1,
        EventWarning = 2,
        EventInformation = 3,
    };

    enum StartMode {
        StartAutomatic = 0,
        StartManual = 1,
    };

    QtServiceBase(int argc, char** argv, const QString& name);
    virtual ~QtServiceBase();

    QString name() const;
    void setDescription(const QString& description);
    void setOptions(ServiceOptions options);
    void setStartMode(StartMode mode);
    // Arguments the installed service's process is started with, after its program; stored at
    // install, so that only whoever may install the service chooses them.
    void setInstalledArguments(const QStringList& arguments);

    static QtServiceBase* activeService();

    // Interprets the command line; the result is the program's exit code.
    int runFromCommandLine();
    // Writes the help when the command line asks for it, before a program builds anything.
    static bool showHelpIfAsked(int argc, char** argv);

    // One entry in the system's event log under the service's name; failures are not reported.
    void writeEventLog(const QString& message, EventKind kind, int eventId, int category, const QByteArray& data);

protected:
    // Called on the application's thread from inside its event loop.
    virtual void start() = 0;
    virtual void stop();
    virtual void pause();
    virtual void resume();
    virtual void handleCommand(int code);

    virtual QCoreApplication* makeApplication(int& argc, char** argv) = 0;
    virtual int runApplication() = 0;

private:
    friend class ServiceCore;
    friend class QtServiceStarter;
    friend class ScmLink;

    ServiceCore* core;
};
