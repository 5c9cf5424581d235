#pragma once
// Keeping several plates on one sync cable in step: their alignment after a discovery, the check
// before each combined sample with its adjustment, the watch for a missing cable and the reset of
// the counters. Each plate extends its frames' sequence numbers (CUsbDevice::UpdateSequence);
// these are compared here. Runs on the polling thread; only the missing-cable flag is read
// elsewhere.

#include "CUsbDevice.h"

#include <atomic>
#include <memory>
#include <vector>

class CPlateSync
{
public:
    using Plates = std::vector<std::unique_ptr<CUsbDevice>>;

    // What keeping the plates in step asks of the device manager.
    class Host
    {
    public:
        // Waits for the plates' data as the polling thread does, then reads every plate: the
        // whole samples that all plates that delivered can give.
        virtual int ReadAgain() = 0;
        virtual bool StopRequested() = 0;
        virtual bool Faulted() = 0;
        // Marks the plates faulted, which has them all restarted.
        virtual void SetFaulted() = 0;
        virtual void ChangeStatus(int status) = 0;

    protected:
        ~Host() = default;
    };

    explicit CPlateSync(Host& host);
    CPlateSync(const CPlateSync&) = delete;
    CPlateSync& operator=(const CPlateSync&) = delete;

    // After a discovery: alignment is due when every plate is synchronized (syncAll).
    void Discovered(bool syncAll);
    // talvon_Init: nothing is due but a new baseline; the missing-cable flag stays.
    void Reset();
    bool AlignmentPending() const { return syncPending; }
    bool LostSync() const { return syncLost; }
    bool MayBeMissingSyncCable() const { return missingSyncCable; }

    // Discards samples of every plate until a pass in which no plate fills missing samples;
    // n is the read pass's sample count and is used up. Returns early when a stop is asked for
    // or the plates fault.
    void AlignSync(Plates& plates, int& n);
    // Before each combined sample of more than one plate: false means take none now.
    // firstSampling is the first plate's sampling rate in its header record.
    bool CheckSync(Plates& plates, bool syncAll, int firstSampling);
    // Brings every plate behind the leader up to it by dropping its oldest samples; true when
    // the plates are out of step beyond repair (faulted) or a plate ran out of samples.
    bool AdjustSync(Plates& plates, int leader, const int* seq, int firstSampling);
    // Clears every plate's sequence state and buffers; the next check sets a new baseline.
    void ResetSyncCounters(Plates& plates);

private:
    // Sets every plate's sequence to its lead in frames on the first plate.
    void SetBaseline(Plates& plates, int* seq);

    Host& host;
    bool syncPending = false;
    bool syncLost = false;
    bool syncBaselinePending = true;
    std::atomic<bool> missingSyncCable {false};
};

// Takes and discards up to count samples of the plate; true when it ran out first.
bool DropSamples(CUsbDevice& plate, int count);
