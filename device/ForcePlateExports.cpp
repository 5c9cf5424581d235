// The ForcePlate exports: the centre-of-pressure interface. Each runs under the library's
// ForcePlate lock; nothing is thrown across the library boundary.

#include "CSingleLock.h"
#include "DeviceLibrary.h"

namespace {

// Runs body(library) under the ForcePlate lock; failed when it throws.
template <typename Result, typename Body>
Result Serialised(Result failed, Body body)
{
    // The guard lives inside the try, so it is released before the catch returns failed.
    DeviceLibrary& library = TheDeviceLibrary();
    try {
        CSingleLock guard(&library.forcePlateLock, true);
        return body(library);
    } catch (...) {
        return failed;
    }
}

} // namespace

extern "C" {

TALVON_API double TALVON_CDECL ForcePlateCopAngleRad(void)
{
    // Without a started instance the angle reads 0.0, the same value a failure gives.
    return Serialised(0.0, [](DeviceLibrary& l) { return l.copState ? l.copState->CopAngle() : 0.0; });
}

TALVON_API double TALVON_CDECL ForcePlateCopDistance(void)
{
    return Serialised(0.0, [](DeviceLibrary& l) { return l.copState ? l.copState->CopDistance() : 0.0; });
}

TALVON_API bool TALVON_CDECL ForcePlateGetLastCOPvalues(double* x, double* y, int* reserved)
{
    // Gives false when no instance exists, and then x and y are left untouched.
    return Serialised(false, [=](DeviceLibrary& l) { return l.copState && l.copState->TakeLastCop(x, y, reserved); });
}

TALVON_API bool TALVON_CDECL ForcePlateHasCopValues(void)
{
    return Serialised(false, [](DeviceLibrary& l) { return l.copState && l.copState->HasCop(); });
}

TALVON_API int TALVON_CDECL ForcePlateShutdown(void)
{
    // Returns 1 whether or not an instance existed, and also when the call throws; Shutdown runs
    // before the instance is destroyed.
    return Serialised(1, [](DeviceLibrary& l) {
        if (l.copState) {
            l.copState->Shutdown();
            l.copState.reset();
        }
        return 1;
    });
}

TALVON_API int TALVON_CDECL ForcePlateStart(void)
{
    // A start while an instance exists does nothing and still returns 1, so only one instance is
    // ever made.
    return Serialised(1, [](DeviceLibrary& l) {
        if (!l.copState) {
            l.copState.reset(new CCopState(l.manager));
            l.copState->Start();
        }
        return 1;
    });
}

TALVON_API int TALVON_CDECL ForcePlateState(void)
{
    // Returns -1 both when no instance exists and when the call throws.
    return Serialised(-1, [](DeviceLibrary& l) { return l.copState ? l.copState->State() : -1; });
}

TALVON_API int TALVON_CDECL ForcePlateZeroPlate(void)
{
    // Zeroes through the manager rather than the instance, but only while an instance exists; 0
    // otherwise.
    return Serialised(0, [](DeviceLibrary& l) {
        if (!l.copState)
            return 0;
        l.manager.ZeroNow();
        return 1;
    });
}

} // extern "C"
