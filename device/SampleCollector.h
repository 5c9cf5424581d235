#pragma once
// The polling thread's pass over the plates: reading each, watching for a plate fallen silent,
// and combining the plates' samples, in step when there are several, into the poll buffer.

#include "CPlateSync.h"
#include "DeviceContext.h"
#include "PlateList.h"
#include "PollBuffer.h"
#include "SilenceWatch.h"
#include "TalvonDevice.h"

#include <atomic>

class SampleCollector
{
public:
    // header describes the plates in the list. Faults and status changes go to host, the
    // manager's side of the plates' sync. All of them outlive the object.
    SampleCollector(const DeviceContext& context, DeviceManagerHeader& header, PlateList& plates, PollBuffer& pollBuffer,
        CPlateSync& plateSync, CPlateSync::Host& host);
    SampleCollector(const SampleCollector&) = delete;
    SampleCollector& operator=(const SampleCollector&) = delete;

    // Reads every plate once: the fewest new samples of the plates that delivered, at most what
    // fits the poll buffer. A read error or a plate silent too long faults the plates; in
    // playback, passes without data are not counted.
    int ReadAll(bool playingBack);
    // Under the poll buffer's lock: appends up to n samples combined from every plate.
    void Fill(int n);

    // Starts counting empty passes anew for every plate.
    void RestartSilenceWatch();
    // The empty passes in a row of the plate that has been silent the longest.
    int MostEmptyReads() const;

    // Whether the start and end of filling lost frames are reported as status changes; any
    // thread may switch it.
    void ReportSequenceFill(bool on) { reportSequenceFill = on; }
    // Nothing reported and no filling going on.
    void Reset();

private:
    // Whether the plates' channels make up the poll buffer's samples.
    bool PlatesFitPollBuffer() const;

    const DeviceContext& context;
    DeviceManagerHeader& header;
    PlateList& plates;
    PollBuffer& pollBuffer;
    CPlateSync& plateSync;
    CPlateSync::Host& host;
    SilenceWatch silence {context};
    std::atomic<bool> reportSequenceFill {false};
    bool sequenceFillIdle = true;
};
