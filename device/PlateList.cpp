/*
 * Client operations applied to every plate under the list's lock, and the bookkeeping that decides
 * when the combined autozero state is reported again. Each operation takes the lock once and walks
 * the whole list. A reset of the reported state, or a change in what the plates answer, makes the
 * next TakeAutozeroChange return the new state rather than AutozeroUnchanged.
 */
#include "PlateList.h"

#include "TalvonDevice.h"

void PlateList::DeleteAll()
{
    // The plates are swapped into a local under the lock, so their destructors run only when
    // deleted goes out of scope, after the lock is released.
    Plates deleted;
    Locked([&](Plates& list) { deleted.swap(list); });
}

void PlateList::ZeroNow()
{
    CSingleLock guard(&lock, true);
    // A report of 0 makes the next TakeAutozeroChange hand over whatever state the zeroing leads
    // to.
    reportedAutozero = 0;
    for (const std::unique_ptr<CUsbDevice>& plate : plates)
        plate->ZeroNow();
}

void PlateList::EnableAutozero(bool on)
{
    CSingleLock guard(&lock, true);
    bool changed = false;
    for (const std::unique_ptr<CUsbDevice>& plate : plates)
        changed = plate->EnableAutozero(on) || changed;
    // Asked again for what is already so (the server does on every status), the state reported
    // last stands; reporting it anew would call for the same answer again.
    if (changed)
        reportedAutozero = 0;
}

int PlateList::AutozeroState() const
{
    CSingleLock guard(&lock, true);
    // The first plate whose state is not done decides the result; for example, with states done,
    // running and off, the answer is running.
    for (const std::unique_ptr<CUsbDevice>& plate : plates) {
        const int state = plate->ZeroingState();
        if (state != AutozeroDone)
            return state;
    }
    return plates.empty() ? AutozeroOff : AutozeroDone;
}

void PlateList::SetLowpassWindow(int n)
{
    CSingleLock guard(&lock, true);
    for (const std::unique_ptr<CUsbDevice>& plate : plates)
        plate->SetLowpassWindow(n);
}

double PlateList::ZeroNoise(int device, int channel) const
{
    CSingleLock guard(&lock, true);
    // A bad plate index and a bad channel index give the same error value.
    if (device < 0 || device >= static_cast<int>(plates.size()))
        return ErrorBadHandle;
    const CUsbDevice& plate = *plates[static_cast<std::size_t>(device)];
    if (channel < 0 || channel >= plate.Decoding().channelCount)
        return ErrorBadHandle;
    return plate.ZeroNoise(channel);
}

int PlateList::TakeAutozeroChange()
{
    const int state = AutozeroState();
    if (state == reportedAutozero)
        return AutozeroUnchanged;
    reportedAutozero = state;
    return state;
}
