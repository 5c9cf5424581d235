#pragma once

#include <QtGlobal>
#include <functional>
#include <unordered_map>

namespace QtWebsocket {

class QWsSocket;

// One bound on bytes of one kind that all sockets of a server hold for their peers: written and
// not yet taken, or received in messages not yet complete. Past it, the socket that has held its
// bytes longest is given to the overrun action, which ends it, until the total is within the
// bound again: no set of peers can push the server beyond it. Used on the thread of its sockets.
class ByteBudget
{
public:
    // Ends the socket's connection; the socket reports again (or leaves) while it ends.
    using Overrun = std::function<void(QWsSocket&)>;

    ByteBudget(qint64 bound, Overrun overrun);

    // A socket's bytes as they are now; 0 also when it leaves. sinceMs: since when it has held
    // them; sockets of the same time are taken in the order they began to hold.
    void report(QWsSocket* socket, qint64 bytes, qint64 sinceMs);
    void leave(QWsSocket* socket);
    qint64 total() const { return heldTotal; }

private:
    struct Entry {
        qint64 bytes = 0;
        qint64 sinceMs = 0;
        quint64 order = 0;
    };
    void enforce();

    qint64 bound;
    Overrun overrun;
    qint64 heldTotal = 0;
    quint64 entries = 0;
    std::unordered_map<QWsSocket*, Entry> sockets;
    bool enforcing = false;
};

} // namespace QtWebsocket
