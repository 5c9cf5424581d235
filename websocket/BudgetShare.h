#pragma once

#include "WsClock.h"

#include <QtGlobal>
#include <memory>

namespace QtWebsocket {

class ByteBudget;
class QWsSocket;

// A socket's part in one ByteBudget: the bytes it last reported, and since when it has held
// bytes, by which the budget judges it.
class BudgetShare
{
public:
    BudgetShare(QWsSocket* owner, const std::shared_ptr<WsClock>& clock);

    // Leaves the budget joined before.
    void join(std::shared_ptr<ByteBudget> value);
    // The bytes held now. heldAnew: the time counts from now, also for a socket that held bytes.
    void report(qint64 bytes, bool heldAnew);
    void leave();
    qint64 reported() const { return reportedBytes; }

private:
    QWsSocket* owner;
    // The owner's, which may be replaced.
    const std::shared_ptr<WsClock>& clock;
    std::shared_ptr<ByteBudget> budget;
    qint64 reportedBytes = 0;
    qint64 sinceMs = 0;
};

} // namespace QtWebsocket
