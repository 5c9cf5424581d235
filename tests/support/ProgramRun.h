#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <sys/types.h>

// Runs a program of the build (from the binaries folder) as a child process, for tests of the
// real program. Every wait is bounded.
class ProgramRun
{
public:
    ProgramRun(const QString& program, const QStringList& arguments, const QString& root);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // True once the program has installed a handler for the signal.
    bool waitUntilCatching(int signalNumber, int timeoutMs);
    void sendSignal(int signalNumber);
    // Waits for the end; false on time-out. Then exitedNormally/exitCode/terminatingSignal tell how.
    bool waitForEnd(int timeoutMs);
    bool exitedNormally() const { return normalExit; }
    int exitCode() const { return code; }
    int terminatingSignal() const { return signalNumber; }

    QByteArray standardOutput() const;
    QByteArray standardError() const;

    static QString binary(const QString& name);

private:
    pid_t child = -1;
    bool ended = false;
    bool normalExit = false;
    int code = -1;
    int signalNumber = 0;
    QTemporaryDir outputFolder;
    QString outPath;
    QString errPath;
};
