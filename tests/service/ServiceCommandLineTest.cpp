/*
 * Runs QtService's command-line handling of a probe service against a fresh service manager per
 * test, capturing standard output and error around runFromCommandLine. The probe counts its starts
 * and keeps the arguments its application saw; because start queues an exit with 7, a run that
 * reaches the event loop returns 7. Tests cover each option on a service that is not installed,
 * help, exec, name rules, the active-service pointer, Latin-1 messages, an install and uninstall
 * sequence, and event-log entries read back with the talvon-sc tool.
 */
#include "OutputCapture.h"
#include "ProgramRun.h"
#include "QtService.h"
#include "ServiceManagerRoot.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>
#include <vector>

namespace {

// A service that records what the framework does with it; its start ends the event loop with 7.
class ProbeService : public QtService<QCoreApplication>
{
public:
    ProbeService(const std::vector<const char*>& args, const QString& name = QStringLiteral("ProbeService"))
        : QtService<QCoreApplication>(static_cast<int>(args.size()), const_cast<char**>(args.data()), name)
    {
    }

    int starts = 0;
    QStringList applicationArguments;
    // When set, makeApplication returns null so the framework has no application to run.
    bool makeNoApplication = false;

protected:
    void start() override
    {
        ++starts;
        applicationArguments = QCoreApplication::arguments();
        // Queued with zero delay, so the exit takes effect only once the event loop runs, making 7
        // the run's result.
        QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
    }

    QCoreApplication* makeApplication(int& argc, char** argv) override
    {
        return makeNoApplication ? nullptr : QtService<QCoreApplication>::makeApplication(argc, argv);
    }
};

struct Outcome {
    int result;
    QByteArray out;
    QByteArray err;
};

// Capture spans only runFromCommandLine, so messages printed while the service was constructed are
// not in the outcome.
Outcome run(ProbeService& service)
{
    OutputCapture capture;
    const int result = service.runFromCommandLine();
    capture.finish();
    return {result, capture.standardOutput(), capture.standardError()};
}

// Every test has its own root and service manager, shut down at its end.
class ServiceCommandLine : public ::testing::Test
{
protected:
    ServiceManagerRoot root;
};

} // namespace

TEST_F(ServiceCommandLine, OptionsAnswerAsForAServiceThatIsNotInstalled)
{
    // Queries and controls on an absent service return 0: -v answers on standard output, -u on
    // standard error, pause, resume and command print nothing. No option, -s and the upper-case -I
    // and -INSTALL all try to start and fail with -4 and the manager's reason.
    const struct {
        std::vector<const char*> args;
        int result;
        const char* out;
        const char* err;
    } cases[] = {
        {{"prog", "-v"}, 0, "The service ProbeService is not installed and is not running.", ""},
        {{"prog", "-version"}, 0, "The service ProbeService is not installed and is not running.", ""},
        {{"prog", "-u"}, 0, "", "The service ProbeService is not installed."},
        {{"prog", "-uninstall"}, 0, "", "The service ProbeService is not installed."},
        {{"prog", "-p"}, 0, "", ""},
        {{"prog", "-resume"}, 0, "", ""},
        {{"prog", "-c", "200"}, 0, "", ""},
        {{"prog", "-command", "text"}, 0, "", ""},
        // A failure line says why: the service does not exist.
        {{"prog"}, -4, "", "The service ProbeService could not start "
            "(The specified service does not exist as an installed service.)"},
        {{"prog", "-I"}, -4, "", "The service ProbeService could not start "
            "(The specified service does not exist as an installed service.)"},
        {{"prog", "-INSTALL"}, -4, "", "The service ProbeService could not start "
            "(The specified service does not exist as an installed service.)"},
        {{"prog", "-s"}, -4, "", "The service ProbeService could not start "
            "(The specified service does not exist as an installed service.)"},
    };
    for (const auto& c : cases) {
        ProbeService service(c.args);
        const Outcome outcome = run(service);
        // The first option names the case in failure messages, or (none) when only the program
        // name is given.
        const QByteArray label = QByteArray(c.args.size() > 1 ? c.args[1] : "(none)");
        EXPECT_EQ(outcome.result, c.result) << label.constData();
        EXPECT_EQ(outcome.out, QByteArray(c.out)) << label.constData();
        EXPECT_EQ(outcome.err, QByteArray(c.err)) << label.constData();
        // No case may reach start, whose queued exit would change the result.
        EXPECT_EQ(service.starts, 0) << label.constData();
    }
}

TEST_F(ServiceCommandLine, TerminateReportsTheFailureOnTheDebugOutput)
{
    ProbeService service({"prog", "-t"});
    const Outcome outcome = run(service);
    // The failed stop still returns 0, with its reason on standard error.
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.out, QByteArray());
    EXPECT_EQ(outcome.err, QByteArray("The service could not be stopped. (The specified service does not exist as an installed service.)\n"));
}

TEST_F(ServiceCommandLine, HelpPrintsArgumentZeroAndTheHelpTextAsStored)
{
    // Argument zero holds %s and %1: help must print them literally rather than treat them as
    // format fields.
    ProbeService service({"/path/with %s and %1/prog", "-help"});
    const Outcome outcome = run(service);
    EXPECT_EQ(outcome.result, 0);
    // The text ends without a line break.
    EXPECT_EQ(outcome.out,
        QByteArray("/path/with %s and %1/prog -[i|u|e|s|v|h]"
                   "\n-i(nstall) [account] [password]\t: Install the service, optionally using given account and password"
                   "\n-u(ninstall)\t: Uninstall the service."
                   "\n-e(xec)\t\t: Run as a regular application. Useful for debugging."
                   "\n-t(erminate)\t: Stop the service."
                   "\n-c(ommand) num\t: Send command code num to the service."
                   "\n-v(ersion)\t: Print version and status information."
                   "\n-h(elp)   \t: Show this help"
                   "\nNo arguments\t: Start the service."));
    EXPECT_EQ(outcome.err, QByteArray());
}

TEST_F(ServiceCommandLine, ExecRunsTheApplicationWithoutTheOptionAndStartsOnce)
{
    ProbeService service({"prog", "-e", "first", "second"});
    const Outcome outcome = run(service);
    // 7 is the exit that start queued, so the event loop ran and start ran exactly once.
    EXPECT_EQ(outcome.result, 7);
    EXPECT_EQ(service.starts, 1);
    // -e is dropped from the arguments the application sees; the rest keep their order.
    EXPECT_EQ(service.applicationArguments, QStringList({"prog", "first", "second"}));
    // The application made for the run is gone once runFromCommandLine returns.
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST_F(ServiceCommandLine, ExecWithoutAnApplicationFails)
{
    ProbeService service({"prog", "-exec"});
    service.makeNoApplication = true;
    const Outcome outcome = run(service);
    // -1 with no start: without an application nothing is executed.
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(service.starts, 0);
    // No call of the manager failed: the line has no reason, and none that is stale.
    EXPECT_EQ(outcome.err, QByteArray("The service could not be executed.\n"));
}

TEST_F(ServiceCommandLine, NameRules)
{
    const std::vector<const char*> args {"prog", "-v"};
    {
        OutputCapture capture;
        // 300 characters: a warning, and the name is cut to its first 255.
        ProbeService service(args, QString(300, QLatin1Char('n')));
        capture.finish();
        EXPECT_EQ(capture.standardError(), QByteArray("QtService: 'name' is longer than 255 characters."));
        EXPECT_EQ(service.name(), QString(255, QLatin1Char('n')));
    }
    {
        OutputCapture capture;
        // Each backslash is reported and replaced by a NUL character, so a\b\c stays five
        // characters long.
        ProbeService service(args, QStringLiteral("a\\b\\c"));
        capture.finish();
        EXPECT_EQ(capture.standardError(), QByteArray("QtService: 'name' contains backslashes '\\\\'."));
        EXPECT_EQ(service.name(), QString::fromUtf16(u"a\0b\0c", 5));
    }
}

TEST_F(ServiceCommandLine, ActiveServiceIsTheLivingServiceObject)
{
    // No service exists yet; inside the block the probe is the active one, and after it none is.
    EXPECT_EQ(QtServiceBase::activeService(), nullptr);
    {
        ProbeService service({"prog"});
        EXPECT_EQ(QtServiceBase::activeService(), &service);
    }
    EXPECT_EQ(QtServiceBase::activeService(), nullptr);
}

TEST_F(ServiceCommandLine, MessagesAreLatin1)
{
    ProbeService service({"prog", "-u"}, QStringLiteral("Dienst\u00E9\u20AC"));
    const Outcome outcome = run(service);
    // é becomes its Latin-1 byte 0xE9 and the euro sign, outside Latin-1, becomes '?'.
    EXPECT_EQ(outcome.err, QByteArray("The service Dienst\xE9? is not installed."));
}

TEST_F(ServiceCommandLine, InstallsOnceAndUninstalls)
{
    // The install message names the binary of the running test program.
    const QString programPath = ProgramRun::binary(QStringLiteral("service_tests"));
    const struct {
        std::vector<const char*> args;
        int result;
        QByteArray out;
        QByteArray err;
    } steps[] = {
        {{"prog", "-i"}, 0, "The service ProbeService has been installed under: " + programPath.toLatin1(), ""},
        {{"prog", "-install"}, 0, "", "The service ProbeService is already installed"},
        {{"prog", "-v"}, 0, "The service ProbeService is installed and is not running.", ""},
        {{"prog", "-t"}, 0, "",
            "stopping (The service has not been started.)\n"
            "The service could not be stopped. (The service has not been started.)\n"},
        {{"prog", "-u"}, 0, "The service ProbeService has been uninstalled.", ""},
        {{"prog", "-v"}, 0, "The service ProbeService is not installed and is not running.", ""},
    };
    for (const auto& step : steps) {
        ProbeService service(step.args);
        const Outcome outcome = run(service);
        EXPECT_EQ(outcome.result, step.result) << step.args[1];
        EXPECT_EQ(outcome.out, step.out) << step.args[1];
        EXPECT_EQ(outcome.err, step.err) << step.args[1];
    }
}

TEST_F(ServiceCommandLine, EventLogEntriesCarryTheKindsEventTypeAndShowWithTheTool)
{
    ProbeService service({"prog"});
    // Kinds map to event types 0, 1, 2 and 4; an unknown kind, 9, falls back to 0.
    const struct {
        QtServiceBase::EventKind kind;
        const char* type;
    } kinds[] = {
        {QtServiceBase::EventSuccess, "0"},
        {QtServiceBase::EventError, "1"},
        {QtServiceBase::EventWarning, "2"},
        {QtServiceBase::EventInformation, "4"},
        {static_cast<QtServiceBase::EventKind>(9), "0"},
    };
    for (const auto& k : kinds)
        service.writeEventLog(QStringLiteral("line one\nline\ttwo"), k.kind, 70000, 3, QByteArray("\x01\xfe", 2));
    service.writeEventLog(QStringLiteral("no data"), QtServiceBase::EventError, 1, 0, QByteArray());

    ProgramRun tool(QStringLiteral("talvon-sc"), {QStringLiteral("log")}, root.path());
    ASSERT_TRUE(tool.waitForEnd(20000));
    const QList<QByteArray> lines = tool.standardOutput().split('\n');
    ASSERT_EQ(lines.size(), 7); // six entries and the empty rest after the last line end
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const QList<QByteArray> fields = lines[static_cast<int>(i)].split('\t');
        ASSERT_EQ(fields.size(), 7);
        // The first field is not compared; the rest are the service name, type, event id,
        // category, message and data.
        EXPECT_EQ(fields.mid(1), QList<QByteArray>({"ProbeService", kinds[i].type, "70000", "3",
                                     "line one\\nline\\ttwo", "01fe"}));
    }
    // Empty data leaves the last field empty, so the line ends in a tab.
    EXPECT_TRUE(lines[5].endsWith("\tProbeService\t1\t1\t0\tno data\t"));
}
