#pragma once

#include <QString>
#include <QStringList>

// The one port below 1024 that the service was installed for. A service under an account other
// than root gets from its manager the right to bind such ports; this keeps it to that port alone.
// From construction on the right is held but not in force, and nothing the process starts gets
// it; it is put in force only around binding the installed port, and any other low port is refused
// before it is tried. A Config.ini or a CONFIG request written by the account so never opens
// another low port.
class PrivilegedPort
{
public:
    static constexpr int firstUnprivilegedPort = 1024;
    static constexpr int defaultPort = 80;
    // How the install records another low port on the service's command line: "-port N" after
    // the program, which the manager passes back when it starts the service.
    static constexpr const char* option = "-port";

    // From the command line the process was started with; defaultPort when it names none.
    static int installedFrom(const QStringList& arguments);
    // The arguments to install the service with so that it may use port (none for a port of 1024
    // or above, or for the default one).
    static QStringList installArguments(int port);

    explicit PrivilegedPort(int installedPort);

    int installed() const { return installedPort; }
    // Empty when port may be tried; else why not, for the log.
    QString refusal(int port) const;
    // Puts the right in force for binding port when that is the installed low port; true when it
    // did, and then endBinding must follow. Main thread, as every listening socket is bound there.
    bool beginBinding(int port) const;
    void endBinding() const;

private:
    const int installedPort;
    bool held = false;
};
