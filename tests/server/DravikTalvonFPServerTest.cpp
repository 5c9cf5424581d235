/*
 * Tests DravikTalvonFPServer's start-up against a folder tree under FreshRoot: which folders it
 * makes, which modes and ACLs it leaves on them, and how it refuses folders that are links or
 * belong to another user. Further tests drive its timers through a RecordingScheduler. Others
 * drive its static console control handler, whose answer also depends on whether a server exists.
 * Each test builds the server with makeServer from the fixture's argument list, which lives as
 * long as the fixture.
 */
#include "ConsoleControl.h"
#include "DravikTalvonFPServer.h"
#include "FileMode.h"
#include "FreshRoot.h"
#include "PosixAcl.h"
#include "RecordingScheduler.h"
#include "ScopedEnvironmentVariable.h"

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <thread>
#include <vector>

namespace {

class ServerTest : public ::testing::Test
{
protected:
    FreshRoot root;
    std::vector<const char*> args {"DravikTalvonFPServer", "-e"};

    std::unique_ptr<DravikTalvonFPServer> makeServer()
    {
        // The const is cast away only to match the constructor; the server receives the fixture's
        // own array of pointers.
        return std::make_unique<DravikTalvonFPServer>(static_cast<int>(args.size()), const_cast<char**>(args.data()));
    }
};

// Gives a folder access and default ACLs that let user 65534 in and out.
bool letInAnotherUser(const QString& folder)
{
    // The ACL naming uid 65534 is written raw as both extended attributes; it returns false if
    // either write fails.
    const std::string acl = aclNaming(65534);
    const QByteArray path = QFile::encodeName(folder);
    return setxattr(path.constData(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0
        && setxattr(path.constData(), "system.posix_acl_default", acl.data(), acl.size(), 0) == 0;
}

} // namespace

TEST_F(ServerTest, ConstructorCreatesTheServiceAndDataFoldersUnderCommonAppData)
{
    auto server = makeServer();
    const QString serviceFolder = root.file(QStringLiteral("ProgramData/Talvon/DravikTALVONForcePlateService"));
    EXPECT_TRUE(QFileInfo(serviceFolder + QStringLiteral("/Data")).isDir());
    EXPECT_EQ(server->dataFolder(), serviceFolder + QStringLiteral("/Data"));
    EXPECT_EQ(server->configFilePath(), serviceFolder + QStringLiteral("/Config.ini"));
    EXPECT_EQ(DravikTalvonFPServer::serverInstance(), server.get());
    EXPECT_EQ(server->name(), QStringLiteral("DravikTalvonFPService"));
    server.reset();
    EXPECT_EQ(DravikTalvonFPServer::serverInstance(), nullptr);
    // With no server left, the handler reports Ctrl-C as not handled.
    EXPECT_EQ(DravikTalvonFPServer::consoleCtrlHandler(CTRL_C_EVENT), FALSE);
}

TEST_F(ServerTest, TheDataFolderIsClosedToOtherUsersAlsoWhenAnEarlierRunMadeItOpen)
{
    const QString dataFolder = root.file(QStringLiteral("ProgramData/Talvon/DravikTALVONForcePlateService/Data"));
    // The first run makes the folder; chmod 0777 then opens it, and the second run must bring it
    // back to 0750.
    makeServer().reset();
    EXPECT_EQ(fileMode(dataFolder), 0750);
    ASSERT_EQ(chmod(QFile::encodeName(dataFolder).constData(), 0777), 0);
    makeServer().reset();
    EXPECT_EQ(fileMode(dataFolder), 0750);
}

// An earlier account may have opened every folder to others, by mode and by ACLs: each start of
// the server closes all the folders it owns again.
TEST_F(ServerTest, EachStartClosesEveryFolderItOwnsAndRemovesTheirAcls)
{
    const QString service = QStringLiteral("ProgramData/Talvon/DravikTALVONForcePlateService");
    const struct {
        QString folder;
        int mode;
    } owned[] = {
        {QStringLiteral("ProgramData"), 0755},
        {QStringLiteral("ProgramData/Talvon"), 0755},
        {service, 0750},
        {service + QStringLiteral("/Data"), 0750},
        {QStringLiteral("c"), 0750},
        {QStringLiteral("CrashReports"), 0750},
        {QStringLiteral("Temp"), 0700},
    };
    ScopedEnvironmentVariable temporaryFolder("TMPDIR");
    temporaryFolder.unset();
    for (const auto& folder : owned)
        ASSERT_TRUE(QDir().mkpath(root.file(folder.folder)));
    bool aclsKept = true;
    for (const auto& folder : owned) {
        ASSERT_EQ(chmod(QFile::encodeName(root.file(folder.folder)).constData(), 0777), 0);
        // The call comes first so that every folder gets its ACLs tried even after one has failed;
        // aclsKept records whether all of them took.
        aclsKept = letInAnotherUser(root.file(folder.folder)) && aclsKept;
    }

    auto server = makeServer();
    server->setTimerScheduler(std::make_unique<RecordingScheduler>());
    server->start();
    for (const auto& folder : owned) {
        SCOPED_TRACE(folder.folder.toStdString());
        EXPECT_EQ(fileMode(root.file(folder.folder)), folder.mode);
        const std::string path = QFile::encodeName(root.file(folder.folder)).toStdString();
        EXPECT_FALSE(hasAcl(path, "system.posix_acl_access"));
        EXPECT_FALSE(hasAcl(path, "system.posix_acl_default"));
    }
    // The skip comes after the checks, so the modes are still checked on a file system that drops
    // ACLs.
    if (!aclsKept)
        GTEST_SKIP() << "this file system keeps no ACLs: only the modes were tried";
}

// The folders may have been handed to another account, which can swap them for links: a folder
// that is a link, or another user's, is not used, and nothing it leads to changes.
TEST_F(ServerTest, AFolderThatIsALinkOrAnotherUsersIsNotUsed)
{
    const QString serviceFolder = root.file(QStringLiteral("ProgramData/Talvon/DravikTALVONForcePlateService"));
    const QString dataFolder = serviceFolder + QStringLiteral("/Data");
    // The first run creates the tree. The data folder is then moved aside and replaced by a link
    // to a 0755 folder elsewhere.
    makeServer().reset();
    const QString elsewhere = root.file(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_EQ(chmod(QFile::encodeName(elsewhere).constData(), 0755), 0);
    ASSERT_TRUE(QDir().rename(dataFolder, serviceFolder + QStringLiteral("/old")));
    ASSERT_EQ(symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(dataFolder).constData()), 0);
    auto server = makeServer();
    // elsewhere keeps 0755, so nothing was changed through the link, and an empty dataFolder shows
    // the link was not used. The config path, which lies in the service folder itself, is still
    // given.
    EXPECT_EQ(fileMode(elsewhere), 0755);
    EXPECT_TRUE(server->dataFolder().isEmpty());
    EXPECT_EQ(server->configFilePath(), serviceFolder + QStringLiteral("/Config.ini"));
    server.reset();

    ASSERT_TRUE(QFile::remove(dataFolder));
    // Once the service folder belongs to uid 65534, both paths come back empty, and Data is not
    // made again inside it.
    ASSERT_EQ(chown(QFile::encodeName(serviceFolder).constData(), 65534, 65534), 0);
    server = makeServer();
    EXPECT_TRUE(server->dataFolder().isEmpty());
    EXPECT_TRUE(server->configFilePath().isEmpty());
    EXPECT_FALSE(QFile::exists(dataFolder));
}

TEST_F(ServerTest, WithoutCommonAppDataTheFoldersAreMadeInTheWorkingDirectory)
{
    QFile blocker(root.file(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    // TALVON_ROOT points at a plain file, so nothing can be made under it. The working directory
    // is the root only while the constructor runs, and the expected path shows the folders were
    // made there.
    qputenv("TALVON_ROOT", root.file(QStringLiteral("not-a-folder")).toLocal8Bit());
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root.path()));
    auto server = makeServer();
    QDir::setCurrent(previous);
    EXPECT_EQ(server->dataFolder(), root.file(QStringLiteral("Talvon/DravikTALVONForcePlateService/Data")));
}

TEST_F(ServerTest, StartArmsTrimAndCleanUpAndCleanUpRearmsDaily)
{
    auto server = makeServer();
    auto scheduler = std::make_unique<RecordingScheduler>();
    // The reference stays valid after the move, because only the unique_ptr's ownership moves and
    // not the scheduler object.
    std::vector<RecordingScheduler::Armed>& armed = scheduler->armed;
    server->setTimerScheduler(std::move(scheduler));
    server->start();
    ASSERT_EQ(armed.size(), 2u);
    // 3000 ms for the trim and 60000 ms for the first clean-up, both armed with the server as
    // context.
    EXPECT_EQ(armed[0].milliseconds, 3000);
    EXPECT_EQ(armed[1].milliseconds, 60000);
    EXPECT_EQ(armed[0].context, server.get());
    armed[0].action(); // the trim arms nothing
    ASSERT_EQ(armed.size(), 2u);

    // Pause and continue arm nothing; the clean-up chain goes on.
    server->pause();
    server->resume();
    ASSERT_EQ(armed.size(), 2u);
    for (int day = 0; day < 3; ++day) {
        // Each clean-up run arms the next one 86400000 ms (24 × 60 × 60 × 1000) later, so there
        // are 3 timers after day 0 and 5 after day 2.
        armed.back().action();
        ASSERT_EQ(armed.size(), 3u + static_cast<std::size_t>(day));
        EXPECT_EQ(armed.back().milliseconds, 86400000);
    }
}

TEST_F(ServerTest, ConsoleControlEventsQuitAndTellWhetherTheyWereHandled)
{
    auto server = makeServer();
    const struct {
        DWORD type;
        BOOL handled;
    } cases[] = {{CTRL_C_EVENT, TRUE}, {CTRL_BREAK_EVENT, TRUE}, {CTRL_CLOSE_EVENT, FALSE},
        {CTRL_SHUTDOWN_EVENT, FALSE}, {CTRL_LOGOFF_EVENT, FALSE}, {99, FALSE}};
    for (const auto& c : cases)
        EXPECT_EQ(DravikTalvonFPServer::consoleCtrlHandler(c.type), c.handled) << c.type;
}

TEST_F(ServerTest, InterruptBeforeTheEventLoopRunsStillEndsTheRun)
{
    auto server = makeServer();
    // The interrupt arrives before runFromCommandLine starts its loop, and the run must still
    // return 0 rather than wait.
    DravikTalvonFPServer::consoleCtrlHandler(CTRL_C_EVENT);
    EXPECT_EQ(server->runFromCommandLine(), 0);
}

TEST_F(ServerTest, LogoffDoesNotEndTheRunAndInterruptFromAnotherThreadDoes)
{
    auto server = makeServer();
    std::thread console([] {
        // The control thread calls while the loop runs; a log-off must be ignored.
        while (!QCoreApplication::instance() || !QCoreApplication::instance()->property("running").toBool())
            QThread::msleep(5);
        DravikTalvonFPServer::consoleCtrlHandler(CTRL_LOGOFF_EVENT);
        // Log-off must leave the run going, and shutdown is what ends it, even though the handler
        // reports shutdown as not handled.
        DravikTalvonFPServer::consoleCtrlHandler(CTRL_SHUTDOWN_EVENT);
    });
    server->setTimerScheduler(std::make_unique<RecordingScheduler>());
    QTimer::singleShot(0, [] { QCoreApplication::instance()->setProperty("running", true); });
    EXPECT_EQ(server->runFromCommandLine(), 0);
    console.join();
}
