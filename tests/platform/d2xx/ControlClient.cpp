/*
 * Implements the test client for the simulator's control socket. The constructor connects once to
 * the Unix socket path and records whether that succeeded, and ask then sends one line and reads
 * one line back.
 */
#include "ControlClient.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

ControlClient::ControlClient(const std::string& path)
{
    socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short of sun_path, which keeps a
    // terminator; a longer path is cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected = ::connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Each recv waits at most 5 seconds, so a silent server ends ask with whatever was read.
    timeval limit{5, 0};
    ::setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

ControlClient::~ControlClient()
{
    ::close(socketFd);
}

std::string ControlClient::ask(const std::string& line)
{
    const std::string message = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short or failed send
    // returns a marker text rather than a reply.
    if (::send(socketFd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
        return "(send failed)";
    std::string reply;
    char c;
    // Reads one byte at a time so nothing after the newline is consumed. The reply ends at the
    // newline, end of stream, an error or the time-out, and excludes the newline.
    while (::recv(socketFd, &c, 1, 0) == 1 && c != '\n')
        reply += c;
    return reply;
}
