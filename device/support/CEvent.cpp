/*
 * Wraps a Windows event. Signal and Reset update the flag before the kernel event, and Unlock does
 * nothing.
 */
#include "CEvent.h"

CEvent::CEvent(bool manualReset)
{
    handle = CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    if (!handle)
        throw 0;
}

bool CEvent::Unlock()
{
    return true;
}

bool CEvent::Signal()
{
    signalled = true;
    return SetEvent(handle) != FALSE;
}

bool CEvent::Reset()
{
    signalled = false;
    return ResetEvent(handle) != FALSE;
}
