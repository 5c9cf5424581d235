/*
 * Turns each manager control into a Qt event for the handler object, which passes it back to the
 * link.
 */
#include "QtServiceControllerHandler.h"

#include "ScmLink.h"

namespace {

constexpr int controlEventBase = 1000;

} // namespace

// The type is 1000 plus the code, so control 1 gives type 1001.
ControlEvent::ControlEvent(unsigned control, std::uint64_t number)
    : QEvent(static_cast<QEvent::Type>(controlEventBase + static_cast<int>(control)))
    , controlNumber(number)
{
}

QtServiceControllerHandler::QtServiceControllerHandler(ScmLink* scmLink)
    : link(scmLink)
{
}

void QtServiceControllerHandler::customEvent(QEvent* event)
{
    link->dispatchControlEvent(event);
}
