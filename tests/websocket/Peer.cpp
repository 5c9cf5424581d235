/*
 * Opens a blocking TCP connection to a loopback port with Nagle's algorithm turned off, then moves
 * raw bytes over it with plain system calls. send and receiveExactly loop until every byte has
 * moved, and return false on any error or end of stream. receiveUntil polls in 10 ms slices and
 * calls pump on each pass so that the in-process server gets to run. It records the other side's
 * close in ended, so later calls return at once.
 */
#include "Peer.h"

#include <QElapsedTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int WaitLimitMs = 2000;
}

Peer::Peer(quint16 port)
    : descriptor(::socket(AF_INET, SOCK_STREAM, 0))
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Peer::~Peer()
{
    close();
}

void Peer::close()
{
    if (descriptor >= 0)
        ::close(descriptor);
    // Reset to -1 so that the destructor, after an explicit close, does not close the same number
    // a second time.
    descriptor = -1;
}

void Peer::shrinkReceiveBuffer()
{
    const int size = 4096;
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

bool Peer::send(const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n =
            ::send(descriptor, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        // MSG_NOSIGNAL makes a write to a closed connection return -1 instead of raising SIGPIPE,
        // so it ends here as false.
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

bool Peer::receiveExactly(char* buffer, qsizetype size)
{
    for (qsizetype got = 0; got < size;) {
        const ssize_t n = ::recv(descriptor, buffer + got, static_cast<size_t>(size - got), 0);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

QByteArray Peer::receiveUntil(const std::function<bool(const QByteArray&)>& done, const std::function<void()>& pump)
{
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        pump();
        if (ended)
            return received;
        // After done holds or 2000 ms pass, poll waits 0 ms. Bytes already pending are still read,
        // and the loop returns only once nothing more is waiting.
        const bool wanted = !done(received) && timer.elapsed() < WaitLimitMs;
        pollfd readable {descriptor, POLLIN, 0};
        if (::poll(&readable, 1, wanted ? 10 : 0) > 0) {
            char buffer[65536];
            const ssize_t n = ::recv(descriptor, buffer, sizeof buffer, 0);
            // A zero return is the other side's orderly close. The next pass returns once pump has
            // run.
            if (n <= 0)
                ended = true;
            else
                received.append(buffer, n);
            continue;
        }
        if (!wanted)
            return received;
    }
}
