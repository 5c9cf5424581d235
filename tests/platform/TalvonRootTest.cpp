#include "FreshRoot.h"
#include "ShellFolders.h"
#include "TalvonRoot.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

TEST(TalvonRoot, DefaultsToServiceFolderWhenUnsetOrEmpty)
{
    FreshRoot root;
    qunsetenv("TALVON_ROOT");
    EXPECT_EQ(talvon::rootFolder(), "/var/lib/talvon");
    qputenv("TALVON_ROOT", "");
    EXPECT_EQ(talvon::rootFolder(), "/var/lib/talvon");
    qputenv("TALVON_ROOT", "/some/where///");
    EXPECT_EQ(talvon::rootFolder(), "/some/where");
}

TEST(TalvonRoot, CommonAppDataLivesUnderTheRootAndIsCreated)
{
    FreshRoot root;
    char path[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
    EXPECT_EQ(QString::fromLocal8Bit(path), root.file(QStringLiteral("ProgramData")));
    EXPECT_TRUE(QFileInfo(QString::fromLocal8Bit(path)).isDir());
}

TEST(TalvonRoot, UnknownFolderOrUnusableRootFails)
{
    FreshRoot root;
    char path[MAX_PATH] = "x";
    EXPECT_EQ(SHGetFolderPathA(nullptr, 0x1234, nullptr, SHGFP_TYPE_CURRENT, path), E_FAIL);
    EXPECT_STREQ(path, "");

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
    for (const auto& c : cases)
        EXPECT_EQ(talvon::localPathForWindowsPath(c.windowsPath), c.local) << c.windowsPath;
}

// A link beneath the root is not followed: nothing is made where it leads.
TEST(TalvonRoot, ALinkBeneathTheRootIsNotFollowed)
{
    FreshRoot root;
    ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("outside")));
    ASSERT_TRUE(QFile::link(root.file(QStringLiteral("outside")), root.file(QStringLiteral("c"))));
    EXPECT_EQ(talvon::rootSubfolder("c/rec"), "");
    std::string error;
    EXPECT_FALSE(talvon::openRootSubfolder("c/rec", 0755, error).isOpen());
    EXPECT_EQ(error, root.file(QStringLiteral("c")).toStdString() + ": is a link, not followed");
    EXPECT_TRUE(QDir(root.file(QStringLiteral("outside"))).isEmpty());
    EXPECT_EQ(talvon::rootSubfolder("d/rec"), root.file(QStringLiteral("d/rec")).toStdString());
    EXPECT_TRUE(QFileInfo(root.file(QStringLiteral("d/rec"))).isDir());
}
