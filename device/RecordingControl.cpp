/*
 * Front end for recording and playback. Recording requests pass to StreamRecording with the plate
 * list held under its lock. A playback deletes the current plates, loads the recorded ones, and
 * installs them through Host while acquisition is stopped. The switch file starts a recording at
 * each start of acquisition and ends it at each stop. Recordings started this way take a name
 * built from the current time, made unique against existing files.
 */
#include "RecordingControl.h"

#include "FileAttributes.h"
#include "PlateDiscovery.h"
#include "TalvonRoot.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace {

const char* const recordingSwitchFile = "c:\\enabletalvondevicedatalogging.txt";
const char* const switchRecordingPath = "c:\\talvondevicedata-%u";
// Names tried after the one of the time is taken: "-1", "-2" and so on appended.
constexpr int switchNameTries = 100;

bool RecordingSwitchOn()
{
    // Only the existence of the switch file matters; its attributes are ignored.
    return GetFileAttributesA(recordingSwitchFile) != INVALID_FILE_ATTRIBUTES;
}

bool NameTaken(const std::string& windowsPath)
{
    struct stat status {};
    // A name counts as taken when lstat finds it, and also when lstat fails for any reason other
    // than a missing entry.
    return lstat(talvon::localPathForWindowsPath(windowsPath).c_str(), &status) == 0 || errno != ENOENT;
}

// The first name of a switch recording at seconds whose description and data files for plates
// plates are all free; empty when there is none.
std::string FreeSwitchPath(unsigned seconds, std::size_t plates)
{
    char timed[64];
    std::snprintf(timed, sizeof timed, switchRecordingPath, seconds);
    // The timed name is tried first, then the same name with -1 through -100 appended: 101 names
    // in all.
    for (int attempt = 0; attempt <= switchNameTries; ++attempt) {
        const std::string path = attempt == 0 ? timed : timed + ("-" + std::to_string(attempt));
        bool taken = NameTaken(path);
        // A name is free only when the description and every plate's data file are all free.
        for (std::size_t i = 0; !taken && i < plates; ++i)
            taken = NameTaken(StreamRecording::DataFilePath(path, static_cast<int>(i)));
        if (!taken)
            return path;
    }
    return {};
}

} // namespace

RecordingControl::RecordingControl(const DeviceContext& context, DeviceManagerHeader& header, PlateList& plates, Host& host)
    : context(context), header(header), plates(plates), host(host)
{
}

int RecordingControl::Command(int type, const std::string& path)
{
    switch (type) {
    case RecordingStop:
        Stop();
        return RecordingStop;
    case RecordingRecord:
        if (!Start(path))
            return RecordingFailed;
        // A start that succeeds without any plate recording answers RecordingNothing.
        return IsRecording() ? RecordingRecord : RecordingNothing;
    case RecordingPlayBack:
        return StartPlayback(path) ? RecordingPlayBack : RecordingFailed;
    default:
        // A running playback is reported ahead of any recording.
        return playbackMode ? RecordingPlayBack : IsRecording() ? RecordingRecord : RecordingNothing;
    }
}

void RecordingControl::Stop()
{
    // The stop walks the list under the lock, so a restart cannot remove a plate while it runs.
    plates.Locked([this](const PlateList::Plates& list) { recording.Stop(list); });
    playbackMode = false;
}

bool RecordingControl::IsRecording() const
{
    return plates.Locked([](const PlateList::Plates& list) {
        return std::any_of(list.begin(), list.end(), [](const std::unique_ptr<CUsbDevice>& plate) { return plate->IsRecording(); });
    });
}

bool RecordingControl::Start(const std::string& path)
{
    // Recording is refused while a playback runs.
    if (playbackMode) {
        context.LogMessage("ERROR: cannot record to %s while playing back", path.c_str());
        return false;
    }
    return plates.Locked([&](const PlateList::Plates& list) { return recording.Start(path, header, list); });
}

bool RecordingControl::StartPlayback(const std::string& path)
{
    // The playback plates replace the list, which the polling thread must not be reading.
    if (!host.AcquisitionStopped()) {
        context.LogMessage("ERROR: playback of %s can only start while acquisition is stopped", path.c_str());
        return false;
    }
    Stop();
    plates.DeleteAll();
    // The header is emptied first, so it does not describe deleted plates if the load fails.
    header.deviceCount = 0;
    header.syncAll = 0;
    PlateList::Plates loaded;
    if (!recording.Load(path, header, loaded)) {
        // After a failed load the list stays empty.
        host.ChangeStatus(StatusNoDevices);
        return false;
    }
    // The count is set before SyncAllFlag, which reads it.
    header.deviceCount = static_cast<int>(loaded.size());
    header.syncAll = SyncAllFlag(header);
    // The list was emptied above, so loaded receives no plates back.
    host.InstallPlates(loaded);
    playbackMode = true;
    host.ChangeStatus(StatusRunning);
    return true;
}

void RecordingControl::StartOnSwitch()
{
    if (playbackMode || !RecordingSwitchOn())
        return;
    // The names follow the clock, so others can foresee them: a taken name is skipped, and the
    // files are created new all the same.
    const unsigned seconds = static_cast<unsigned>(std::time(nullptr));
    // The plate count, read under the lock, tells how many data files the name must leave free.
    const std::string path = FreeSwitchPath(seconds, plates.Locked([](const PlateList::Plates& list) { return list.size(); }));
    if (path.empty()) {
        context.LogMessage("ERROR: every name for the recording at %u is taken; nothing recorded", seconds);
        return;
    }
    Start(path);
}

void RecordingControl::StopOnSwitch()
{
    // Without the switch file, a stop of acquisition leaves a client's recording running.
    if (RecordingSwitchOn())
        Stop();
}

DWORD RecordingControl::PlaybackDueIn(DWORD limit) const
{
    // For example, with a limit of 50 and plates due in 20 and 30, the answer is 20.
    DWORD dueIn = limit;
    for (const std::unique_ptr<CUsbDevice>& plate : plates.All())
        dueIn = std::min(dueIn, plate->PlaybackDueIn());
    return dueIn;
}
