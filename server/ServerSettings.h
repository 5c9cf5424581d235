#pragma once

#include "CoalescedFileWriter.h"
#include "OwnedFolder.h"

#include <QString>
#include <QVariantMap>
#include <memory>
#include <string>

// The server's four settings kept in Config.ini, with the ranges accepted from the file and from
// a client's CONFIG request. The file is reached from its opened folder, never through a link:
// read only when a regular file with one link, and replaced whole by a rename.
class ServerSettings
{
public:
    // Without a folder nothing is loaded or saved.
    explicit ServerSettings(std::shared_ptr<const talvon::OwnedFolder> folder = nullptr,
        std::string fileName = "Config.ini");

    // Values missing from the file or out of range keep their defaults; a value not taken as
    // written is named on the debug output with the value used instead.
    void load();
    // The four settings in the general section; anything else the file held is not kept. Written
    // on a thread of its own, a few times a second at most, so that a flood of changes costs the
    // caller nothing and the disk little; the latest settings always reach the file.
    void save();
    // Returns once the latest save is on the disk; false when that took longer than timeoutMs
    // (-1: no limit).
    bool waitUntilSaved(int timeoutMs = -1);

    // Applies the settings of a CONFIG request that are in range and saves them once when any
    // changed. True when the port changed.
    bool apply(const QVariantMap& request);

    // Writes the four settings into a GETCONFIG or CONFIG reply.
    void report(QVariantMap& reply) const;

    float autostartStillnessLevel = 25.0f;
    int autostartStillnessSeconds = 5;
    int keepResultsAge = 7;
    int serverPort = 80;

private:
    std::shared_ptr<const talvon::OwnedFolder> folder;
    std::string fileName;
    // None without a folder.
    std::unique_ptr<CoalescedFileWriter> writer;
};
