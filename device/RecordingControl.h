#pragma once
// Recording the plates' streams and playing a recording back in place of the plates, as a
// client asks or as the recording switch file says; and whether a playback runs.

#include "DeviceContext.h"
#include "Ftd2xx.h"
#include "PlateList.h"
#include "StreamRecording.h"
#include "TalvonDevice.h"

#include <atomic>
#include <string>

class RecordingControl
{
public:
    // What starting a playback asks of the manager.
    class Host
    {
    public:
        // Whether none of the manager's threads runs, so that the plate list may be replaced.
        virtual bool AcquisitionStopped() = 0;
        // Puts plates in the list in place of the ones there, which are left in plates.
        virtual void InstallPlates(PlateList::Plates& plates) = 0;
        virtual void ChangeStatus(int status) = 0;

    protected:
        ~Host() = default;
    };

    // plates is the manager's list and header holds their records; they, host and context
    // outlive the object.
    RecordingControl(const DeviceContext& context, DeviceManagerHeader& header, PlateList& plates, Host& host);
    RecordingControl(const RecordingControl&) = delete;
    RecordingControl& operator=(const RecordingControl&) = delete;

    // The recording request: type 0 stops either and answers 0; 1 starts recording and answers
    // 1 (0 when there is no plate to record, -1 when the files cannot be written or a playback
    // runs); 2 loads a playback and answers 2 (-1 when the description cannot be loaded or
    // acquisition runs); any other type answers 2 during playback, 1 while recording, else 0.
    int Command(int type, const std::string& path);
    // Ends a recording or a playback.
    void Stop();
    bool IsRecording() const;
    bool Start(const std::string& path);
    bool StartPlayback(const std::string& path);
    bool PlayingBack() const { return playbackMode; }

    // While the switch file exists, every start of acquisition records to a new description
    // named by the time, and every stop ends the recording.
    void StartOnSwitch();
    void StopOnSwitch();
    // Under the plate list's lock, after new plates were put in the list.
    void Resume() { recording.Resume(plates.All()); }
    // In playback: how long until a plate's next record is due, at most limit.
    DWORD PlaybackDueIn(DWORD limit) const;

private:
    const DeviceContext& context;
    DeviceManagerHeader& header;
    PlateList& plates;
    Host& host;
    StreamRecording recording {context};
    std::atomic<bool> playbackMode {false};
};
