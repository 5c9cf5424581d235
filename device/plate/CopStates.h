#pragma once
// The states of the centre-of-pressure interface and their timers: a start-up time, then a wait
// for the first plate to stay unloaded, then a wait for it to stay loaded, then reporting while
// the load lasts. The timers read the library's clock.

#include "SyncApi.h"
#include "TalvonDevice.h"

#include <atomic>

class CopStates
{
public:
    static constexpr int StartingMs = 1500;
    static constexpr int SettleMs = 1000;

    // CopStarting, every timer from now.
    void Restart();
    int State() const { return state; }
    // Moves on by one data block's load; true when the block's centre of pressure is to be kept.
    bool Step(bool loaded);

private:
    // Either wait starts again from now.
    void Enter(int next);
    static void RestartTimer(LONGLONG& timer);
    static int ElapsedMilliseconds(LONGLONG timer);

    std::atomic<int> state {CopStarting};
    LONGLONG startTimer = 0;
    LONGLONG emptyTimer = 0;
    LONGLONG loadTimer = 0;
};
