/*
 * Forks and runs a build binary with TALVON_ROOT set, its output and error written to files in a
 * temporary folder and its input taken from /dev/null. The parent then polls /proc and waitpid
 * every 10 ms until a time limit and records how the child ended. The destructor kills and reaps a
 * child that waitForEnd never reaped.
 */
#include "ProgramRun.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

ProgramRun::ProgramRun(const QString& program, const QStringList& arguments, const QString& root)
    : outPath(outputFolder.filePath(QStringLiteral("stdout")))
    , errPath(outputFolder.filePath(QStringLiteral("stderr")))
{
    // texts owns the bytes that argv points into, so it must outlive execv. argv[0] is the full
    // binary path, and the list ends with nullptr as execv requires.
    std::vector<QByteArray> texts {binary(program).toLocal8Bit()};
    for (const QString& argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    // All strings are converted before fork, so the child only makes system calls before execv.
    const QByteArray rootBytes = root.toLocal8Bit();
    const QByteArray outBytes = outPath.toLocal8Bit();
    const QByteArray errBytes = errPath.toLocal8Bit();

    child = fork();
    if (child == 0) {
        setenv("TALVON_ROOT", rootBytes.constData(), 1);
        const int out = open(outBytes.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errBytes.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        // Signals blocked or ignored by the test runner must not carry over.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM})
            signal(sig, SIG_DFL);
        // execv returns only on failure; _exit(127) then ends the child without flushing the stdio
        // buffers it copied from the parent.
        execv(argv[0], argv.data());
        _exit(127);
    }
}

ProgramRun::~ProgramRun()
{
    // A child never reaped is killed and waited for, so no zombie stays.
    if (child > 0 && !ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

QString ProgramRun::binary(const QString& name)
{
    return QStringLiteral(TALVON_BIN_DIR "/") + name;
}

bool ProgramRun::waitUntilCatching(int signal, int timeoutMs)
{
    // SigCgt is a hexadecimal mask with bit signal-1 set for each caught signal, e.g. signal 15 is
    // bit 14, 0x4000.
    const quint64 bit = quint64(1) << (signal - 1);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QFile status(QStringLiteral("/proc/%1/status").arg(child));
        // An unreadable status file ends the wait with false at once.
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : status.readAll().split('\n')) {
            // mid(7) skips the "SigCgt:" label before parsing the mask.
            if (line.startsWith("SigCgt:") && (line.mid(7).trimmed().toULongLong(nullptr, 16) & bit))
                return true;
        }
        QThread::msleep(10);
    }
    return false;
}

void ProgramRun::sendSignal(int signal)
{
    kill(child, signal);
}

bool ProgramRun::waitForEnd(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!ended && timer.elapsed() < timeoutMs) {
        int status = 0;
        // WNOHANG keeps the loop checking the time limit.
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            ended = true;
            normalExit = WIFEXITED(status);
            // A child ended by a signal gets code -1 and that signal number; a normal exit leaves
            // signalNumber at 0.
            code = normalExit ? WEXITSTATUS(status) : -1;
            signalNumber = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            break;
        }
        QThread::msleep(10);
    }
    return ended;
}

QByteArray ProgramRun::standardOutput() const
{
    QFile file(outPath);
    // Empty when the file cannot be opened.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray ProgramRun::standardError() const
{
    QFile file(errPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
