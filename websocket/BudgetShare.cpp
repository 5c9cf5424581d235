#include "BudgetShare.h"

#include "ByteBudget.h"

#include <utility>

namespace QtWebsocket {

BudgetShare::BudgetShare(QWsSocket* socket, const std::shared_ptr<WsClock>& ownersClock)
    : owner(socket)
    , clock(ownersClock)
{
}

void BudgetShare::join(std::shared_ptr<ByteBudget> value)
{
    leave();
    budget = std::move(value);
}

void BudgetShare::report(qint64 bytes, bool heldAnew)
{
    if (!budget)
        return;
    if (heldAnew || reportedBytes == 0)
        sinceMs = static_cast<qint64>(clock->msecsSinceEpoch());
    reportedBytes = bytes;
    budget->report(owner, bytes, sinceMs);
}

void BudgetShare::leave()
{
    if (budget)
        budget->leave(owner);
    reportedBytes = 0;
}

} // namespace QtWebsocket
