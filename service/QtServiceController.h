#pragma once

#include <QString>
#include <QStringList>

// Access to the installed service of one name through the service control manager. Every
// operation opens the manager and the service afresh and closes both before it returns.
class QtServiceController
{
public:
    explicit QtServiceController(const QString& name);
    virtual ~QtServiceController();

    QString name() const;

    bool queryInstalled() const;
    // Any state but stopped counts as running.
    bool queryRunning() const;
    bool uninstall();
    bool start(const QStringList& arguments);
    // Waits about two seconds for the service to report stopped.
    bool stop();
    bool pause();
    bool resume();
    // Sends user command code (0..127) to a running service as control code + 128.
    bool sendControl(int code);

private:
    QString serviceName;
};
