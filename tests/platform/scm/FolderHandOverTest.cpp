/*
 * Exercises FolderHandOver, which gives a folder and the entries under it to a new uid and gid
 * when their owner is in a given set of uids. It lists the entries it passes over as "path:
 * reason" lines. Each table case plants entries under a fresh ProgramData folder and beside it,
 * runs handOver, then compares owners read with lstat and the names reported as skipped. Further
 * tests cover a missing or linked top folder, the modes and ACLs left by an earlier owner, and the
 * cap on listed skips next to the full count. Changing owners needs root, so each test is skipped
 * otherwise.
 */
#include "FolderHandOver.h"

#include "FreshRoot.h"
#include "PosixAcl.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using talvon::scm::FolderHandOver;

namespace {

// The account the folders go to, an account they were handed to before, and a bystander whose
// files are never taken.
constexpr uid_t account = 64001;
constexpr gid_t accountGroup = 64001;
// earlierAccount is in the hand-over's set of uids in the tests below; bystander never is.
constexpr uid_t earlierAccount = 64002;
constexpr uid_t bystander = 64003;

// Equality and printing let EXPECT_EQ compare owners and show them as uid:gid when a check fails.
struct Owner {
    uid_t uid;
    gid_t gid;
    bool operator==(const Owner& other) const { return uid == other.uid && gid == other.gid; }
};

std::ostream& operator<<(std::ostream& out, const Owner& owner)
{
    return out << owner.uid << ":" << owner.gid;
}

Owner ownerOf(const std::string& path)
{
    // lstat reads a link's own owner, not its target's, so a passed-over link can be shown to be
    // untouched.
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return {info.st_uid, info.st_gid};
}

void writeFile(const std::string& path, uid_t uid = 0)
{
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path;
    file.write("content");
    file.close();
    // lchown sets both uid and gid to uid, so a bystander's file is bystander:bystander; the
    // default 0 leaves the file root's.
    ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

struct Case {
    const char* name;
    // Plants entries under the folder (first argument) and outside it (second).
    std::function<void(const std::string&, const std::string&)> plant;
    // Paths (under the folder with "in/", outside with "out/") and their owners after the hand-over.
    std::vector<std::pair<std::string, Owner>> expected;
    // Paths under the folder the hand-over reports as skipped.
    std::vector<std::string> skipped;
};

// root is what untouched entries keep; handed is what taken entries get.
const Owner root {0, 0};
const Owner handed {account, accountGroup};

std::vector<Case> cases()
{
    return {
        {"a file of root's becomes the account's", [](const std::string& in, const std::string&) {
             writeFile(in + "/Config.ini");
         }, {{"in/Config.ini", handed}}, {}},
        {"nested folders are walked to the bottom", [](const std::string& in, const std::string&) {
             ASSERT_EQ(mkdir((in + "/a").c_str(), 0750), 0);
             ASSERT_EQ(mkdir((in + "/a/b").c_str(), 0750), 0);
             writeFile(in + "/a/b/test.info");
         }, {{"in/a", handed}, {"in/a/b", handed}, {"in/a/b/test.info", handed}}, {}},
        {"what the earlier account made becomes the new one's", [](const std::string& in, const std::string&) {
             writeFile(in + "/earlier.data", earlierAccount);
         }, {{"in/earlier.data", handed}}, {}},
        {"a bystander's file stays the bystander's", [](const std::string& in, const std::string&) {
             writeFile(in + "/other.data", bystander);
         }, {{"in/other.data", Owner {bystander, bystander}}}, {}},
        {"a symbolic link to a file outside is passed over", [](const std::string& in, const std::string& out) {
             // Both the target and the link itself must stay root's, and the link must be
             // reported.
             writeFile(out + "/secret");
             ASSERT_EQ(symlink((out + "/secret").c_str(), (in + "/evil.data").c_str()), 0);
         }, {{"out/secret", root}, {"in/evil.data", root}}, {"evil.data"}},
        {"a hard link to a file outside is passed over", [](const std::string& in, const std::string& out) {
             writeFile(out + "/secret");
             // The file now has a second link, so it is passed over even though one of its names
             // is under the folder; its single inode is checked through out/secret.
             ASSERT_EQ(link((out + "/secret").c_str(), (in + "/evil.data").c_str()), 0);
         }, {{"out/secret", root}}, {"evil.data"}},
        {"a pipe is passed over", [](const std::string& in, const std::string&) {
             // A FIFO is neither a folder nor a regular file, so it stays root's.
             ASSERT_EQ(mkfifo((in + "/pipe").c_str(), 0600), 0);
         }, {{"in/pipe", root}}, {"pipe"}},
        {"a folder swapped for a link to a folder outside is not entered", [](const std::string& in,
                                                                               const std::string& out) {
             ASSERT_EQ(mkdir((out + "/etc").c_str(), 0755), 0);
             writeFile(out + "/etc/passwd");
             // The link stands where a folder would be; nothing under its target may change hands.
             ASSERT_EQ(symlink((out + "/etc").c_str(), (in + "/Data").c_str()), 0);
         }, {{"out/etc", root}, {"out/etc/passwd", root}}, {"Data"}},
    };
}

} // namespace

TEST(FolderHandOver, OnlyFoldersAndSingleLinkFilesOfTheGivenUsersAreHandedOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "handing files to another user needs root";
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        FreshRoot base;
        // A fresh base for each case keeps each case's planted entries apart.
        const std::string in = base.file("ProgramData").toStdString();
        const std::string out = base.file("elsewhere").toStdString();
        ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        c.plant(in, out);

        // Entries owned by root or earlierAccount are to go to account:accountGroup; bystander is
        // not in the set.
        FolderHandOver handOver({0, earlierAccount}, account, accountGroup);
        handOver.handOver(in);

        // The top folder itself changes hands in every case.
        EXPECT_EQ(ownerOf(in), handed);
        for (const auto& [place, owner] : c.expected) {
            // "in/x" maps to in + "/x" and "out/x" maps to out + "/x", by cutting at the first
            // slash.
            const std::string path = (place.rfind("in/", 0) == 0 ? in : out) + place.substr(place.find('/'));
            EXPECT_EQ(ownerOf(path), owner) << place;
        }
        std::vector<std::string> skippedNames;
        for (const std::string& line : handOver.skipped())
            skippedNames.push_back(line.substr(in.size() + 1, line.find(": ") - in.size() - 1));
        EXPECT_EQ(skippedNames, c.skipped);
    }
}

TEST(FolderHandOver, AMissingFolderIsMadeForTheAccount)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "handing files to another user needs root";
    FreshRoot base;
    const std::string folder = base.file("Temp").toStdString();
    // The folder does not exist beforehand; handOver creates it owned by the account and reports
    // nothing.
    FolderHandOver handOver({0}, account, accountGroup);
    handOver.handOver(folder);
    EXPECT_EQ(ownerOf(folder), handed);
    EXPECT_TRUE(handOver.skipped().empty());
}

TEST(FolderHandOver, AFolderThatIsALinkIsNotHandedOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "handing files to another user needs root";
    FreshRoot base;
    const std::string target = base.file("target").toStdString();
    const std::string folder = base.file("Temp").toStdString();
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    // Temp is a link to target, so handing it over would change target. Instead, target stays
    // root's and one skip line names Temp itself.
    ASSERT_EQ(symlink(target.c_str(), folder.c_str()), 0);
    FolderHandOver handOver({0}, account, accountGroup);
    handOver.handOver(folder);
    EXPECT_EQ(ownerOf(target), root);
    EXPECT_EQ(handOver.skipped(), std::vector<std::string>({folder + ": a symbolic link"}));
}

namespace {

mode_t modeOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    // Masking with 07777 keeps the setuid, setgid and sticky bits along with the permissions.
    return info.st_mode & 07777;
}

} // namespace

TEST(FolderHandOver, WhatIsTakenOverKeepsNoRightAnEarlierOwnerGaveOut)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "handing files to another user needs root";
    FreshRoot base;
    const std::string data = base.file("ProgramData").toStdString();
    const std::string open = data + "/Data";
    const std::string closed = data + "/Temp";
    const std::string test = open + "/test.info";
    const std::string secret = open + "/private";
    const std::string program = data + "/tool";
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    // Files are created 0600 and then chmod-ed, so the umask cannot lower the intended modes,
    // including program's setuid bit.
    for (const auto& [file, mode] : {std::pair {test, 0666}, {secret, 0600}, {program, 04755}}) {
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        ASSERT_EQ(chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
    }
    // The earlier account opened its folder and a test to a third account, now and for what comes.
    const std::string acl = aclNaming(bystander);
    // mkdir's mode is cut by the umask, so open is set to 0777 again before its ACLs are added.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    // If the file system refuses the access ACL, the test is skipped. The same value then becomes
    // open's default ACL and test's access ACL.
    if (setxattr(open.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
    ASSERT_EQ(setxattr(open.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
    ASSERT_EQ(setxattr(test.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    // program stays root's; the others pass to earlierAccount, so the hand-over takes them from a
    // previous owner.
    for (const std::string& path : {open, closed, test, secret})
        ASSERT_EQ(chown(path.c_str(), earlierAccount, earlierAccount), 0);

    FolderHandOver handOver({0, earlierAccount}, account, accountGroup);
    handOver.handOver(data);

    EXPECT_TRUE(handOver.skipped().empty());
    // Each expected mode equals the old mode masked with 0750 for folders and 0640 for files. For
    // example, 04755 & 0640 = 0640 for program and 0666 & 0640 = 0640 for test; no ACL may remain
    // on any of them.
    const std::pair<std::string, mode_t> expected[] = {
        {data, 0750}, {open, 0750}, {closed, 0700}, {test, 0640}, {secret, 0600}, {program, 0640}};
    for (const auto& [path, mode] : expected) {
        EXPECT_EQ(ownerOf(path), handed) << path;
        EXPECT_EQ(modeOf(path), mode) << path;
        EXPECT_FALSE(hasAcl(path, "system.posix_acl_access")) << path;
        EXPECT_FALSE(hasAcl(path, "system.posix_acl_default")) << path;
    }
}

TEST(FolderHandOver, OnlyTheFirstFewEntriesPassedOverAreListedAndAllAreCounted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "handing files to another user needs root";
    FreshRoot base;
    const std::string folder = base.file("Temp").toStdString();
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Each of the forty links is passed over; only listedSkips lines are kept, while skippedCount
    // counts all 40.
    constexpr std::size_t planted = 40;
    for (std::size_t i = 0; i < planted; ++i)
        ASSERT_EQ(symlink("/etc/shadow", (folder + "/link" + std::to_string(i)).c_str()), 0);
    FolderHandOver handOver({0}, account, accountGroup);
    handOver.handOver(folder);
    EXPECT_EQ(handOver.skipped().size(), FolderHandOver::listedSkips);
    EXPECT_EQ(handOver.skippedCount(), planted);
}
