// A small service for the end-to-end tests of the service manager: it notes every operation the
// framework runs (with its arguments, and whether on the main thread) in $TALVON_ROOT/probe.txt.
// Its start parameters change it: "slow-start" and "slow-stop" make start take 2 s and stop 3 s;
// "no-stop" withdraws the stop from its accepted controls once started; "fork-child" starts a
// child process that sleeps and prints "child <pid>". With TALVON_PROBE_AUTOMATIC set it installs
// itself to start with the manager. Started by the manager, it prints the descriptors it was given
// ("descriptors: 0 1 2 3") before it opens any.

#include "QtService.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>
#include <vector>

namespace {

class ProbeService : public QtService<QCoreApplication>
{
public:
    ProbeService(int argc, char** argv)
        : QtService<QCoreApplication>(argc, argv, QStringLiteral("TalvonProbeService"))
    {
        setDescription(QStringLiteral("Probe of the service framework"));
        setOptions(OptionPauseResume | OptionNotInteractive);
        if (!qEnvironmentVariableIsEmpty("TALVON_PROBE_AUTOMATIC"))
            setStartMode(StartAutomatic);
    }

protected:
    void start() override
    {
        note(QStringLiteral("start ") + QCoreApplication::arguments().join(QLatin1Char(' ')));
        if (given("slow-start"))
            QThread::sleep(2);
        if (given("no-stop"))
            setOptions(OptionPauseResume | OptionNoStop | OptionNotInteractive);
        if (given("fork-child"))
            forkChild();
    }
    void stop() override
    {
        note(QStringLiteral("stop"));
        if (given("slow-stop"))
            QThread::sleep(3);
    }
    void pause() override { note(QStringLiteral("pause")); }
    void resume() override { note(QStringLiteral("resume")); }
    void handleCommand(int code) override { note(QStringLiteral("command %1").arg(code)); }

private:
    static void forkChild()
    {
        const pid_t child = fork();
        if (child == 0) {
            execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::printf("child %d\n", static_cast<int>(child));
        std::fflush(stdout);
    }

    static bool given(const char* parameter)
    {
        return QCoreApplication::arguments().contains(QLatin1String(parameter));
    }

    static void note(const QString& line)
    {
        const bool onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        QFile file(QString::fromLocal8Bit(qgetenv("TALVON_ROOT")) + QStringLiteral("/probe.txt"));
        if (file.open(QIODevice::Append))
            file.write((line + (onMainThread ? QStringLiteral(" (main)\n") : QStringLiteral(" (other)\n"))).toUtf8());
    }
};

} // namespace

// The descriptors open now, in increasing order, as /proc lists them (less the one reading it).
void printDescriptors()
{
    DIR* listing = opendir("/proc/self/fd");
    if (!listing)
        return;
    std::vector<int> open;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(listing))
            open.push_back(std::atoi(entry->d_name));
    }
    closedir(listing);
    std::sort(open.begin(), open.end());
    std::printf("descriptors:");
    for (int fd : open)
        std::printf(" %d", fd);
    std::printf("\n");
    std::fflush(stdout);
}

int main(int argc, char** argv)
{
    if (!qEnvironmentVariableIsEmpty("TALVON_SCM_CHANNEL"))
        printDescriptors();
    ProbeService service(argc, argv);
    return service.runFromCommandLine();
}
