/*
 * Runs a timed state machine that follows whether the input counts as loaded. Restart sets every
 * timer and enters CopStarting. After StartingMs, the machine needs SettleMs of unbroken unloaded
 * steps to reach CopEmpty, then SettleMs of unbroken loaded steps to reach CopLoaded. Step returns
 * true only on a loaded step while in CopLoaded.
 */
#include "CopStates.h"

#include "DeviceClock.h"

#include <algorithm>
#include <climits>

void CopStates::Restart()
{
    RestartTimer(startTimer);
    RestartTimer(emptyTimer);
    RestartTimer(loadTimer);
    state = CopStarting;
}

bool CopStates::Step(bool loaded)
{
    switch (state) {
    case CopStarting:
        if (ElapsedMilliseconds(startTimer) >= StartingMs)
            Enter(CopWaitEmpty);
        return false;
    case CopWaitEmpty:
        // Enter restarts both timers even when the state stays the same, so each loaded step
        // starts the settling wait over again.
        if (loaded)
            Enter(CopWaitEmpty);
        else if (ElapsedMilliseconds(emptyTimer) >= SettleMs)
            Enter(CopEmpty);
        return false;
    case CopEmpty:
        if (!loaded)
            Enter(CopEmpty);
        else if (ElapsedMilliseconds(loadTimer) >= SettleMs)
            state = CopLoaded;
        return false;
    case CopLoaded:
        if (loaded) {
            RestartTimer(loadTimer);
            return true;
        }
        if (ElapsedMilliseconds(loadTimer) >= SettleMs)
            Enter(CopWaitEmpty);
        return false;
    default:
        return false;
    }
}

void CopStates::Enter(int next)
{
    state = next;
    RestartTimer(emptyTimer);
    RestartTimer(loadTimer);
}

void CopStates::RestartTimer(LONGLONG& timer)
{
    timer = DeviceClock::Current().PerformanceCounter();
}

int CopStates::ElapsedMilliseconds(LONGLONG timer)
{
    DeviceClock& clock = DeviceClock::Current();
    const LONGLONG elapsed = clock.PerformanceCounter() - timer;
    const LONGLONG frequency = clock.PerformanceFrequency();
    // In two steps, so that a fine counter over a long wait cannot overflow.
    const LONGLONG ms = elapsed / frequency * 1000 + elapsed % frequency * 1000 / frequency;
    return static_cast<int>(std::min<LONGLONG>(ms, INT_MAX));
}
