/*
 * Checks how the root folder is found and trusted. talvon::rootFolder comes from TALVON_ROOT or a
 * fixed service folder, Windows paths on drive C map beneath it, and SHGetFolderPathA places and
 * creates ProgramData there. Subfolders are made only through real folders, never through links.
 * Run as root, checkRootFolder walks every component of the root's path and refuses one that
 * another account owns or could write, and that refusal blocks every later use of the root.
 * FreshRoot gives each test a new folder that these calls resolve to.
 */
#include "FreshRoot.h"
#include "PlantedTarget.h"
#include "ShellFolders.h"
#include "TalvonRoot.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(TalvonRoot, DefaultsToServiceFolderWhenUnsetOrEmpty)
{
    FreshRoot root;
    qunsetenv("TALVON_ROOT");
    // Unset and empty both fall back to the service folder.
    EXPECT_EQ(talvon::rootFolder(), "/var/lib/talvon");
    qputenv("TALVON_ROOT", "");
    EXPECT_EQ(talvon::rootFolder(), "/var/lib/talvon");
    qputenv("TALVON_ROOT", "/some/where///");
    // Trailing slashes are dropped: "/some/where///" gives "/some/where".
    EXPECT_EQ(talvon::rootFolder(), "/some/where");
}

TEST(TalvonRoot, CommonAppDataLivesUnderTheRootAndIsCreated)
{
    FreshRoot root;
    char path[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    // ProgramData is placed under the FreshRoot folder and exists once the call returns.
    EXPECT_EQ(QString::fromLocal8Bit(path), root.file(QStringLiteral("ProgramData")));
    EXPECT_TRUE(QFileInfo(QString::fromLocal8Bit(path)).isDir());
}

TEST(TalvonRoot, UnknownFolderOrUnusableRootFails)
{
    FreshRoot root;
    // Starts non-empty, so the check below shows that a failure clears the buffer.
    char path[MAX_PATH] = "x";
    EXPECT_EQ(SHGetFolderPathA(nullptr, 0x1234, nullptr, SHGFP_TYPE_CURRENT, path), E_FAIL);
    EXPECT_STREQ(path, "");

    // A plain file given as the root leaves no place for ProgramData, so the call fails.
    QFile blocker(root.file(QStringLiteral("file")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    qputenv("TALVON_ROOT", root.file(QStringLiteral("file")).toLocal8Bit());
    EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), E_FAIL);
    EXPECT_STREQ(path, "");
}

TEST(TalvonRoot, WindowsDriveCPathsMapUnderTheRoot)
{
    FreshRoot root;
    const std::string base = root.path().toStdString();
    const struct {
        const char* windowsPath;
        std::string local;
    } cases[] = {
        {"c:\\TalvonDeviceSettings.ini", base + "/c/TalvonDeviceSettings.ini"},
        {"C:\\a\\b.txt", base + "/c/a/b.txt"},
        {"c:", base + "/c/"},
        {"relative\\name.txt", "relative/name.txt"},
        {"d:\\x", "d:/x"},
    };
    // Only drive C, in either case, maps under base/c, with backslashes turned to slashes; "c:"
    // alone gives the folder with a trailing slash. Other drives and relative paths keep their
    // text and change only the separators: "d:\\x" gives "d:/x".
    for (const auto& c : cases)
        EXPECT_EQ(talvon::localPathForWindowsPath(c.windowsPath), c.local) << c.windowsPath;
}

// A link beneath the root is not followed: nothing is made where it leads.
TEST(TalvonRoot, ALinkBeneathTheRootIsNotFollowed)
{
    FreshRoot root;
    ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("outside")));
    // c is a link to outside, so "c/rec" would be made in outside if the link were followed.
    ASSERT_TRUE(QFile::link(root.file(QStringLiteral("outside")), root.file(QStringLiteral("c"))));
    EXPECT_EQ(talvon::rootSubfolder("c/rec"), "");
    std::string error;
    EXPECT_FALSE(talvon::openRootSubfolder("c/rec", 0755, error).isOpen());
    EXPECT_EQ(error, root.file(QStringLiteral("c")).toStdString() + ": is a link, not followed");
    EXPECT_TRUE(QDir(root.file(QStringLiteral("outside"))).isEmpty());
    // The same call through a real folder creates every missing level and returns its path.
    EXPECT_EQ(talvon::rootSubfolder("d/rec"), root.file(QStringLiteral("d/rec")).toStdString());
    EXPECT_TRUE(QFileInfo(root.file(QStringLiteral("d/rec"))).isDir());
}

// Run as root, every folder and link on the way to the root must be root's and closed to others;
// the refusal names the component, and nothing is made behind it.
TEST(TalvonRoot, RunAsRootARootThatAnotherAccountCouldSwapIsRefused)
{
    // Another user's folders can only be made, and the root's path is only checked, when running
    // as root.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root checks the root's path, and only root can make other users' folders";
    const uid_t other = PlantedTarget::otherUser;
    // A folder with exactly this mode, root's or the other user's.
    const auto folder = [&](const std::string& path, mode_t mode, bool theirs = false) {
        // chmod after mkdir sets exactly this mode, since mkdir's mode is reduced by the umask.
        mkdir(path.c_str(), mode);
        chmod(path.c_str(), mode);
        if (theirs)
            chown(path.c_str(), other, other);
    };
    const struct {
        const char* what;
        // Makes the layout under base (root's, 0700) and gives the root's path under it.
        std::function<std::string(const std::string& base)> layout;
        std::string refusedComponent; // under base; empty when the root is trusted
    } cases[] = {
        {"root's folders closed to others", [&](const std::string& base) {
             folder(base + "/a", 0755);
             return base + "/a/root";
         }, ""},
        {"the root itself another user's", [&](const std::string& base) {
             folder(base + "/root", 0755, true);
             return base + "/root";
         }, "/root"},
        {"a folder above the root another user's", [&](const std::string& base) {
             folder(base + "/a", 0755, true);
             return base + "/a/root";
         }, "/a"},
        {"a folder above the root that others may write", [&](const std::string& base) {
             folder(base + "/a", 0777);
             return base + "/a/root";
         }, "/a"},
        {"a folder above the root that its group may write", [&](const std::string& base) {
             folder(base + "/a", 0775);
             return base + "/a/root";
         }, "/a"},
        {"a sticky shared folder above the root, as /tmp", [&](const std::string& base) {
             // A shared sticky folder above the root is accepted, as /tmp is, while the root
             // itself with that mode is refused.
             folder(base + "/a", 01777);
             return base + "/a/root";
         }, ""},
        {"the root itself sticky and shared", [&](const std::string& base) {
             folder(base + "/root", 01777);
             return base + "/root";
         }, "/root"},
        {"a link another user made to root's folder", [&](const std::string& base) {
             mkdir((base + "/real").c_str(), 0755);
             symlink((base + "/real").c_str(), (base + "/link").c_str());
             lchown((base + "/link").c_str(), other, other);
             return base + "/link";
         }, "/link"},
        {"root's link through another user's folder", [&](const std::string& base) {
             mkdir((base + "/theirs").c_str(), 0755);
             mkdir((base + "/theirs/real").c_str(), 0755);
             chown((base + "/theirs").c_str(), other, other);
             // The relative link resolves against base and passes through theirs, so the refusal
             // names theirs rather than the link.
             symlink("theirs/real", (base + "/link").c_str());
             return base + "/link";
         }, "/theirs"},
        {"root's link to root's folder", [](const std::string& base) {
             mkdir((base + "/a").c_str(), 0755);
             mkdir((base + "/a/real").c_str(), 0755);
             symlink("../a/real", (base + "/a/link").c_str());
             return base + "/a/link";
         }, ""},
        {"a path back out of the root's folders into another user's", [&](const std::string& base) {
             folder(base + "/a", 0755);
             folder(base + "/theirs", 0755, true);
             // The ".." is resolved during the walk, so the path reaches theirs and the refusal
             // names it.
             return base + "/a/../theirs/root";
         }, "/theirs"},
    };
    for (const auto& c : cases) {
        FreshRoot fresh;
        const std::string base = fresh.path().toStdString();
        // Each case gets its own fresh base and layout, and TALVON_ROOT names the root path its
        // layout returned.
        qputenv("TALVON_ROOT", QByteArray::fromStdString(c.layout(base)));
        std::string error;
        const bool trusted = talvon::checkRootFolder(error);
        std::string openError;
        const talvon::OwnedFolder opened = talvon::openRootSubfolder("ProgramData", 0755, openError);
        if (c.refusedComponent.empty()) {
            EXPECT_TRUE(trusted) << c.what << ": " << error;
            EXPECT_TRUE(opened.isOpen()) << c.what << ": " << openError;
            EXPECT_FALSE(talvon::rootSubfolder("c").empty()) << c.what;
            continue;
        }
        EXPECT_FALSE(trusted) << c.what;
        const std::string named = "TALVON_ROOT refused: " + base + c.refusedComponent + ": ";
        // rfind(named, 0) == 0 tests that the message starts with the refusal prefix, which names
        // the component's full path, such as base + "/a", before the reason.
        EXPECT_EQ(error.rfind(named, 0), 0u) << c.what << ": " << error;
        EXPECT_FALSE(opened.isOpen()) << c.what;
        EXPECT_EQ(openError.rfind(named, 0), 0u) << c.what << ": " << openError;
        EXPECT_EQ(talvon::rootSubfolder("c"), "") << c.what;
        char path[MAX_PATH] = {};
        EXPECT_EQ(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), E_FAIL) << c.what;
        // Nothing was made: not the root where it was missing, nor anything in it.
        QDirIterator made(fresh.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
            QDirIterator::Subdirectories);
        // Every entry under the base is checked: no ProgramData or c folder, no root inside root,
        // and when a folder above the root was refused, no root made inside it.
        while (made.hasNext()) {
            const QString name = made.next();
            EXPECT_FALSE(name.endsWith(QStringLiteral("/ProgramData")) || name.endsWith(QStringLiteral("/c"))
                || name.endsWith(QStringLiteral("/root/root")))
                << c.what << ": " << name.toStdString();
            EXPECT_FALSE(name.endsWith(QStringLiteral("/a/root")) && c.refusedComponent == "/a")
                << c.what << ": " << name.toStdString();
        }
    }
}

TEST(TalvonRoot, AnyOtherUserTrustsTheRootItWasGiven)
{
    FreshRoot fresh;
    ASSERT_TRUE(QDir(fresh.path()).mkdir(QStringLiteral("shared")));
    ASSERT_EQ(chmod(fresh.file(QStringLiteral("shared")).toLocal8Bit().constData(), 0777), 0);
    qputenv("TALVON_ROOT", fresh.file(QStringLiteral("shared/root")).toLocal8Bit());
    std::string error;
    // Only when run as root is the world-writable "shared" folder refused; any other user accepts
    // it and can then make the root's subfolders.
    EXPECT_EQ(talvon::checkRootFolder(error), geteuid() != 0) << error;
    if (geteuid() != 0) {
        EXPECT_FALSE(talvon::rootSubfolder("c").empty());
    }
}
