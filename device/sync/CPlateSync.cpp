#include "CPlateSync.h"


#include <algorithm>
#include <cmath>

namespace {

// More 8-bit wraps of a plate's sequence byte than this without a sync rollover: its cable is
// missing.
constexpr int wrapsWithoutCable = 7;
// Plates further apart than this many seconds of samples are not brought back into step.
constexpr double repairableSeconds = 2.5;

// Takes one sample of every plate and discards it; true when afterwards no plate fills.
bool DiscardOneEach(CPlateSync::Plates& plates)
{
    double scratch[TalvonMaxChannels];
    bool clean = true;
    for (const std::unique_ptr<CUsbDevice>& plate : plates) {
        plate->ProcessSamples(scratch);
        clean = clean && !plate->SequenceState().filling;
    }
    return clean;
}

} // namespace

CPlateSync::CPlateSync(Host& host)
    : host(host)
{
}

void CPlateSync::Discovered(bool syncAll)
{
    syncLost = false;
    syncPending = syncAll;
    syncBaselinePending = true;
}

void CPlateSync::Reset()
{
    syncLost = false;
    syncPending = false;
    syncBaselinePending = true;
}

void CPlateSync::AlignSync(Plates& plates, int& n)
{
    DiscardOneEach(plates);
    --n;
    // Alignment waits for data as long as it takes, but no longer than the plates keep
    // delivering: the fault rules of the read end it too.
    while (!host.StopRequested() && !host.Faulted()) {
        if (n <= 0) {
            n = host.ReadAgain();
            continue;
        }
        const bool clean = DiscardOneEach(plates);
        --n;
        if (clean) {
            syncLost = false;
            syncPending = false;
            return;
        }
    }
}

bool CPlateSync::CheckSync(Plates& plates, bool syncAll, int firstSampling)
{
    const int count = std::min(static_cast<int>(plates.size()), static_cast<int>(TalvonMaxDevices));
    int seq[TalvonMaxDevices] = {};
    bool wrapped = false;
    bool complete = true;
    bool allRolledOver = true;
    for (int i = 0; i < count; ++i) {
        const CUsbDevice& plate = *plates[static_cast<std::size_t>(i)];
        seq[i] = plate.SequenceState().sequence;
        if (plate.SequenceState().rollovers == 0)
            allRolledOver = false;
        if (plate.SequenceState().wraps > wrapsWithoutCable && !plate.Context().settings.disableSyncCable)
            wrapped = true;
        if (plate.DecodedSamples() == 0)
            complete = false;
    }
    if (wrapped != missingSyncCable) {
        missingSyncCable = wrapped;
        if (wrapped) {
            host.ChangeStatus(StatusMissingSyncCable);
        } else {
            host.ChangeStatus(StatusSyncRestored);
            ResetSyncCounters(plates);
            // The plates have just been emptied.
            complete = false;
        }
    }
    if (!complete)
        return false;
    if (syncAll && !syncPending && !missingSyncCable && allRolledOver) {
        if (syncBaselinePending) {
            syncBaselinePending = false;
            SetBaseline(plates, seq);
        }
        // The leader: the first plate with the greatest sequence above 0, else the first plate
        // (a new baseline gives the first plate 0, so this is the first greatest there too).
        int leader = 0;
        int leading = 0;
        for (int i = 0; i < count; ++i) {
            if (seq[i] > leading) {
                leading = seq[i];
                leader = i;
            }
        }
        // Every plate is held against the leader; a sample taken right after an adjustment could
        // find a plate emptied by it and cost the others theirs, so it waits for the next check.
        for (int i = 0; i < count; ++i) {
            if (seq[i] != seq[leader]) {
                AdjustSync(plates, leader, seq, firstSampling);
                return false;
            }
        }
    }
    return true;
}

bool CPlateSync::AdjustSync(Plates& plates, int leader, const int* seq, int firstSampling)
{
    const int limit = static_cast<int>(repairableSeconds * firstSampling);
    const int count = std::min(static_cast<int>(plates.size()), static_cast<int>(TalvonMaxDevices));
    bool result = false;
    for (int i = 0; i < count; ++i) {
        if (i == leader)
            continue;
        CUsbDevice& plate = *plates[static_cast<std::size_t>(i)];
        const int diff = seq[leader] - seq[i];
        if (diff > limit) {
            plate.Context().LogMessage("NOTE: Devices apparently out of sync (%d), setting lost sync and faulted flag", diff);
            syncLost = true;
            host.SetFaulted();
            result = true;
        } else if (diff < 0) {
            plate.Context().LogMessage("NOTE: Sync difference less than zero (%d), setting lost sync and faulted flag", diff);
            syncLost = true;
            host.SetFaulted();
            result = true;
        } else if (diff > 0) {
            plate.Context().LogDiagnostic("DIAG: Adjusting sync of device %s - %s by %d", plate.Serial(), i == 0 ? "master" : "slave", diff);
        }
        if (!syncLost && !host.Faulted() && diff > 0)
            result = DropSamples(plate, diff);
    }
    return result;
}

void CPlateSync::SetBaseline(Plates& plates, int* seq)
{
    // Each plate's count runs from the first rollover it saw, and plates started at different
    // times may have seen different ones first; their counts say nothing about one another.
    // Where in the rollover period each plate's last frame lies does, for all of them hear the
    // same pulses; that phase fixes each plate's lead on the first plate up to whole periods, and
    // the samples each has waiting (all buffers end at the latest read) fix the periods.
    const CUsbDevice& first = *plates.front();
    const int firstWaiting = first.DecodedSamples() + first.PendingFillCount();
    const int count = std::min(static_cast<int>(plates.size()), static_cast<int>(TalvonMaxDevices));
    for (int i = 0; i < count; ++i) {
        CUsbDevice& plate = *plates[static_cast<std::size_t>(i)];
        const int period = CUsbDevice::RolloverPeriod;
        const int phase = ((plate.SequenceState().lastSequenceByte - first.SequenceState().lastSequenceByte) % period + period) % period;
        const int rough = firstWaiting - (plate.DecodedSamples() + plate.PendingFillCount());
        const int periods = static_cast<int>(std::lround(static_cast<double>(rough - phase) / period));
        seq[i] = phase + periods * period;
        plate.AlignSequence(seq[i]);
    }
}

void CPlateSync::ResetSyncCounters(Plates& plates)
{
    for (const std::unique_ptr<CUsbDevice>& plate : plates) {
        plate->ClearSequenceState();
        plate->ResetBuffers();
    }
    syncBaselinePending = true;
}

bool DropSamples(CUsbDevice& plate, int count)
{
    double scratch[TalvonMaxChannels];
    for (int dropped = 0; dropped < count; ++dropped) {
        if (plate.DecodedSamples() + plate.PendingFillCount() < 1) {
            plate.Context().LogDiagnostic("DIAG: Unable to read enough data to correct sync, needed %d more", count - dropped);
            return true;
        }
        plate.ProcessSamples(scratch);
    }
    return false;
}
