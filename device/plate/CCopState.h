#pragma once
// The centre-of-pressure service behind the ForcePlate exports: it brings the library up on its
// own and watches the first plate. It waits until the plate has been unloaded for a while, then
// until it has been loaded for a while, and from then on keeps the centre of pressure of every
// data block while the load stays.

#include "CMutex.h"
#include "CopStates.h"
#include "TalvonDevice.h"

class CDeviceManager;

class CCopState
{
public:
    explicit CCopState(CDeviceManager& manager);
    CCopState(const CCopState&) = delete;
    CCopState& operator=(const CCopState&) = delete;

    // Init, automatic zeroing (for the plates found now and after every restart), a one-second
    // poll buffer, start, a one-shot zero, the channel positions of the first plate and the data
    // callback.
    void Start();
    // Removes the callbacks, stops and closes the library.
    void Shutdown();

    int State() const { return states.State(); }
    bool HasCop() const { return hasCop; }
    // Copies the last pair; true when it is new since the last call. Each pointer may be null.
    bool TakeLastCop(double* x, double* y, int* reserved);
    double CopAngle();
    double CopDistance();
    // One data block (or a fault report, count < 0).
    void ProcessSample(int count, int channels, const double* samples);

private:
    static void TALVON_STDCALL CopDataCallback(TalvonHandle handle, int count, int channels, const double* samples,
        void* userData);
    static void TALVON_STDCALL CopStatusCallback(TalvonHandle handle, int status, void* userData);

    CDeviceManager& manager;
    TalvonHandle handle = nullptr;
    int fzIndex = -1;
    int mxIndex = -1;
    int myIndex = -1;
    bool hasCop = false;
    double copX = 0.0;
    double copY = 0.0;
    bool newValue = false;
    CMutex stateLock;
    CopStates states;
};
