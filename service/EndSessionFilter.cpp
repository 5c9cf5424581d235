/*
 * Decides per native message whether a log-off session end is swallowed, after consulting the
 * previously installed plain filter. The Qt filter class checks the event type and adapts Qt's
 * result pointer to this function's long result.
 */
#include "EndSessionFilter.h"

#include <QByteArray>

namespace {

PreviousEventFilter previousFilter = nullptr;

} // namespace

void setPreviousEventFilter(PreviousEventFilter filter)
{
    previousFilter = filter;
}

bool endSessionFilter(void* message, long* result)
{
    const auto* native = static_cast<const NativeMessage*>(message);
    // A registered previous filter is called first on every message, even one this filter then
    // takes. Its answer counts only for other messages.
    const bool previousTook = previousFilter && previousFilter(message, result);
    if (native && native->message == WM_ENDSESSION
        && (static_cast<std::uintptr_t>(native->lParam) & ENDSESSION_LOGOFF) != 0) {
        if (result)
            *result = 1;
        return true;
    }
    return previousTook;
}

bool EndSessionEventFilter::nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result)
{
    if (eventType != "windows_generic_MSG")
        return false;
    // Bridges the qintptr result through a long and copies it back, keeping the null case null.
    long answer = result ? static_cast<long>(*result) : 0;
    const bool taken = endSessionFilter(message, result ? &answer : nullptr);
    if (result)
        *result = answer;
    return taken;
}
