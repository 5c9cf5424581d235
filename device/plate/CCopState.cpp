#include "CCopState.h"

#include "CDeviceManager.h"
#include "CSingleLock.h"
#include "DeviceClock.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <strings.h>

namespace {

constexpr int startingMs = 1500;
constexpr int settleMs = 1000;
constexpr double minimumNoise = 0.01;
constexpr double loadFactor = 5.0;

} // namespace

CCopState::CCopState(CDeviceManager& deviceManager) : manager(deviceManager)
{
}

void CCopState::Start()
{
    RestartTimer(startTimer);
    RestartTimer(emptyTimer);
    RestartTimer(loadTimer);
    copState = CopStarting;

    manager.Reset();
    handle = manager.Handle();
    manager.EnableAutozero(true);
    manager.ReallocatePollBuffer(1.0);
    manager.Start();
    manager.ZeroNow();

    const DeviceInfo& first = handle->devices[0];
    const int channelCount = std::min(std::max(first.channelCount, 0), static_cast<int>(TalvonMaxChannels));
    for (int i = 0; i < channelCount; ++i) {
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
    manager.StopAndResetBuffer();
    manager.Close(false);
    handle = nullptr;
}

bool CCopState::TakeLastCop(double* x, double* y, int* reserved)
{
    CSingleLock guard(&stateLock, true);
    if (x)
        *x = copX;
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

void CCopState::ProcessSample(int count, int channels, const double* samples)
{
    if (count < 0) {
        if (count != StatusOverflow && handle)
            manager.ClearStatusError();
        return;
    }
    {
        CSingleLock guard(&stateLock, true);
        copX = 0.0;
        copY = 0.0;
    }
    // An empty block has no first sample to look at.
    if (!hasCop || count == 0 || samples == nullptr || std::max({fzIndex, mxIndex, myIndex}) >= channels)
        return;
    const double fz = samples[fzIndex];
    const double mx = samples[mxIndex];
    const double my = samples[myIndex];
    if (!handle || handle->deviceCount < 1)
        return;
    const double noise = manager.ZeroLevelNoise(0, fzIndex);
    if (noise <= minimumNoise)
        return;
    const bool loaded = fz > loadFactor * noise;

    switch (copState) {
    case CopStarting:
        if (ElapsedMilliseconds(startTimer) >= startingMs)
            EnterWaitEmpty();
        break;
    case CopWaitEmpty:
        if (loaded)
            EnterWaitEmpty();
        else if (ElapsedMilliseconds(emptyTimer) >= settleMs)
            EnterEmpty();
        break;
    case CopEmpty:
        if (!loaded)
            EnterEmpty();
        else if (ElapsedMilliseconds(loadTimer) >= settleMs)
            copState = CopLoaded;
        break;
    case CopLoaded:
        if (loaded) {
            CSingleLock guard(&stateLock, true);
            copX = -(my / fz);
            copY = mx / fz;
            newValue = true;
            RestartTimer(loadTimer);
        } else if (ElapsedMilliseconds(loadTimer) >= settleMs) {
            EnterWaitEmpty();
        }
        break;
    default:
        break;
    }
}

void CCopState::EnterWaitEmpty()
{
    copState = CopWaitEmpty;
    RestartTimer(emptyTimer);
    RestartTimer(loadTimer);
}

void CCopState::EnterEmpty()
{
    copState = CopEmpty;
    RestartTimer(emptyTimer);
    RestartTimer(loadTimer);
}

void CCopState::RestartTimer(LONGLONG& timer)
{
    timer = DeviceClock::Current().PerformanceCounter();
}

int CCopState::ElapsedMilliseconds(LONGLONG timer)
{
    DeviceClock& clock = DeviceClock::Current();
    const LONGLONG elapsed = clock.PerformanceCounter() - timer;
    const LONGLONG frequency = clock.PerformanceFrequency();
    // In two steps, so that a fine counter over a long wait cannot overflow.
    const LONGLONG ms = elapsed / frequency * 1000 + elapsed % frequency * 1000 / frequency;
    return static_cast<int>(std::min<LONGLONG>(ms, INT_MAX));
}
