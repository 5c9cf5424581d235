#pragma once

#include <QtGlobal>
#include <unordered_map>

namespace QtWebsocket {

class QWsSocket;

// One bound on the bytes that all sockets of a server have written and their peers not yet
// taken. Past it, the socket whose peer has gone longest without taking anything is dropped,
// until the total is within the bound again: no set of clients that stop reading can push the
// server beyond it. Used on the thread of its sockets only.
class UnsentBudget
{
public:
    explicit UnsentBudget(qint64 bound);

    // A socket's unsent bytes as they are now; 0 also when it leaves. takenAtMs: when its peer
    // last took something (or when it began to have unsent bytes).
    void report(QWsSocket* socket, qint64 unsent, qint64 takenAtMs);
    void leave(QWsSocket* socket);
    qint64 total() const { return unsentTotal; }

private:
    struct Entry {
        qint64 unsent = 0;
        qint64 takenAtMs = 0;
    };
    void enforce();

    qint64 bound;
    qint64 unsentTotal = 0;
    std::unordered_map<QWsSocket*, Entry> sockets;
    bool enforcing = false;
};

} // namespace QtWebsocket
