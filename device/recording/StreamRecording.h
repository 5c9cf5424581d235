#pragma once
// Recording what the plates send, byte for byte as read from their ports, with an XML description
// of the plates; and loading such a recording as playback plates in place of live ones. Each plate
// writes and reads its own data file (CUsbDevice); this unit names the files, writes and reads the
// description, and remembers the recording so that plates found anew after a restart go on into
// the same files.
//
// Paths are given in Windows form; paths on drive c: lie under the root folder.

#include "CUsbDevice.h"
#include "DeviceContext.h"
#include "TalvonDevice.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class StreamRecording
{
public:
    // Plates of a playback are made with context, and log lines go to it; it outlives the object.
    explicit StreamRecording(const DeviceContext& context) : context(context) {}
    using Plates = std::vector<std::unique_ptr<CUsbDevice>>;

    // Writes the description of plates (header record i describes plate i) to path and starts
    // each plate's data file, every file created new. False, logged, with nothing recording and
    // nothing of it left, when the description or a data file cannot be created (its name is
    // taken, by a link too) or written.
    bool Start(const std::string& path, const DeviceManagerHeader& header, const Plates& plates);
    // Closes every plate's file (also a playback file) and forgets the recording.
    void Stop(const Plates& plates);
    // After new plates were found: the same plates in the same order go on recording into their
    // files; any other set ends the recording, with a log line.
    void Resume(const Plates& plates);

    // Loads the description at path: the plates it describes, with their header records filled
    // from record 0 on and their data files opened. False when the description cannot be read, is
    // no regular file or has no root element.
    bool Load(const std::string& path, DeviceManagerHeader& header, Plates& plates);

    // The data file of plate index beside the description: its extension replaced by .dataN.
    static std::string DataFilePath(const std::string& descriptionPath, int index);

private:
    const DeviceContext& context;
    std::mutex mutex;
    // The recording going on: its description and the plates' serials in order; none when empty.
    std::string path;
    std::vector<std::string> serials;
};
