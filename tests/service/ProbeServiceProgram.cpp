// A small service for the end-to-end tests of the service manager: it notes every operation the
// framework runs (with its arguments, and whether on the main thread) in $TALVON_ROOT/probe.txt.
// Its start parameters change it: "slow-start" and "slow-stop" make start take 2 s and stop 3 s;
// "no-stop" withdraws the stop from its accepted controls once started. With
// TALVON_PROBE_AUTOMATIC set it installs itself to start with the manager.

#include "QtService.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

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

int main(int argc, char** argv)
{
    ProbeService service(argc, argv);
    return service.runFromCommandLine();
}
