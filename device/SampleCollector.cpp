/*
 * The polling thread's work on the plates, in two steps. ReadAll reads every plate and reports
 * faults and silence. It returns the fewest samples any plate delivered, capped by the buffer's
 * room. Fill then builds combined samples, each holding every plate's channels in list order, and
 * stores them in the poll buffer. When there are several plates, CPlateSync decides when their
 * samples line up. A change between sequence filling and idle is reported as a status.
 */
#include "SampleCollector.h"

#include "DeviceClock.h"

#include <algorithm>

SampleCollector::SampleCollector(const DeviceContext& context, DeviceManagerHeader& header, PlateList& plates,
    PollBuffer& pollBuffer, CPlateSync& plateSync, CPlateSync::Host& host)
    : context(context), header(header), plates(plates), pollBuffer(pollBuffer), plateSync(plateSync), host(host)
{
    // Silence is measured from construction until the first restart.
    RestartSilenceWatch();
}

int SampleCollector::ReadAll(bool playingBack)
{
    int result = 0;
    const DWORD now = DeviceClock::Current().TickCount();
    // Taken at once, so that a clear asked for during the pass is not lost.
    const bool emptyFirst = pollBuffer.TakeClearRequest();
    for (int i = 0; i < plates.Count(); ++i) {
        CUsbDevice& plate = *plates.All()[static_cast<std::size_t>(i)];
        // The plates' own buffers are emptied in the same pass as the poll buffer's clear.
        if (emptyFirst)
            plate.ResetBuffers();
        // A negative ReadData result is an error code; otherwise it is replaced by the plate's
        // decoded sample count.
        int samples = plate.ReadData();
        if (samples >= 0)
            samples = plate.DecodedSamples();
        if (samples > 0)
            samples = std::min<int>(samples, pollBuffer.Room());
        if (samples > 0) {
            silence.Delivered(i, now);
            // The result is the smallest positive count; with plates delivering 12, 8 and 0, it is
            // 8.
            result = result == 0 ? samples : std::min(result, samples);
        } else if (samples == 0) {
            // During playback, empty reads are not counted toward silence.
            if (!playingBack)
                silence.ReadNothing(i);
        } else {
            context.LogMessage("DEVICE FAULT: Got an error while reading device %s: error # %d", plate.Serial(), samples);
            host.SetFaulted();
            // The record index matches the plate's place in the list.
            header.devices[i].lastReadError = samples;
        }
    }
    if (silence.Faulted(plates.Count(), now))
        host.SetFaulted();
    return result;
}

void SampleCollector::Fill(int n)
{
    // Nothing is filled when the plates' channel total differs from the buffer's, for example
    // after the plates changed without a rebuild.
    if (host.Faulted() || n <= 0 || !pollBuffer.WritePosition() || !PlatesFitPollBuffer())
        return;
    n = std::min<int>(n, pollBuffer.Room());
    const bool reportFilling = reportSequenceFill;
    bool idle = true;
    PlateList::Plates& list = plates.All();
    while (n > 0) {
        // With one plate, filling stops once its decoded samples run out.
        if (list.size() > 1) {
            if (!plateSync.CheckSync(list, header.syncAll == 1, header.devices[0].sampling))
                break;
        } else if (list.front()->DecodedSamples() == 0) {
            break;
        }
        double* slot = pollBuffer.WritePosition();
        bool complete = true;
        for (const std::unique_ptr<CUsbDevice>& plate : list) {
            // Each plate writes its channels right after the previous plate's.
            const int written = plate->ProcessSamples(slot);
            // A plate that writes nothing leaves the sample incomplete; it is not stored and its
            // slot is reused.
            if (written == 0)
                complete = false;
            slot += written;
            if (reportFilling && plate->SequenceState().filling)
                idle = false;
        }
        // n counts stored samples only, so samples still being averaged do not use it up.
        if (complete && pollBuffer.StoreSample())
            --n;
    }
    if (reportFilling && idle != sequenceFillIdle) {
        sequenceFillIdle = idle;
        host.ChangeStatus(idle ? StatusSyncRestored : StatusSequenceFill);
    }
}

bool SampleCollector::PlatesFitPollBuffer() const
{
    int channels = 0;
    for (const std::unique_ptr<CUsbDevice>& plate : plates.All())
        channels += plate->Decoding().channelCount;
    // Without plates there is nothing to fill.
    return plates.Count() > 0 && channels == pollBuffer.Channels();
}

void SampleCollector::RestartSilenceWatch()
{
    silence.Restart(DeviceClock::Current().TickCount());
}

int SampleCollector::MostEmptyReads() const
{
    return silence.MostEmptyReads(plates.Count());
}

void SampleCollector::Reset()
{
    // Sequence-fill reporting stays off until turned on again.
    reportSequenceFill = false;
    sequenceFillIdle = true;
}
