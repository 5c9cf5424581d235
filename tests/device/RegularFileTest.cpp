#include "FileMode.h"
#include "FreshRoot.h"
#include "PlantedTarget.h"
#include "RegularFile.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sys/stat.h>
#include <gtest/gtest.h>

namespace {

using Kind = PlantedTarget::Kind;

// A recording folder "c/rec" under a fresh root, and a file outside it that nothing may change.
struct RecordingFolder {
    FreshRoot root;
    std::string folder = root.file(QStringLiteral("c/rec")).toStdString();
    std::string name = folder + "/trial.data0";
    PlantedTarget target {root.file(QStringLiteral("outside.txt")).toStdString()};

    RecordingFolder() { QDir().mkpath(QString::fromStdString(folder)); }
};

std::string closed(std::FILE* file)
{
    if (!file)
        return "refused";
    std::fclose(file);
    return "opened";
}

} // namespace

// Whatever is planted under a recording's name, nothing is written through it: creating refuses
// a taken name, continuing refuses all but this user's own regular file with one link, reading
// refuses links and FIFOs, and a replacement renames a new file over the name.
TEST(RegularFile, NothingPlantedUnderARecordingsNameIsWrittenThrough)
{
    const struct {
        Kind kind;
        std::string appending;
        std::string reading; // empty when it opens
    } expected[] = {
        {Kind::SymbolicLink, "it is a symbolic link", "it is a symbolic link"},
        {Kind::HardLink, "it has other links", "it has other links"},
        {Kind::Fifo, "No such device or address", "it is not a regular file"},
        {Kind::OtherUsersFile, "it belongs to another user", ""},
    };
    for (const PlantedTarget::Case& c : PlantedTarget::cases()) {
        SCOPED_TRACE(c.what);
        const auto& e = *std::find_if(std::begin(expected), std::end(expected), [&](const auto& x) { return x.kind == c.kind; });
        RecordingFolder f;
        ASSERT_TRUE(f.target.plant(c.kind, f.name));
        struct stat planted {};
        ASSERT_EQ(lstat(f.name.c_str(), &planted), 0);
        std::string problem;

        EXPECT_EQ(closed(RegularFile::CreateNew(f.name, problem)), "refused");
        EXPECT_EQ(problem, "the name exists");
        EXPECT_EQ(closed(RegularFile::OpenForAppending(f.name, problem)), "refused");
        EXPECT_EQ(problem, e.appending);
        EXPECT_EQ(closed(RegularFile::OpenForReading(f.name, problem)), e.reading.empty() ? "opened" : "refused");
        EXPECT_EQ(problem, e.reading);
        struct stat after {};
        ASSERT_EQ(lstat(f.name.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, planted.st_mode) << "what was planted keeps its mode";
        EXPECT_EQ(after.st_uid, planted.st_uid);
        EXPECT_EQ(f.target.changes(), "");

        ASSERT_TRUE(RegularFile::Replace(f.name, "new", problem)) << problem;
        ASSERT_EQ(lstat(f.name.c_str(), &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode) && after.st_nlink == 1 && after.st_uid == geteuid());
        EXPECT_EQ(fileMode(QString::fromStdString(f.name)), 0640);
        EXPECT_EQ(f.target.changes(), "");
        EXPECT_EQ(QDir(QString::fromStdString(f.folder)).entryList(QDir::Files | QDir::System).size(), 1) << "no temporary left";
    }
}

// The folders beneath the root are reached without links: a recording folder replaced by a link
// to another folder is refused, and nothing is made there.
TEST(RegularFile, AFolderBeneathTheRootThatIsALinkIsRefused)
{
    FreshRoot root;
    const QString outside = root.file(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside) && QDir().mkpath(root.file(QStringLiteral("c"))));
    ASSERT_TRUE(QFile::link(outside, root.file(QStringLiteral("c/rec"))));
    const std::string name = root.file(QStringLiteral("c/rec/trial.data0")).toStdString();
    const std::string reason = root.file(QStringLiteral("c/rec")).toStdString() + ": is a link, not followed";
    std::string problem;
    EXPECT_EQ(closed(RegularFile::CreateNew(name, problem)), "refused");
    EXPECT_EQ(problem, reason);
    EXPECT_FALSE(RegularFile::Replace(name, "new", problem));
    EXPECT_EQ(problem, reason);
    EXPECT_TRUE(QDir(outside).isEmpty());
}

// A recording is made this user's and its group's to read, whatever the process's mask.
TEST(RegularFile, ANewRecordingIsMode0640)
{
    RecordingFolder f;
    const mode_t mask = umask(0);
    std::string problem;
    std::FILE* file = RegularFile::CreateNew(f.name, problem);
    umask(mask);
    ASSERT_NE(file, nullptr) << problem;
    std::fclose(file);
    EXPECT_EQ(fileMode(QString::fromStdString(f.name)), 0640);
    RegularFile::Remove(f.name);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(f.name)));
}
