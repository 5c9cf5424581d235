/*
 * Runs the built server and its tools as child processes under a temporary root folder, and checks
 * their exit codes, output, folders and handling of signals. Each ProgramRun is waited on for at
 * most 20 seconds. runToEnd collects the exit code and both outputs of a run that is expected to
 * end by itself. The cases cover options with no installed service, help that creates nothing, a
 * root that cannot hold folders, a root reached through another account's link, and a clean end on
 * four signals.
 */
#include "FreshRoot.h"
#include "PlantedTarget.h"
#include "ProgramRun.h"
#include "ServiceManagerRoot.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QDir>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString program = QStringLiteral("DravikTalvonFPServer");
constexpr int boundMs = 20000;

struct Finished {
    int exitCode;
    QByteArray out;
    QByteArray err;
};

// A wait that fails, or a run ended by a signal, only marks the test as failed. What the run
// produced is still returned, so the caller's own checks report too.
Finished runToEnd(const QStringList& arguments, const QString& root)
{
    ProgramRun run(program, arguments, root);
    EXPECT_TRUE(run.waitForEnd(boundMs));
    EXPECT_TRUE(run.exitedNormally());
    return {run.exitCode(), run.standardOutput(), run.standardError()};
}

} // namespace

TEST(Program, CommandLineOptionsWithoutAnInstalledService)
{
    ServiceManagerRoot root;
    // The help text begins with the program's path as ProgramRun resolves it, so the expected
    // output is built from that path.
    const QByteArray binary = ProgramRun::binary(program).toLocal8Bit();
    const struct {
        QStringList arguments;
        int exitCode;
        QByteArray out;
        QByteArray err;
    } cases[] = {
        {{"-v"}, 0, "The service DravikTalvonFPService is not installed and is not running.", ""},
        {{"-u"}, 0, "", "The service DravikTalvonFPService is not installed."},
        {{"-I"}, 252, "",
            "The service DravikTalvonFPService could not start (The specified service does not exist as an installed "
            "service.)"},
        {{"-h"}, 0,
            binary + " -[i|u|e|s|v|h]\n-i(nstall) [account] [password]\t: Install the service, optionally using given "
                     "account and password\n-u(ninstall)\t: Uninstall the service.\n-e(xec)\t\t: Run as a regular "
                     "application. Useful for debugging.\n-t(erminate)\t: Stop the service.\n-c(ommand) num\t: Send "
                     "command code num to the service.\n-v(ersion)\t: Print version and status information.\n-h(elp)   "
                     "\t: Show this help\nNo arguments\t: Start the service.",
            ""},
    };
    // Here -I fails because no service is installed, and it exits with 252 and the start error on
    // stderr.
    for (const auto& c : cases) {
        const Finished finished = runToEnd(c.arguments, root.path());
        EXPECT_EQ(finished.exitCode, c.exitCode) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(finished.out, c.out) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(finished.err, c.err) << c.arguments.join(' ').toStdString();
    }
}

TEST(Program, ShowingTheHelpCreatesNoFolder)
{
    FreshRoot root;
    const QString absent = root.file(QStringLiteral("absent"));
    for (const QString& option : {QStringLiteral("-h"), QStringLiteral("-help")}) {
        const Finished finished = runToEnd({option}, absent);
        EXPECT_EQ(finished.exitCode, 0);
        EXPECT_TRUE(finished.out.contains("-h(elp)   \t: Show this help")) << finished.out.constData();
        // The root named for the run does not exist, and help must end before anything creates it.
        EXPECT_FALSE(QFileInfo::exists(absent)) << option.toStdString();
    }
}

TEST(Program, WithoutCrashReportingTheProgramDoesNotStart)
{
    FreshRoot root;
    QFile blocker(root.file(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // The root is a regular file, so nothing can be made under it; the program reports that it
    // could not start and still exits with 0.
    const Finished finished = runToEnd({"-e"}, root.file(QStringLiteral("file")));
    EXPECT_EQ(finished.exitCode, 0);
    EXPECT_TRUE(finished.err.contains("**** Unable to init process ****")) << finished.err.constData();
}

// Another account's link in a shared folder, to root's own folder: root's programs refuse it as
// their root, name it, and make nothing in the folder it leads to.
TEST(Program, RunAsRootTheProgramsRefuseARootAnotherAccountCouldSwap)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root checks the root's path, and only root can make another user's link";
    const uid_t other = PlantedTarget::otherUser;
    FreshRoot fresh;
    const QString target = fresh.file(QStringLiteral("roots-own"));
    const QString link = fresh.file(QStringLiteral("link"));
    ASSERT_TRUE(QDir(fresh.path()).mkdir(QStringLiteral("roots-own")));
    ASSERT_TRUE(QFile::link(target, link));
    // lchown changes the owner of the link itself rather than its target, so the link belongs to
    // the other account while the folder it leads to stays root's.
    ASSERT_EQ(lchown(link.toLocal8Bit().constData(), other, other), 0);
    const QByteArray refusal = "TALVON_ROOT refused: " + link.toLocal8Bit() + ": owned by user "
        + QByteArray::number(other) + ", not by root";
    // The console run, the install, the plain start and both tools must each exit with 1 and name
    // the link, with the target folder left empty.
    const struct {
        QString program;
        QStringList arguments;
    } runs[] = {
        {program, {"-e"}},
        {program, {"-i", "nobody"}},
        {program, {}},
        {QStringLiteral("talvon-sc"), {"list"}},
        {QStringLiteral("talvon-scm"), {}},
    };
    for (const auto& r : runs) {
        ProgramRun run(r.program, r.arguments, link);
        ASSERT_TRUE(run.waitForEnd(boundMs)) << r.program.toStdString();
        EXPECT_EQ(run.exitCode(), 1) << r.program.toStdString();
        EXPECT_TRUE(run.standardError().contains(refusal)) << run.standardError().constData();
        EXPECT_TRUE(QDir(target).isEmpty()) << r.program.toStdString();
    }
}

TEST(Program, ConsoleRunCreatesItsFoldersAndEndsCleanlyOnInterruptAndShutdown)
{
    for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        FreshRoot root;
        ProgramRun run(program, {"-e"}, root.path());
        // The signal is sent only after waitUntilCatching succeeds, so it reaches the program's
        // handler rather than an unprepared process.
        ASSERT_TRUE(run.waitUntilCatching(signal, boundMs)) << signal;
        EXPECT_TRUE(QFileInfo(root.file(QStringLiteral("ProgramData/Talvon/DravikTALVONForcePlateService/Data"))).isDir());
        QElapsedTimer timer;
        timer.start();
        run.sendSignal(signal);
        ASSERT_TRUE(run.waitForEnd(boundMs)) << signal;
        // A normal exit with 0 means main returned, after the server's destructor had run; a close
        // or shutdown ends that way well within the grace period instead of being cut off.
        EXPECT_TRUE(run.exitedNormally()) << signal << " ended by signal " << run.terminatingSignal();
        EXPECT_EQ(run.exitCode(), 0) << signal;
        // The 4-second bound fails a shutdown that stalls before main returns.
        EXPECT_LT(timer.elapsed(), 4000) << signal;
    }
}
