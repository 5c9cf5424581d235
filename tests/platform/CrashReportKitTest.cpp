/*
 * Tests the crash-report kit: after crashKitInstall receives an install record, a fatal signal
 * writes one text report into a CrashReports folder under the test's FreshRoot, unless the
 * callback refuses it. Death tests crash a child on purpose, by a write through a null pointer, a
 * stack overflow on a thread handed to the kit, or abort. The parent then reads the folder the
 * child left behind. Other tests check the order of install and uninstall calls, the error texts,
 * and that the report folder is never reached through a link or used when another user owns it.
 */
#include "CrashReportKit.h"
#include "FileMode.h"
#include "FreshRoot.h"

#include <QDir>
#include <QFile>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

BOOL allowReport(const CrashKitCrashInfo*)
{
    return TRUE;
}

BOOL refuseReport(const CrashKitCrashInfo*)
{
    return FALSE;
}

// Every field the report echoes is filled, so the expectations can find each value in the report
// text, such as the priorities 3, 2 and 1.
CrashKitInstallInfo installInfo(CrashKitCallback callback = allowReport)
{
    CrashKitInstallInfo info {};
    info.applicationName = "ProbeApp";
    info.applicationVersion = "1.2.3.4";
    info.emailSubject = "ProbeApp 1.2.3.4 Crash Report";
    info.emailRecipient = "reports@example.org";
    info.uploadUrl = "https://example.org/filecrashreport.php";
    info.privacyPolicyUrl = "https://example.org/crashprivacypolicy.html";
    info.httpPriority = 3;
    info.smtpPriority = 2;
    info.mapiPriority = 1;
    info.flags = CrashKitAllHandlers | CrashKitHttpBinaryEncoding;
    info.callback = callback;
    return info;
}

QStringList reports(const FreshRoot& root)
{
    return QDir(root.file(QStringLiteral("CrashReports"))).entryList(QDir::Files);
}

// When the folder does not hold exactly one report, returns a "reports: " line that lists the
// files found, so a failing expectation prints what was there instead of an empty text.
QByteArray onlyReport(const FreshRoot& root)
{
    const QStringList files = reports(root);
    if (files.size() != 1)
        return QByteArray("reports: ") + files.join(QLatin1Char(',')).toUtf8();
    QFile file(root.file(QStringLiteral("CrashReports/") + files.first()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Volatile, so the compiler must load the address at run time and cannot treat the write below as
// going through a known null pointer.
volatile unsigned long nullAddress = 0;

__attribute__((noinline)) void writeThroughNull()
{
    *reinterpret_cast<volatile int*>(nullAddress) = 1;
}

// Each call holds a 4096-byte frame and still adds frame[0] after the recursive call returns, so
// no call can reuse its caller's frame and the stack runs out.
__attribute__((noinline)) int overflowStack(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == -1) // never: keeps the recursion from looking endless to the compiler
        return 0;
    return overflowStack(depth + 1) + frame[0];
}

} // namespace

class CrashReportKitDeathTest : public ::testing::Test
{
protected:
    // Forked without re-running the test, so that the child reports into this test's root.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    FreshRoot root;
};

TEST_F(CrashReportKitDeathTest, CrashOnTheMainThreadLeavesOneReport)
{
    EXPECT_EXIT(
        {
            const CrashKitInstallInfo info = installInfo();
            crashKitInstall(&info);
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const QByteArray report = onlyReport(root);
    EXPECT_TRUE(report.contains("Application: ProbeApp\n")) << report.constData();
    EXPECT_TRUE(report.contains("Version: 1.2.3.4\n"));
    EXPECT_TRUE(report.contains("Signal: 11 "));
    EXPECT_TRUE(report.contains("Upload: https://example.org/filecrashreport.php (HTTP priority 3, binary encoding)"));
    EXPECT_TRUE(report.contains("E-mail: reports@example.org (SMTP priority 2, MAPI priority 1)"));
}

TEST_F(CrashReportKitDeathTest, StackOverflowOnAHandedThreadLeavesOneReport)
{
    EXPECT_EXIT(
        {
            const CrashKitInstallInfo info = installInfo();
            crashKitInstall(&info);
            std::thread([] {
                // The thread is created after the install and is handed to the kit before it
                // overflows its stack.
                crashKitInstallOnThread(0);
                overflowStack(0);
            }).join();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const QByteArray report = onlyReport(root);
    EXPECT_TRUE(report.contains("Application: ProbeApp\n")) << report.constData();
    EXPECT_TRUE(report.contains("Version: 1.2.3.4\n"));
}

TEST_F(CrashReportKitDeathTest, AbortIsReportedAndACallbackCanSuppressTheReport)
{
    EXPECT_EXIT(
        {
            const CrashKitInstallInfo info = installInfo();
            crashKitInstall(&info);
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_TRUE(onlyReport(root).contains("Signal: 6 "));

    // The first run's report is cleared, so an empty folder at the end can only come from the
    // refused second crash.
    QDir(root.file(QStringLiteral("CrashReports"))).removeRecursively();
    EXPECT_EXIT(
        {
            const CrashKitInstallInfo info = installInfo(refuseReport);
            crashKitInstall(&info);
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_TRUE(reports(root).isEmpty());
}

TEST(CrashReportKit, InstallRulesAndErrors)
{
    FreshRoot root;
    char reason[512] = {};
    // Handing a thread to the kit fails before any install.
    EXPECT_NE(crashKitInstallOnThread(0), 0);
    CrashKitInstallInfo nameless = installInfo();
    nameless.applicationName = nullptr;
    EXPECT_NE(crashKitInstall(&nameless), 0);
    // After the rejected install, crashKitLastError returns more than zero for the reason.
    EXPECT_GT(crashKitLastError(reason, sizeof reason), 0);

    const CrashKitInstallInfo info = installInfo();
    ASSERT_EQ(crashKitInstall(&info), 0);
    // A second install in the same process is refused, and a second uninstall fails as well.
    EXPECT_NE(crashKitInstall(&info), 0);
    EXPECT_STREQ((crashKitLastError(reason, sizeof reason), reason), "Crash handling is already installed in this process.");
    EXPECT_EQ(crashKitInstallOnThread(0), 0);
    EXPECT_EQ(crashKitUninstall(), 0);
    EXPECT_NE(crashKitUninstall(), 0);

    // A root where no report folder can be made refuses the installation.
    QFile blocker(root.file(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // TALVON_ROOT now names a plain file, so no report folder can be made beneath it.
    qputenv("TALVON_ROOT", root.file(QStringLiteral("file")).toLocal8Bit());
    EXPECT_NE(crashKitInstall(&info), 0);
    // A buffer of 8 receives the first 7 characters of the reason plus the terminator, which
    // strlen confirms.
    crashKitLastError(reason, 8);
    EXPECT_EQ(std::strlen(reason), 7u);
}

// The report folder is opened at install, never through a link: a link planted in its place
// later leads nowhere, and the report, this user's and its group's to read, lands in the folder
// that was checked.
TEST_F(CrashReportKitDeathTest, AFolderSwappedForALinkAfterInstallLeadsNowhere)
{
    const QString outside = root.file(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    EXPECT_EXIT(
        {
            const CrashKitInstallInfo info = installInfo();
            crashKitInstall(&info);
            QDir(root.path()).rename(QStringLiteral("CrashReports"), QStringLiteral("Checked"));
            QFile::link(outside, root.file(QStringLiteral("CrashReports")));
            writeThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // The link planted at CrashReports led to outside, and outside stays empty.
    EXPECT_TRUE(QDir(outside).isEmpty());
    const QStringList files = QDir(root.file(QStringLiteral("Checked"))).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1) << files.join(' ').toStdString();
    EXPECT_TRUE(files.first().startsWith(QStringLiteral("crash-")) && files.first().endsWith(QStringLiteral(".txt")));
    EXPECT_EQ(fileMode(root.file(QStringLiteral("Checked/") + files.first())), 0640);
}

// A report folder that is a link or another user's (the account a service runs under owns the
// folder after the hand-over) is never written to: crashes are still caught, and the crash says
// on stderr which folder was refused; nothing outside or in that folder changes.
TEST_F(CrashReportKitDeathTest, AFolderThatIsALinkOrAnotherUsersIsRefusedWithItsName)
{
    // A user id other than the test's; the chown below needs the test to run with rights to give
    // files to other users.
    constexpr uid_t otherUser = 65534;
    const struct {
        const char* what;
        bool link;
        const char* reason;
    } cases[] = {
        {"a link", true, "is a link, not followed"},
        {"another user's folder", false, "belongs to another user, not used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshRoot caseRoot;
        const std::string folder = caseRoot.file(QStringLiteral("CrashReports")).toStdString();
        const QString outside = caseRoot.file(QStringLiteral("outside"));
        ASSERT_TRUE(QDir().mkpath(outside));
        if (c.link) {
            ASSERT_TRUE(QFile::link(outside, QString::fromStdString(folder)));
        } else {
            // The folder is made with mode 0777 and then given to the other user, so only its
            // ownership, not its permissions, can make the kit refuse it.
            ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
            ASSERT_EQ(chown(folder.c_str(), otherUser, otherUser), 0);
        }
        // If the install were refused, the child would end normally and fail the KilledBySignal
        // expectation, so the install must succeed even when the folder is unusable. The third
        // argument is matched against the child's stderr, so the message must name the folder and
        // the reason.
        EXPECT_EXIT(
            {
                const CrashKitInstallInfo info = installInfo();
                if (crashKitInstall(&info) == 0)
                    writeThroughNull();
            },
            ::testing::KilledBySignal(SIGSEGV), "Crash report not written: " + folder + ": " + c.reason + "\n");
        EXPECT_TRUE(QDir(outside).isEmpty());
        EXPECT_TRUE(QDir(QString::fromStdString(folder)).isEmpty());
        struct stat info {};
        ASSERT_EQ(lstat(folder.c_str(), &info), 0);
        // lstat reads the entry itself: the link stays the test user's, and the folder still
        // belongs to the other user.
        EXPECT_EQ(info.st_uid, c.link ? geteuid() : otherUser);
    }
}
