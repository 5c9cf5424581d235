/*
 * Checks ControlServer, which binds a Unix socket by name inside a folder already opened as an
 * OwnedFolder and answers each line through its handler. The tests cover a second server refused
 * while the first still answers, a stale socket replaced, and removal at the end of only the
 * socket the server bound. They also cover binding in the opened folder after its path was swapped
 * for a link, and refusing names that are not one plain short name. ControlClient drives the
 * socket, and the echo handlers name the server that answered.
 */
#include "ControlClient.h"
#include "ControlServer.h"
#include "FreshRoot.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using talvon::sim::ControlServer;

namespace {

// Each server's reply carries its name, so a client can tell which server answered.
ControlServer::Handler echo(const std::string& name)
{
    return [name](const std::string& line) { return "OK " + name + " " + line; };
}

// The fresh root opened, as the simulator opens the socket's folder.
talvon::OwnedFolder opened(const QString& folder)
{
    std::string error;
    talvon::OwnedFolder result = talvon::OwnedFolder::open(folder.toStdString(), false, 0, error);
    EXPECT_TRUE(result.isOpen()) << error;
    return result;
}

ino_t inodeOf(const std::string& path)
{
    struct stat info {};
    // Uses lstat, so a link is not followed; 0 stands for nothing at the path.
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A socket bound at the path by someone else: listening, or left behind by a process that ended.
int bindAt(const std::string& path, bool listening)
{
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy writes no terminator, but the address is zeroed and at most one byte less than sun_path
    // is copied.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Left without listen and then closed, the socket leaves a file that no one answers, which is
    // what a stale socket is here.
    if (listening) {
        EXPECT_EQ(::listen(socket, 1), 0);
    }
    return socket;
}

} // namespace

TEST(ControlServer, ASecondServerOnTheSamePathIsRefusedAndTheFirstKeepsItsSocket)
{
    FreshRoot root;
    const std::string path = root.file(QStringLiteral("simulator.sock")).toStdString();
    ControlServer first(opened(root.path()), "simulator.sock", echo("first"));
    const ino_t bound = inodeOf(path);
    try {
        ControlServer second(opened(root.path()), "simulator.sock", echo("second"));
        ADD_FAILURE() << "the second server took the path";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
            "control socket " + path + ": another simulator answers there and keeps its plates; this one takes no commands");
    }
    // The inode is unchanged, so the refused server neither removed nor rebound the first server's
    // socket.
    EXPECT_EQ(inodeOf(path), bound);
    ControlClient client(path);
    ASSERT_TRUE(client.isConnected());
    EXPECT_EQ(client.ask("time"), "OK first time");
}

TEST(ControlServer, AStaleSocketIsReplaced)
{
    FreshRoot root;
    const std::string path = root.file(QStringLiteral("simulator.sock")).toStdString();
    ::close(bindAt(path, false));
    ControlServer server(opened(root.path()), "simulator.sock", echo("new"));
    ControlClient client(path);
    ASSERT_TRUE(client.isConnected());
    EXPECT_EQ(client.ask("time"), "OK new time");
}

TEST(ControlServer, AtItsEndItRemovesOnlyTheSocketItBound)
{
    FreshRoot root;
    const std::string path = root.file(QStringLiteral("simulator.sock")).toStdString();
    {
        ControlServer server(opened(root.path()), "simulator.sock", echo("own"));
        ASSERT_NE(inodeOf(path), 0u);
    }
    // The server's end removes the socket it bound.
    EXPECT_EQ(inodeOf(path), 0u) << "its own socket goes";

    int other = -1;
    {
        ControlServer server(opened(root.path()), "simulator.sock", echo("own"));
        // Someone else took the path meanwhile.
        ::unlink(path.c_str());
        // A listening socket now stands at the path under a new inode, and the server's end must
        // leave it in place.
        other = bindAt(path, true);
    }
    EXPECT_NE(inodeOf(path), 0u) << "another's socket stays";
    ::close(other);
}

// The folder is opened before the socket is bound: another account that swaps it for a link
// meanwhile only moves the name, and the socket is made in the folder that was opened.
TEST(ControlServer, TheSocketIsBoundInTheOpenedFolderNotWhereASwappedPathLeads)
{
    FreshRoot root;
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("sub")));
    ASSERT_TRUE(QDir(root.path()).mkpath(QStringLiteral("outside")));
    talvon::OwnedFolder folder = opened(root.file(QStringLiteral("sub")));
    // After the folder is opened, its path is renamed to checked and sub becomes a link to
    // outside, so binding by path would land in outside.
    ASSERT_TRUE(QDir(root.path()).rename(QStringLiteral("sub"), QStringLiteral("checked")));
    ASSERT_TRUE(QFile::link(root.file(QStringLiteral("outside")), root.file(QStringLiteral("sub"))));
    {
        ControlServer server(std::move(folder), "sim.sock", echo("moved"));
        EXPECT_TRUE(QDir(root.file(QStringLiteral("outside"))).isEmpty());
        const std::string bound = root.file(QStringLiteral("checked/sim.sock")).toStdString();
        ASSERT_NE(inodeOf(bound), 0u);
        ControlClient client(bound);
        ASSERT_TRUE(client.isConnected());
        EXPECT_EQ(client.ask("time"), "OK moved time");
    }
    EXPECT_TRUE(QDir(root.file(QStringLiteral("checked"))).isEmpty()) << "its socket goes at its end";
}

TEST(ControlServer, ANameThatIsNotOnePlainShortNameIsRefused)
{
    FreshRoot root;
    // Empty, containing a slash, "..", and 100 characters long: each name throws from the
    // constructor, and nothing is created in the folder.
    for (const std::string name : {std::string(), std::string("a/b"), std::string(".."), std::string(100, 'n')}) {
        EXPECT_THROW(ControlServer(opened(root.path()), name, echo("x")), std::runtime_error) << name;
        EXPECT_TRUE(QDir(root.path()).isEmpty()) << name;
    }
}
