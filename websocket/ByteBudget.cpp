/*
 * Tracks each socket's held bytes and since when, keeps their running sum, and ends the longest
 * holders while the sum exceeds the bound. Victims are chosen by earliest sinceMs, then earliest
 * order of entry.
 */
#include "ByteBudget.h"

#include <tuple>
#include <utility>

namespace QtWebsocket {

ByteBudget::ByteBudget(qint64 totalBound, Overrun action)
    : bound(totalBound)
    , overrun(std::move(action))
{
}

void ByteBudget::report(QWsSocket* socket, qint64 bytes, qint64 sinceMs)
{
    if (bytes == 0) {
        // Most reports: a socket that holds nothing. Only sockets that hold bytes are kept.
        leave(socket);
        return;
    }
    const auto [found, added] = sockets.try_emplace(socket);
    Entry& entry = found->second;
    if (added)
        entry.order = ++entries;
    // Only the change is added: a socket at 300 that reports 500 adds 200.
    heldTotal += bytes - entry.bytes;
    entry.bytes = bytes;
    entry.sinceMs = sinceMs;
    enforce();
}

void ByteBudget::leave(QWsSocket* socket)
{
    const auto found = sockets.find(socket);
    if (found == sockets.end())
        return;
    heldTotal -= found->second.bytes;
    sockets.erase(found);
}

void ByteBudget::enforce()
{
    // A socket being ended reports again.
    if (enforcing)
        return;
    enforcing = true;
    while (heldTotal > bound && !sockets.empty()) {
        auto longest = sockets.begin();
        for (auto it = sockets.begin(); it != sockets.end(); ++it) {
            if (std::tie(it->second.sinceMs, it->second.order) < std::tie(longest->second.sinceMs, longest->second.order))
                longest = it;
        }
        QWsSocket* victim = longest->first;
        // The socket is removed first, so its bytes leave the total even if the overrun action
        // reports nothing; reports during overrun skip the nested enforce.
        leave(victim);
        overrun(*victim);
    }
    enforcing = false;
}

} // namespace QtWebsocket
