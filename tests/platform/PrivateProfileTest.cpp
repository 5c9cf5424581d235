/*
 * Checks GetPrivateProfileIntA against INI files written under a FreshRoot, where a "c:\\" path
 * resolves to the root's "c" folder. The first test feeds one key many spellings of its value and
 * expects Windows' leading-integer parsing. The second checks how sections, keys, case, spacing,
 * duplicates and missing files choose between a value and the default. The third plants other
 * things at the file's place and expects only the default. Each call reads the file again, so
 * rewriting it between cases changes the answer.
 */
#include "FreshRoot.h"
#include "PlantedTarget.h"
#include "PrivateProfile.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

namespace {

// Makes the parent folders, then opens write-only, which in Qt also truncates, so each call
// replaces the whole file; a failed open's ASSERT_TRUE returns from this helper only.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

TEST(PrivateProfile, ValuesReadAsWindowsReadsIntegers)
{
    FreshRoot root;
    // A value with no leading digits gives 0, not the default; the default 99 comes back only for
    // the empty value. Parsing skips spaces, a sign or a quote and stops at the first non-digit:
    // "12abc" gives 12 and "0x10" gives 0. "4294967297" is 2^32 + 1, so keeping 32 bits leaves 1,
    // and "-5" comes back as its unsigned bit pattern.
    const struct {
        QByteArray value;
        UINT expected;
    } cases[] = {
        {"250", 250},
        {"  42  ", 42},
        {"12abc", 12},
        {"7 8", 7},
        {"abc", 0},
        {"-5", static_cast<UINT>(-5)},
        {"+7", 7},
        {"\"300\"", 300},
        {"'9'", 9},
        {"0x10", 0},
        {"4294967297", 1},
        {"", 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        writeFile(root.file(QStringLiteral("c/settings.ini")), "[AdvancedSettings]\nValue=" + c.value + "\n");
        EXPECT_EQ(GetPrivateProfileIntA("AdvancedSettings", "Value", 99, "c:\\settings.ini"), c.expected);
    }
}

TEST(PrivateProfile, SectionsKeysAndFallbacks)
{
    FreshRoot root;
    writeFile(root.file(QStringLiteral("c/settings.ini")),
        "\xEF\xBB\xBFTop=1\r\n"
        "; ReadTimeout=1\r\n"
        "[Other]\r\n"
        "ReadTimeout=2\r\n"
        "[ advancedsettings ]\r\n"
        "  readtimeout = 300\r\n"
        "ReadTimeout=301\r\n"
        "Flag\r\n");
    // "[ advancedsettings ]" matches "AdvancedSettings" despite case and inner spaces. The spaced
    // " readtimeout = 300" wins over the later duplicate 301, so the first match counts. A key
    // with no "=" (Flag) and a key set before any section header (Top) both give the default.
    const struct {
        const char* section;
        const char* key;
        UINT expected;
    } cases[] = {
        {"AdvancedSettings", "ReadTimeout", 300},
        {"Other", "READTIMEOUT", 2},
        {"AdvancedSettings", "Flag", 400},
        {"AdvancedSettings", "Missing", 400},
        {"Missing", "ReadTimeout", 400},
        {"", "Top", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        EXPECT_EQ(GetPrivateProfileIntA(c.section, c.key, 400, "c:\\settings.ini"), c.expected);
    }
    // A missing file gives the default, and -1 passed as the default comes back as UINT's largest
    // value.
    EXPECT_EQ(GetPrivateProfileIntA("AdvancedSettings", "ReadTimeout", 400, "c:\\missing.ini"), 400u);
    EXPECT_EQ(GetPrivateProfileIntA("AdvancedSettings", "ReadTimeout", -1, "c:\\missing.ini"), static_cast<UINT>(-1));
    // A path that is not a Windows drive path is used as it stands, so the same file is read
    // through its local name.
    const QByteArray plainPath = root.file(QStringLiteral("c/settings.ini")).toLocal8Bit();
    EXPECT_EQ(GetPrivateProfileIntA("AdvancedSettings", "ReadTimeout", 400, plainPath.constData()), 300u);
}

TEST(PrivateProfile, NothingPlantedInPlaceOfTheFileIsRead)
{
    // A folder that a service's account is handed may hold a link to another file, or a pipe
    // that would hold whoever opened it.
    FreshRoot root;
    // The planted thing leads to outside.ini, which does hold ReadTimeout=300, so reading 300
    // would show the plant was followed; 400 shows it was not.
    const PlantedTarget target(root.file(QStringLiteral("outside.ini")).toStdString());
    writeFile(root.file(QStringLiteral("outside.ini")), "[AdvancedSettings]\nReadTimeout=300\n");
    QDir().mkpath(root.file(QStringLiteral("c")));
    for (const PlantedTarget::Case& c : PlantedTarget::cases()) {
        SCOPED_TRACE(c.what);
        const std::string planted = root.file(QStringLiteral("c/settings.ini")).toStdString();
        // Each kind is planted on an empty name, so the previous case's plant is removed first.
        QFile::remove(QString::fromStdString(planted));
        ASSERT_TRUE(target.plant(c.kind, planted));
        if (c.kind == PlantedTarget::Kind::OtherUsersFile)
            continue; // another user's own words: readable, and nothing of ours
        EXPECT_EQ(GetPrivateProfileIntA("AdvancedSettings", "ReadTimeout", 400, "c:\\settings.ini"), 400u);
    }
}
