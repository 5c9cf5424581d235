#pragma once
// The manager's plates, in the order of the header's records, and the combined autozero state
// reported last. While the polling thread runs only it changes the list, under the lock; client
// threads hold the lock while they walk the list, so that a restart cannot take a plate from
// under them.

#include "CCriticalSection.h"
#include "CSingleLock.h"
#include "CUsbDevice.h"

#include <atomic>
#include <memory>
#include <vector>

class PlateList
{
public:
    using Plates = std::vector<std::unique_ptr<CUsbDevice>>;

    PlateList() = default;
    PlateList(const PlateList&) = delete;
    PlateList& operator=(const PlateList&) = delete;

    // The list without the lock: for the polling thread, and for any thread while it does not run.
    Plates& All() { return plates; }
    const Plates& All() const { return plates; }
    int Count() const { return static_cast<int>(plates.size()); }

    // Runs body with the list under the lock and returns what it returns.
    template <typename Body>
    decltype(auto) Locked(Body body)
    {
        CSingleLock guard(&lock, true);
        return body(plates);
    }
    template <typename Body>
    decltype(auto) Locked(Body body) const
    {
        CSingleLock guard(&lock, true);
        return body(static_cast<const Plates&>(plates));
    }
    // Destroys every plate, closing its port and data file outside the lock.
    void DeleteAll();

    // Client operations on every plate, under the lock.
    // Zeroes every plate now; the autozero state is reported anew.
    void ZeroNow();
    // Switches autozero; the state is reported anew only when a plate changed.
    void EnableAutozero(bool on);
    // The first plate's state that is not done, else done; off without plates.
    int AutozeroState() const;
    void SetLowpassWindow(int n);
    // The zero-level noise of a plate's channel; ErrorBadHandle for a plate or channel that is not there.
    double ZeroNoise(int device, int channel) const;

    // For the polling thread: the combined autozero state when it differs from the one reported
    // last, which it then becomes; AutozeroUnchanged when it is the same.
    static constexpr int AutozeroUnchanged = -1;
    int TakeAutozeroChange();
    // The next state is reported whatever it is.
    void ForgetAutozeroReport() { reportedAutozero = 0; }

private:
    Plates plates;
    mutable CCriticalSection lock;
    std::atomic<int> reportedAutozero {0};
};
