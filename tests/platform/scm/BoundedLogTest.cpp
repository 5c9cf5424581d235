/*
 * Checks that BoundedLog keeps a log file and one older copy under Old within a size limit. It
 * also checks that the log copies what comes through a pipe until the writer closes it. Finally,
 * it checks that the log refuses to write through symbolic links standing in for the file or the
 * Old folder. Each test works in a fresh 0700 folder and reads the results back with contents and
 * sizeOf.
 */
#include "BoundedLog.h"

#include "FreshRoot.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using talvon::scm::BoundedLog;

namespace {

// The tests use BoundedLog::smallestLimit, so ten limits' worth of text forces many moves into
// Old.
constexpr off_t limit = BoundedLog::smallestLimit;

std::string contents(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

off_t sizeOf(const std::string& path)
{
    struct stat info {};
    // Returns -1 when stat fails, which the link test uses to show that a file was never created.
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// A folder of this user's alone, as the manager's is.
std::string privateFolder(const FreshRoot& root)
{
    const std::string folder = root.file("ServiceManager").toStdString();
    // Expecting 0 also checks that the folder did not exist yet.
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    return folder;
}

} // namespace

TEST(BoundedLog, ThePiecesWrittenStayWithinTheLimitInTheFileAndOneOldCopy)
{
    FreshRoot root;
    const std::string folder = privateFolder(root);
    BoundedLog log(folder, "service.log", limit);
    std::string written;
    // Lines of several lengths, also one longer than the limit, ten times the limit in all.
    for (int i = 0; written.size() < 10 * static_cast<std::size_t>(limit); ++i) {
        // Each line has i % 300 x's, except every seventh line (i = 6, 13, ...), which carries
        // limit + 100 x's, more than a whole file may hold.
        const std::string line = std::to_string(i) + ": " + std::string(i % 7 == 6 ? limit + 100 : i % 300, 'x') + "\n";
        ASSERT_TRUE(log.append(line.data(), line.size()));
        written += line;
    }
    const std::string current = contents(folder + "/service.log");
    const std::string old = contents(folder + "/Old/service.log");
    EXPECT_LE(static_cast<off_t>(current.size()), limit);
    EXPECT_LE(static_cast<off_t>(old.size()), limit);
    // The newest text is kept, in order, without a gap between the old copy and the file.
    EXPECT_EQ(written.substr(written.size() - current.size()), current);
    EXPECT_EQ(written.substr(written.size() - current.size() - old.size(), old.size()), old);
}

TEST(BoundedLog, WhatComesThroughAPipeIsCopiedUntilItsEnd)
{
    FreshRoot root;
    const std::string folder = privateFolder(root);
    BoundedLog log(folder, "service.log", limit);
    std::string error;
    ASSERT_TRUE(log.open(error)) << error;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // copyFrom runs until the read end reports end of file, so ends[1] must be closed before join
    // or the thread never returns; 1000 lines of 101 bytes pass through.
    std::thread copier([&] { log.copyFrom(ends[0]); });
    const std::string line(100, 'a');
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(write(ends[1], (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1));
    close(ends[1]);
    copier.join();
    EXPECT_GT(sizeOf(folder + "/service.log"), 0);
    EXPECT_LE(sizeOf(folder + "/service.log"), limit);
    EXPECT_LE(sizeOf(folder + "/Old/service.log"), limit);
}

TEST(BoundedLog, ALinkInPlaceOfTheFileOrTheOldFolderIsNeverWrittenThrough)
{
    FreshRoot root;
    const std::string folder = privateFolder(root);
    const std::string target = root.file("target").toStdString();
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    {
        // The log name points to a file that does not exist; append must fail rather than create
        // that file through the link.
        ASSERT_EQ(symlink((target + "/file").c_str(), (folder + "/linked.log").c_str()), 0);
        BoundedLog log(folder, "linked.log", limit);
        EXPECT_FALSE(log.append("x\n", 2));
        EXPECT_EQ(sizeOf(target + "/file"), -1);
    }
    {
        ASSERT_EQ(symlink(target.c_str(), (folder + "/Old").c_str()), 0);
        BoundedLog log(folder, "service.log", limit);
        // Exactly limit bytes fit, so this first append succeeds without moving the file.
        const std::string full(limit, 'a');
        EXPECT_TRUE(log.append(full.data(), full.size()));
        // The full file cannot be moved aside, so nothing more is written.
        EXPECT_FALSE(log.append("b\n", 2));
        EXPECT_EQ(sizeOf(folder + "/service.log"), limit);
        // Nothing reaches the link's target.
        EXPECT_EQ(sizeOf(target + "/service.log"), -1);
    }
}
