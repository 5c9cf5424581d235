/*
 * Tests talvon::OwnedFolder, a folder that is opened once and then used for file operations by
 * name inside it. Each test builds a fresh root holding a folder Data and a file outside it with
 * known text and mode. It then plants a symbolic link, a hard link, a pipe or a subfolder under a
 * file name and checks that reading, writing, setting a mode and replacing never reach through
 * what was planted. Other tests check that folders are opened one component at a time without
 * following links, only when the user owns them, and how temporary files are named and removed.
 */
#include "FreshRoot.h"
#include "OwnedFolder.h"

#include <QFile>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

using talvon::OwnedFolder;

namespace {

// Another account's; the tests run as root, so files can be handed to it.
constexpr uid_t otherUser = 65534;

// Returns "<unreadable>" when the file cannot be opened, so a missing or blocked file differs from
// an empty one.
std::string contentsOf(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<unreadable>");
}

void writeFile(const std::string& path, const std::string& text)
{
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.data(), static_cast<qint64>(text.size()));
}

// lstat reports the entry itself, not a link's target; the mask keeps the permission and special
// bits, and 0 means the entry could not be read.
mode_t modeOf(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A folder "Data" in a fresh root beside a file "outside" that nothing may change.
struct PlantedFolder {
    FreshRoot root;
    // Initialized after root, which is declared first, so root.file can be used here.
    std::string data = root.file(QStringLiteral("Data")).toStdString();
    std::string outside = root.file(QStringLiteral("outside")).toStdString();
    OwnedFolder folder;

    PlantedFolder()
    {
        std::string error;
        // The error text is dropped; tests that rely on the folder being open assert isOpen
        // themselves.
        folder = OwnedFolder::open(data, true, 0750, error);
        writeFile(outside, "secret");
        // 0600 is the mode that expectOutsideUnchanged compares against.
        chmod(outside.c_str(), 0600);
    }
    std::string in(const std::string& name) const { return data + "/" + name; }
    void expectOutsideUnchanged() const
    {
        EXPECT_EQ(contentsOf(outside), "secret");
        EXPECT_EQ(modeOf(outside), 0600u);
    }
};

struct Plant {
    const char* what;
    std::function<void(PlantedFolder&)> make;
};

// Each plant puts something other than a plain single-link file under the name x; the symbolic
// link and the hard link both lead to outside.
const std::vector<Plant> plants {
    {"a link to another file", [](PlantedFolder& f) { ASSERT_EQ(symlink(f.outside.c_str(), f.in("x").c_str()), 0); }},
    {"a hard link to another file", [](PlantedFolder& f) { ASSERT_EQ(link(f.outside.c_str(), f.in("x").c_str()), 0); }},
    {"a pipe", [](PlantedFolder& f) { ASSERT_EQ(mkfifo(f.in("x").c_str(), 0600), 0); }},
    {"a folder", [](PlantedFolder& f) { ASSERT_EQ(mkdir(f.in("x").c_str(), 0700), 0); }},
};

} // namespace

TEST(OwnedFolder, NothingPlantedUnderAFileNameIsReadOrWrittenThrough)
{
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        PlantedFolder f;
        ASSERT_TRUE(f.folder.isOpen());
        plant.make(f);
        std::string error;
        EXPECT_LT(f.folder.openForReading("x", error), 0);
        EXPECT_NE(error.find(f.in("x")), std::string::npos) << error;
        // Plain writing, truncating, appending and read-write opening are each refused; only the
        // presence of an error message is checked here.
        for (int flags : {0, O_TRUNC, O_APPEND, O_RDWR}) {
            error.clear();
            EXPECT_LT(f.folder.openForWriting("x", flags, true, 0640, error), 0);
            EXPECT_FALSE(error.empty());
        }
        error.clear();
        EXPECT_FALSE(f.folder.setFileMode("x", 0666, error));
        EXPECT_NE(error.find(f.in("x")), std::string::npos) << error;
        f.expectOutsideUnchanged();
    }
}

TEST(OwnedFolder, ReplacingContentsReplacesWhatIsPlantedAndNeverWritesThroughIt)
{
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        PlantedFolder f;
        plant.make(f);
        std::string error;
        // Replacing writes the new content into a new file that is renamed over x, so a link or
        // pipe at x is itself replaced rather than written through.
        const bool replaced = f.folder.replaceContents("x", "new", 3, 0640, true, error);
        // A rename cannot replace a folder by a file; everything else is replaced.
        EXPECT_EQ(replaced, std::string(plant.what) != "a folder") << error;
        if (replaced) {
            EXPECT_EQ(contentsOf(f.in("x")), "new");
            EXPECT_EQ(modeOf(f.in("x")), 0640u);
        }
        f.expectOutsideUnchanged();
        // No temporary file may remain, whether or not the replacement succeeded.
        for (const std::string& name : f.folder.entryNames())
            EXPECT_FALSE(OwnedFolder::isTemporaryName(name)) << name;
    }
}

TEST(OwnedFolder, WritesOnlyItsUsersFilesAndSetsTheirModeOnTheOpenedFile)
{
    PlantedFolder f;
    writeFile(f.in("own"), "abc");
    chmod(f.in("own").c_str(), 0666);
    std::string error;
    const int own = f.folder.openForWriting("own", O_TRUNC, false, 0640, error);
    ASSERT_GE(own, 0) << error;
    close(own);
    // O_TRUNC emptied the file, and its mode changed from 0666 to the requested 0640.
    EXPECT_EQ(contentsOf(f.in("own")), "");
    EXPECT_EQ(modeOf(f.in("own")), 0640u);

    writeFile(f.in("theirs"), "abc");
    ASSERT_EQ(chown(f.in("theirs").c_str(), otherUser, otherUser), 0);
    EXPECT_LT(f.folder.openForWriting("theirs", O_TRUNC, false, 0640, error), 0);
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
    // The refused open did not truncate the other user's file.
    EXPECT_EQ(contentsOf(f.in("theirs")), "abc");
    // Another's file with one link is only that user's own words: it may be read.
    const int theirs = f.folder.openForReading("theirs", error);
    EXPECT_GE(theirs, 0) << error;
    close(theirs);

    // Without the create flag, a missing name is not made.
    EXPECT_LT(f.folder.openForWriting("missing", 0, false, 0640, error), 0);

    // A mode is set on the user's own file, also one its owner may not write, never on another's.
    chmod(f.in("own").c_str(), 0444);
    EXPECT_TRUE(f.folder.setFileMode("own", 0640, error)) << error;
    EXPECT_EQ(modeOf(f.in("own")), 0640u);
    EXPECT_FALSE(f.folder.setFileMode("theirs", 0600, error));
    EXPECT_NE(modeOf(f.in("theirs")), 0600u);
}

TEST(OwnedFolder, FoldersAreOpenedWithoutLinksAndOnlyWhenTheUsersOwn)
{
    FreshRoot root;
    const std::string base = root.path().toStdString();
    std::string error;
    const OwnedFolder made = OwnedFolder::openBeneath(base, "ProgramData/Talvon/Service/Data", true, 0750, error);
    ASSERT_TRUE(made.isOpen()) << error;
    EXPECT_EQ(made.path(), base + "/ProgramData/Talvon/Service/Data");
    // The umask is read by setting it to 0 and then restoring it. The folder's mode is 0750 minus
    // the umask bits: a umask of 027 or 022 leaves 0750, and 077 leaves 0700.
    EXPECT_EQ(modeOf(made.path()) & 0777, 0750u & ~[] { mode_t m = umask(0); umask(m); return m; }());
    // setMode sets the mode exactly, whatever the umask is.
    ASSERT_TRUE(made.setMode(0700, error));
    EXPECT_EQ(modeOf(made.path()), 0700u);

    // A component swapped for a link to a folder elsewhere.
    ASSERT_EQ(mkdir((base + "/elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(rename((base + "/ProgramData/Talvon").c_str(), (base + "/old").c_str()), 0);
    ASSERT_EQ(symlink((base + "/elsewhere").c_str(), (base + "/ProgramData/Talvon").c_str()), 0);
    // The link now stands where ProgramData/Talvon was and points at elsewhere. Opening must stop
    // at the link, without making Service under elsewhere and without changing elsewhere's mode.
    EXPECT_FALSE(OwnedFolder::openBeneath(base, "ProgramData/Talvon/Service/Data", true, 0750, error).isOpen());
    EXPECT_NE(error.find("ProgramData/Talvon: is a link"), std::string::npos) << error;
    EXPECT_EQ(modeOf(base + "/elsewhere"), 0755u);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(base + "/elsewhere/Service")));

    // A folder of another user's, and a way out.
    ASSERT_EQ(chown((base + "/old").c_str(), otherUser, otherUser), 0);
    EXPECT_FALSE(OwnedFolder::openBeneath(base, "old/Service", false, 0750, error).isOpen());
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
    // A path that climbs out through .. is refused, and so is a subfolder named ...
    EXPECT_FALSE(OwnedFolder::openBeneath(base, "ProgramData/../old", false, 0750, error).isOpen());
    EXPECT_FALSE(made.subfolder("..", false, 0750, error).isOpen());
}

TEST(OwnedFolder, TemporariesAreMadeBesideTheNameAndCarryTheMark)
{
    PlantedFolder f;
    std::string error;
    std::string first;
    std::string second;
    const int a = f.folder.createTemporary("Run1.data.csv", 0640, first, error);
    const int b = f.folder.createTemporary("Run1.data.csv", 0640, second, error);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    close(a);
    close(b);
    // Two temporaries for one name get different names: the name, a tilde, then six more
    // characters.
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind("Run1.data.csv~", 0), 0u);
    EXPECT_EQ(first.size(), std::string("Run1.data.csv~").size() + 6);
    EXPECT_TRUE(OwnedFolder::isTemporaryName(first));
    EXPECT_FALSE(OwnedFolder::isTemporaryName("Run1.data.csv"));
    EXPECT_EQ(modeOf(f.in(first)), 0640u);
    ASSERT_TRUE(f.folder.rename(first, "Run1.data.csv", error)) << error;
    EXPECT_TRUE(f.folder.remove("Run1.data.csv"));
    // Removing a name that is already gone still reports success, while a name that leads out of
    // the folder is refused.
    EXPECT_TRUE(f.folder.remove("Run1.data.csv"));
    EXPECT_FALSE(f.folder.remove("../outside"));
    f.expectOutsideUnchanged();
}
