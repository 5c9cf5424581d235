#pragma once

#include <QByteArray>
#include <functional>

// The far end of a loopback TCP connection, as a plain descriptor, so that the test writes and
// reads exactly the bytes it means.
class Peer
{
public:
    explicit Peer(quint16 port);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // False when the connection no longer takes bytes.
    bool send(const QByteArray& bytes);
    // Reads until done() holds for what came, the other side closed, or two seconds passed;
    // pump() runs between reads so that the other side can work.
    QByteArray receiveUntil(const std::function<bool(const QByteArray&)>& done, const std::function<void()>& pump);
    // Blocks until exactly size bytes came; false when the connection ended first.
    bool receiveExactly(char* buffer, qsizetype size);
    bool closedByOtherSide() const { return ended; }
    // Shrinks the receive buffer, so that the other side's writes back up sooner.
    void shrinkReceiveBuffer();
    void close();

private:
    int descriptor = -1;
    bool ended = false;
};
