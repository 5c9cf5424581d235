#include "ControlClient.h"
#include "ControlServer.h"
#include "FreshRoot.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using talvon::sim::ControlServer;

namespace {

ControlServer::Handler echo(const std::string& name)
{
    return [name](const std::string& line) { return "OK " + name + " " + line; };
}

ino_t inodeOf(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A socket bound at the path by someone else: listening, or left behind by a process that ended.
int bindAt(const std::string& path, bool listening)
{
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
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
    ControlServer first(path, echo("first"));
    const ino_t bound = inodeOf(path);
    try {
        ControlServer second(path, echo("second"));
        ADD_FAILURE() << "the second server took the path";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
            "control socket " + path + ": another simulator answers there and keeps its plates; this one takes no commands");
    }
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
    ControlServer server(path, echo("new"));
    ControlClient client(path);
    ASSERT_TRUE(client.isConnected());
    EXPECT_EQ(client.ask("time"), "OK new time");
}

TEST(ControlServer, AtItsEndItRemovesOnlyTheSocketItBound)
{
    FreshRoot root;
    const std::string path = root.file(QStringLiteral("simulator.sock")).toStdString();
    {
        ControlServer server(path, echo("own"));
        ASSERT_NE(inodeOf(path), 0u);
    }
    EXPECT_EQ(inodeOf(path), 0u) << "its own socket goes";

    int other = -1;
    {
        ControlServer server(path, echo("own"));
        // Someone else took the path meanwhile.
        ::unlink(path.c_str());
        other = bindAt(path, true);
    }
    EXPECT_NE(inodeOf(path), 0u) << "another's socket stays";
    ::close(other);
}
