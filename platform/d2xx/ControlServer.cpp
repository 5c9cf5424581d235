/*
 * Runs the control socket. The constructor binds a Unix stream socket through the held folder's
 * /proc/self/fd path, first clearing a stale socket under the name, and then starts a thread in
 * serve. That thread polls a wake pipe, the listener and up to kMaxClients clients. Each client's
 * bytes gather in its pending text, and every complete line goes to the handler, whose answer is
 * sent back with a newline. The destructor writes to the pipe to stop the thread, joins it and
 * closes every descriptor, and it removes the socket only while its device and inode are the ones
 * recorded at bind.
 */
#include "ControlServer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace talvon::sim {

namespace {

constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxClients = 16;

[[noreturn]] void fail(const std::string& path, const std::string& what)
{
    // Reads errno when the message is built, so callers set or keep errno before calling.
    throw std::runtime_error("control socket " + path + ": " + what + ": " + std::strerror(errno));
}

void sendAll(int socket, const std::string& text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL makes a departed peer give an error instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        // Gives up silently on an error; the caller is not told of a cut-off answer.
        if (n <= 0 && errno != EINTR)
            return;
        if (n > 0)
            sent += static_cast<std::size_t>(n);
    }
}

// A socket file whose listener is gone refuses connections; anything else may belong to a live
// simulator (one of another user answers EACCES) and is left alone.
bool answers(const sockaddr_un& address)
{
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return true;
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(probe);
    // Only ECONNREFUSED or ENOENT marks the socket as stale.
    return connected == 0 || (error != ECONNREFUSED && error != ENOENT);
}

} // namespace

ControlServer::ControlServer(OwnedFolder opened, const std::string& name, Handler handler)
    : folder(std::move(opened))
    , socketName(name)
    , handler(std::move(handler))
{
    const std::string path = folder.pathOf(name);
    // The folder as this process holds it open: a link swapped in for it since is never followed.
    const std::string reached = "/proc/self/fd/" + std::to_string(folder.descriptor()) + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero in sun_path.
    if (!folder.isOpen() || !OwnedFolder::isPlainName(name) || reached.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        fail(path, "not one short name in an opened folder");
    }
    std::memcpy(address.sun_path, reached.c_str(), reached.size() + 1);

    struct stat existing {};
    if (folder.entryStatus(name, existing)) {
        if (!S_ISSOCK(existing.st_mode)) {
            errno = EEXIST;
            fail(path, "another file is in the way");
        }
        if (answers(address))
            throw std::runtime_error("control socket " + path
                + ": another simulator answers there and keeps its plates; this one takes no commands");
        folder.remove(name);
    }

    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        fail(path, "socket");
    // A mask of 0177 makes bind create the socket with mode 0600; it is restored straight after.
    const mode_t previousMask = ::umask(0177);
    const int bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(previousMask);
    if (bound != 0 || ::listen(listener, 8) != 0) {
        // Saved because close may change errno before fail reads it.
        const int error = errno;
        ::close(listener);
        errno = error;
        fail(path, "bind");
    }
    struct stat own {};
    // The identity the destructor checks; if stat fails, it stays at 0 and 0.
    if (folder.entryStatus(name, own))
        boundSocket = {own.st_dev, own.st_ino};
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        ::close(listener);
        folder.remove(name);
        fail(path, "pipe");
    }
    wakeRead = pipeEnds[0];
    wakeWrite = pipeEnds[1];
    // Started last, as serve uses the listener and both pipe ends.
    thread = std::thread([this] { serve(); });
}

ControlServer::~ControlServer()
{
    const char stop = 0;
    // Any byte makes the pipe readable, which serve takes as the order to return.
    if (::write(wakeWrite, &stop, 1) < 0) {
        // The thread then ends at the next client; nothing better can be done here.
    }
    thread.join();
    // After the join the thread no longer touches clients, so closing them here cannot race it.
    for (const Client& client : clients)
        ::close(client.socket);
    ::close(listener);
    ::close(wakeRead);
    ::close(wakeWrite);
    // Only the socket this server bound: another may have taken the name since.
    struct stat current {};
    if (folder.entryStatus(socketName, current) && FileIdentity {current.st_dev, current.st_ino} == boundSocket)
        folder.remove(socketName);
}

void ControlServer::serve()
{
    for (;;) {
        // Rebuilt every round, as clients change. Index 0 is the pipe, 1 the listener, and client
        // i is at i + 2.
        std::vector<pollfd> watched{{wakeRead, POLLIN, 0}, {listener, POLLIN, 0}};
        for (const Client& client : clients)
            watched.push_back({client.socket, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (watched[0].revents)
            return;
        // Walked backwards, so erasing client i leaves every lower index matching its entry in
        // watched.
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (watched[i + 2].revents && !serveClient(clients[i])) {
                ::close(clients[i].socket);
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (watched[1].revents & POLLIN) {
            const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // The 17th connection gets an error line and is closed at once.
            if (socket >= 0 && clients.size() < kMaxClients) {
                clients.push_back({socket, {}});
            } else if (socket >= 0) {
                sendAll(socket, "ERROR too many control connections\n");
                ::close(socket);
            }
        }
    }
}

// Answers every complete line the client sent; false when the client is gone or misbehaved.
bool ControlServer::serveClient(Client& client)
{
    char buffer[1024];
    const ssize_t n = ::recv(client.socket, buffer, sizeof buffer, 0);
    if (n <= 0)
        return n < 0 && errno == EINTR;
    client.pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = client.pending.find('\n')) != std::string::npos;) {
        std::string line = client.pending.substr(0, end);
        client.pending.erase(0, end + 1);
        // Lines may end in CRLF as well as LF.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank lines get no answer.
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        sendAll(client.socket, handler(line) + "\n");
    }
    // Checked after complete lines are taken, so only an unfinished line over 4096 bytes drops the
    // client, for example 5000 bytes without a newline.
    if (client.pending.size() > kMaxLine) {
        sendAll(client.socket, "ERROR line too long\n");
        return false;
    }
    return true;
}

} // namespace talvon::sim
