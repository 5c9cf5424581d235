#include "FileVersion.h"
#include "FreshRoot.h"
#include "ProcessApi.h"

#include <QFile>
#include <QString>
#include <gtest/gtest.h>
#include <vector>

namespace {

std::wstring selfPath()
{
    wchar_t path[4096] = {};
    GetModuleFileNameW(nullptr, path, 4096);
    return path;
}

QString versionOf(const std::wstring& path)
{
    // Starts nonzero, so the expectation below proves that the size call sets the handle to zero.
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0)
        return QStringLiteral("<none>");
    std::vector<char> block(size);
    if (!GetFileVersionInfoW(path.c_str(), handle, size, block.data()))
        return QStringLiteral("<unreadable>");
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), L"\\", &value, &length))
        return QStringLiteral("<no root block>");
    EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
    // Each 32-bit half holds two 16-bit parts, high part first: a dwFileVersionMS of 0x00010002
    // gives "1.2".
    return QStringLiteral("%1.%2.%3.%4")
        .arg(info->dwFileVersionMS >> 16)
        .arg(info->dwFileVersionMS & 0xFFFF)
        .arg(info->dwFileVersionLS >> 16)
        .arg(info->dwFileVersionLS & 0xFFFF);
}

} // namespace

TEST(FileVersion, ReadsTheVersionEmbeddedAtBuildTime)
{
    EXPECT_EQ(versionOf(selfPath()), QStringLiteral(TALVON_EXPECTED_VERSION));
}

TEST(FileVersion, FilesWithoutAVersionBlockHaveNone)
{
    FreshRoot root;
    const QString text = root.file(QStringLiteral("text.txt"));
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a program");
    file.close();

    // A copy of this program whose note is damaged, and one cut short after the ELF header.
    QFile self(QString::fromStdWString(selfPath()));
    ASSERT_TRUE(self.open(QIODevice::ReadOnly));
    QByteArray image = self.readAll();
    const QByteArray noteHeader("\x07\0\0\0\x34\0\0\0\x01\0\0\0Talvon\0\0", 20);
    const qsizetype note = image.indexOf(noteHeader);
    // The header must be found, and past the file's first byte, before the damaged copy can be
    // made.
    ASSERT_GT(note, 0);
    QByteArray damaged = image;
    damaged[note + noteHeader.size()] = '\x01'; // first byte of the signature
    // The short copy keeps only the first 64 bytes, and the empty copy has none.
    const struct {
        const char* name;
        QByteArray content;
    } files[] = {{"damaged", damaged}, {"short", image.left(64)}, {"empty", QByteArray()}};
    for (const auto& f : files) {
        QFile out(root.file(QString::fromLatin1(f.name)));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(f.content);
        out.close();
        EXPECT_EQ(versionOf(root.file(QString::fromLatin1(f.name)).toStdWString()), QStringLiteral("<none>")) << f.name;
    }
    EXPECT_EQ(versionOf(text.toStdWString()), QStringLiteral("<none>"));
    EXPECT_EQ(versionOf(root.file(QStringLiteral("missing")).toStdWString()), QStringLiteral("<none>"));
    // A missing file leaves the same last error as a file with no version block.
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    // A system program with no such note also has no version.
    EXPECT_EQ(versionOf(L"/bin/true"), QStringLiteral("<none>"));
}

TEST(FileVersion, OnlyTheRootBlockCanBeQueried)
{
    const std::wstring path = selfPath();
    DWORD handle = 0;
    std::vector<char> block(GetFileVersionInfoSizeW(path.c_str(), &handle));
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), handle, static_cast<DWORD>(block.size()), block.data()));
    void* value = nullptr;
    UINT length = 0;
    // A string-table path fails even on a file that has a version block; only the root path "\" is
    // answered.
    EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
    // A null block is refused rather than read.
    EXPECT_FALSE(VerQueryValueW(nullptr, L"\\", &value, &length));
}
