#include "FreshRoot.h"
#include "ScopedEnvironmentVariable.h"
#include "TempFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>
#include <gtest/gtest.h>

namespace {

std::string tempPath()
{
    char buffer[MAX_PATH] = {};
    const DWORD length = GetTempPathA(MAX_PATH, buffer);
    return length == 0 ? std::string() : std::string(buffer, length);
}

} // namespace

TEST(TempFolder, IsAPrivateFolderUnderTheRootUnlessTmpdirNamesOne)
{
    FreshRoot root;
    ScopedEnvironmentVariable tmpdir("TMPDIR");
    tmpdir.unset();
    const QString expected = root.file(QStringLiteral("Temp"));
    EXPECT_EQ(tempPath(), expected.toStdString() + "/");
    struct stat info {};
    ASSERT_EQ(stat(expected.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A folder that others may enter is closed to them again.
    chmod(expected.toLocal8Bit().constData(), 0777);
    EXPECT_EQ(tempPath(), expected.toStdString() + "/");
    ASSERT_EQ(stat(expected.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    tmpdir.set(root.file(QStringLiteral("elsewhere")).toLocal8Bit());
    EXPECT_EQ(tempPath(), root.file(QStringLiteral("elsewhere/")).toStdString());
}

TEST(TempFolder, RefusesALinkPlantedInPlaceOfTheFolder)
{
    FreshRoot root;
    ScopedEnvironmentVariable tmpdir("TMPDIR");
    tmpdir.unset();
    ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("target")));
    ASSERT_TRUE(QFile::link(root.file(QStringLiteral("target")), root.file(QStringLiteral("Temp"))));
    char buffer[MAX_PATH] = {};
    EXPECT_EQ(GetTempPathA(MAX_PATH, buffer), 0u);
}

TEST(TempFolder, TooSmallABufferGetsTheLengthNeeded)
{
    FreshRoot root;
    ScopedEnvironmentVariable tmpdir("TMPDIR");
    tmpdir.set("/some/folder");
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(GetTempPathA(4, buffer), 14u);
    EXPECT_EQ(buffer[0], 'x');
    char big[MAX_PATH] = {};
    EXPECT_EQ(GetTempPathA(MAX_PATH, big), 13u);
    EXPECT_STREQ(big, "/some/folder/");
}
