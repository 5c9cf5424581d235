#pragma once
// Per plate, the read passes in a row in which it gave no sample and when it last gave some. One
// plate falling silent while the others deliver is a fault as well. Used by the polling thread
// only.

#include "DeviceContext.h"
#include "Ftd2xx.h"
#include "TalvonDevice.h"

class SilenceWatch
{
public:
    // More empty passes than this over more than FaultNoDataMs are a fault.
    static constexpr int FaultEmptyReads = 5;
    static constexpr DWORD FaultNoDataMs = 3125;

    // Fault lines go to context, which outlives the object.
    explicit SilenceWatch(const DeviceContext& context) : context(context) {}

    // Starts counting empty passes anew for every plate, all delivering at now.
    void Restart(DWORD now);
    void Delivered(int plate, DWORD now)
    {
        emptyReads[plate] = 0;
        lastDataTick[plate] = now;
    }
    void ReadNothing(int plate) { ++emptyReads[plate]; }
    // The empty passes in a row of the plate among the first `plates` that has been silent the
    // longest; 0 without plates.
    int MostEmptyReads(int plates) const;
    // Whether one of the first `plates` has been silent too long at now; logs the first such.
    bool Faulted(int plates, DWORD now) const;

private:
    const DeviceContext& context;
    int emptyReads[TalvonMaxDevices] = {};
    DWORD lastDataTick[TalvonMaxDevices] = {};
};
