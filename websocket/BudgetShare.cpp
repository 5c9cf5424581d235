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
    // Most reports: a socket that held nothing and holds nothing, such as after a write the network
    // took at once. The budget has nothing of it, and no time is needed.
    if (!budget || (bytes == 0 && reportedBytes == 0))
        return;
    if (heldAnew || reportedBytes == 0)
        sinceMs = static_cast<qint64>(clock->msecsSinceEpoch());
    reportedBytes = bytes;
    budget->report(owner, bytes, sinceMs);
}

void BudgetShare::leave()
{
    // Only a socket that reported bytes is in the budget.
    if (budget && reportedBytes != 0)
        budget->leave(owner);
    reportedBytes = 0;
}

} // namespace QtWebsocket
