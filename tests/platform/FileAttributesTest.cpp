/*
 * Checks GetFileAttributesA on files and folders made under the root's c folder, which the cases
 * expect drive c: to resolve to, and on a plain host path. Each case resets the last error to zero
 * first, so the expected error reflects only what the call itself set.
 */
#include "FileAttributes.h"
#include "FreshRoot.h"
#include "ProcessApi.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

TEST(FileAttributes, FilesAndFoldersOnDriveCAndElsewhere)
{
    FreshRoot root;
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("c/folder")));
    QFile file(root.file(QStringLiteral("c/switch.txt")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    QFile readOnly(root.file(QStringLiteral("c/locked.txt")));
    ASSERT_TRUE(readOnly.open(QIODevice::WriteOnly));
    readOnly.close();
    // Only the owner's read bit remains, which the cases expect to see reported as
    // FILE_ATTRIBUTE_READONLY.
    ASSERT_TRUE(readOnly.setPermissions(QFileDevice::ReadOwner));

    const struct {
        std::string path;
        DWORD attributes;
        DWORD error;
    } cases[] = {
        {"c:\\switch.txt", FILE_ATTRIBUTE_NORMAL, 0},
        {"C:\\SWITCH.TXT", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {"c:\\folder", FILE_ATTRIBUTE_DIRECTORY, 0},
        {"c:\\locked.txt", FILE_ATTRIBUTE_READONLY, 0},
        {"c:\\missing.txt", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {"c:\\switch.txt\\below", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {root.file(QStringLiteral("c/switch.txt")).toStdString(), FILE_ATTRIBUTE_NORMAL, 0},
        {"", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
    };
    // The upper-case spelling is not found, so names under c: are matched by exact case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        SetLastError(0);
        EXPECT_EQ(GetFileAttributesA(c.path.c_str()), c.attributes);
        EXPECT_EQ(GetLastError(), c.error);
    }
}
