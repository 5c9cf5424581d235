/*
 * Checks GetTempPathA and talvon::openTemporaryFolder. With TMPDIR unset, the temp folder is
 * "Temp" under the FreshRoot, kept at mode 0700 and returned with a trailing slash; with TMPDIR
 * set, that path is returned instead. Anything but this user's own folder at Temp, whether a link,
 * a file or another user's folder, is refused by name and left untouched, and GetTempPathA then
 * returns 0. ScopedEnvironmentVariable holds TMPDIR for each test.
 */
#include "FileMode.h"
#include "FreshRoot.h"
#include "ScopedEnvironmentVariable.h"
#include "TempFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

namespace {

std::string tempPath()
{
    char buffer[MAX_PATH] = {};
    const DWORD length = GetTempPathA(MAX_PATH, buffer);
    // GetTempPathA returns the length written without the terminator, or 0 on failure, which
    // becomes the empty string.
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
    // Asking again resets the folder's mode to 0700.
    EXPECT_EQ(tempPath(), expected.toStdString() + "/");
    ASSERT_EQ(stat(expected.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    tmpdir.set(root.file(QStringLiteral("elsewhere")).toLocal8Bit());
    // With TMPDIR set, its path comes back with a slash appended.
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
    // 0 means failure: the link to target is not used as the temp folder.
    EXPECT_EQ(GetTempPathA(MAX_PATH, buffer), 0u);
}

TEST(TempFolder, TooSmallABufferGetsTheLengthNeeded)
{
    FreshRoot root;
    ScopedEnvironmentVariable tmpdir("TMPDIR");
    tmpdir.set("/some/folder");
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // "/some/folder/" is 13 characters, so a 4-byte buffer gets 14, the length plus terminator,
    // and is left untouched; with room, the return is 13 and the text ends in a zero.
    EXPECT_EQ(GetTempPathA(4, buffer), 14u);
    EXPECT_EQ(buffer[0], 'x');
    char big[MAX_PATH] = {};
    EXPECT_EQ(GetTempPathA(MAX_PATH, big), 13u);
    EXPECT_STREQ(big, "/some/folder/");
}

// Whatever stands at the root's "Temp" in place of this user's folder is refused with its name and
// left as it is: its mode is never changed by path.
TEST(TempFolder, AnythingButThisUsersFolderIsRefusedAndLeftAsItIs)
{
    constexpr uid_t otherUser = 65534;
    const struct {
        const char* what;
        std::function<bool(const std::string& temp, const std::string& outside)> plant;
        const char* reason;
    } cases[] = {
        {"a link to a folder", [](const std::string& temp, const std::string& outside) { return symlink(outside.c_str(), temp.c_str()) == 0; },
            "is a link, not followed"},
        {"a file", [](const std::string& temp, const std::string&) { return QFile(QString::fromStdString(temp)).open(QIODevice::WriteOnly); },
            "is not a folder"},
        {"another user's folder", [](const std::string& temp, const std::string&) {
             // Opened to everyone with 0777, so only its owner, not its mode, marks it as not this
             // user's.
             return mkdir(temp.c_str(), 0777) == 0 && chown(temp.c_str(), otherUser, otherUser) == 0 && chmod(temp.c_str(), 0777) == 0; },
            "belongs to another user, not used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshRoot root;
        ScopedEnvironmentVariable tmpdir("TMPDIR");
        tmpdir.unset();
        const std::string temp = root.file(QStringLiteral("Temp")).toStdString();
        const std::string outside = root.file(QStringLiteral("outside")).toStdString();
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        ASSERT_TRUE(c.plant(temp, outside));
        struct stat before {};
        // lstat reads the planted entry itself, not what a link leads to, so mode and owner are
        // compared on the same entry before and after.
        ASSERT_EQ(lstat(temp.c_str(), &before), 0);

        std::string error;
        EXPECT_FALSE(talvon::openTemporaryFolder(error).isOpen());
        // The message is exactly the Temp path, a colon and the reason.
        EXPECT_EQ(error, temp + ": " + c.reason);
        EXPECT_EQ(tempPath(), "");
        struct stat after {};
        ASSERT_EQ(lstat(temp.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        // outside keeps 0755 and stays empty, so nothing went through the link to it.
        EXPECT_EQ(fileMode(QString::fromStdString(outside)), 0755);
        EXPECT_TRUE(QDir(QString::fromStdString(outside)).isEmpty());
    }
}
