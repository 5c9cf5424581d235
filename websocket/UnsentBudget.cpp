#include "UnsentBudget.h"

#include "QWsSocket.h"

namespace QtWebsocket {

UnsentBudget::UnsentBudget(qint64 totalBound)
    : bound(totalBound)
{
}

void UnsentBudget::report(QWsSocket* socket, qint64 unsent, qint64 takenAtMs)
{
    if (unsent == 0) {
        // Most reports: a peer that took everything. Only sockets with something unsent are kept.
        leave(socket);
        return;
    }
    Entry& entry = sockets[socket];
    unsentTotal += unsent - entry.unsent;
    entry.unsent = unsent;
    entry.takenAtMs = takenAtMs;
    enforce();
}

void UnsentBudget::leave(QWsSocket* socket)
{
    const auto found = sockets.find(socket);
    if (found == sockets.end())
        return;
    unsentTotal -= found->second.unsent;
    sockets.erase(found);
}

void UnsentBudget::enforce()
{
    // A dropped socket reports again while it is being dropped.
    if (enforcing)
        return;
    enforcing = true;
    while (unsentTotal > bound && !sockets.empty()) {
        auto stalest = sockets.begin();
        for (auto it = sockets.begin(); it != sockets.end(); ++it) {
            if (it->second.takenAtMs < stalest->second.takenAtMs)
                stalest = it;
        }
        QWsSocket* victim = stalest->first;
        leave(victim);
        victim->abort(QStringLiteral("The server's bound on unsent data was reached."));
    }
    enforcing = false;
}

} // namespace QtWebsocket
