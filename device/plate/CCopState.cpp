/*
 * Runs centre-of-pressure tracking on CDeviceManager. Start brings the manager up, finds the fz,
 * mx and my channels of the first plate, and only then registers the data callback that feeds
 * ProcessSample. ProcessSample clears the stored pair for each block, tests the load on the
 * block's first sample against the zero-level noise, and lets CopStates decide whether to keep the
 * new pair. stateLock guards copX, copY and newValue, which the callback writes and TakeLastCop,
 * CopAngle and CopDistance read. Shutdown does nothing before Start or after an earlier Shutdown.
 */
#include "CCopState.h"

#include "CDeviceManager.h"
#include "CSingleLock.h"

#include <algorithm>
#include <cmath>
#include <strings.h>

namespace {

constexpr double minimumNoise = 0.01;
constexpr double loadFactor = 5.0;

} // namespace

CCopState::CCopState(CDeviceManager& deviceManager) : manager(deviceManager)
{
}

void CCopState::Start()
{
    states.Restart();

    manager.Reset();
    handle = manager.Handle();
    // Automatic zeroing belongs to each plate, and the plates are found only by the start (and
    // again by every restart): each status that follows a discovery turns it on for them.
    manager.AddStatusCallback(CopStatusCallback, this);
    manager.EnableAutozero(true);
    manager.ReallocatePollBuffer(1.0);
    manager.Start();
    manager.ZeroNow();

    const DeviceInfo& first = handle->devices[0];
    // A negative channel count gives no channels, and a larger one stops at TalvonMaxChannels.
    const int channelCount = std::min(std::max(first.channelCount, 0), static_cast<int>(TalvonMaxChannels));
    for (int i = 0; i < channelCount; ++i) {
        // Channel names are fixed-width and need not end in a null, so each one is copied into a
        // buffer one byte longer, which stays terminated.
        char name[TalvonChannelNameSize + 1] = {};
        std::copy(first.channelNames[i], first.channelNames[i] + TalvonChannelNameSize, name);
        if (strcasecmp(name, "fz") == 0)
            fzIndex = i;
        else if (strcasecmp(name, "mx") == 0)
            mxIndex = i;
        else if (strcasecmp(name, "my") == 0)
            myIndex = i;
    }
    hasCop = fzIndex >= 0 && mxIndex >= 0 && myIndex >= 0;
    manager.AddDataCallback(CopDataCallback, this);
}

void CCopState::Shutdown()
{
    if (!handle)
        return;
    manager.RemoveDataCallback(CopDataCallback, this);
    manager.RemoveStatusCallback(CopStatusCallback, this);
    manager.StopAndResetBuffer();
    manager.Close(false);
    handle = nullptr;
}

bool CCopState::TakeLastCop(double* x, double* y, int* reserved)
{
    CSingleLock guard(&stateLock, true);
    if (x)
        *x = copX;
    // The stored y is handed out negated: with fz = 100 and mx = 5, copY is 0.05 and *y is -0.05.
    if (y)
        *y = -copY;
    if (reserved)
        *reserved = 0;
    const bool wasNew = newValue;
    newValue = false;
    return wasNew;
}

double CCopState::CopAngle()
{
    CSingleLock guard(&stateLock, true);
    // atan2 takes x first here, so the angle is measured from the +y axis towards +x, on the
    // stored (not negated) y.
    return std::atan2(copX, copY);
}

double CCopState::CopDistance()
{
    CSingleLock guard(&stateLock, true);
    return std::sqrt(copX * copX + copY * copY);
}

void TALVON_STDCALL CCopState::CopDataCallback(TalvonHandle, int count, int channels, const double* samples,
    void* userData)
{
    if (userData)
        static_cast<CCopState*>(userData)->ProcessSample(count, channels, samples);
}

void TALVON_STDCALL CCopState::CopStatusCallback(TalvonHandle, int, void* userData)
{
    // Asked again for what is already on, the plates change nothing, so a one-shot zero that
    // is under way stays.
    if (userData)
        static_cast<CCopState*>(userData)->manager.EnableAutozero(true);
}

void CCopState::ProcessSample(int count, int channels, const double* samples)
{
    if (count < 0) {
        // An overflow report leaves the error status as it is; any other fault clears it, once a
        // handle exists.
        if (count != StatusOverflow && handle)
            manager.ClearStatusError();
        return;
    }
    {
        CSingleLock guard(&stateLock, true);
        // The pair is cleared for every block, so a block rejected below leaves it at zero;
        // newValue keeps its state.
        copX = 0.0;
        copY = 0.0;
    }
    // An empty block has no first sample to look at.
    if (!hasCop || count == 0 || samples == nullptr || std::max({fzIndex, mxIndex, myIndex}) >= channels)
        return;
    // Only the first sample of the block is used.
    const double fz = samples[fzIndex];
    const double mx = samples[mxIndex];
    const double my = samples[myIndex];
    if (!handle || handle->deviceCount < 1)
        return;
    const double noise = manager.ZeroLevelNoise(0, fzIndex);
    if (noise <= minimumNoise)
        return;
    // With a noise of 0.2, the plate counts as loaded above an fz of 1.0.
    const bool loaded = fz > loadFactor * noise;

    if (states.Step(loaded)) {
        CSingleLock guard(&stateLock, true);
        // With fz = 100, mx = 5 and my = -3, this gives copX = 0.03 and copY = 0.05.
        copX = -(my / fz);
        copY = mx / fz;
        newValue = true;
    }
}
