#pragma once

#include "OwnedFolder.h"

#include <QByteArray>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Keeps one file of a folder at the latest contents it is given, written on a thread of its own
// (replaced whole by a rename, flushed first), so that a caller never waits for the disk. Contents
// given faster than once per interval are coalesced: only the latest is written, one interval
// after the write before it. Contents equal to the file's last written contents write nothing.
class CoalescedFileWriter
{
public:
    static constexpr int defaultIntervalMs = 250;

    CoalescedFileWriter(std::shared_ptr<const talvon::OwnedFolder> folder, std::string fileName, mode_t mode,
        int intervalMs = defaultIntervalMs);
    // Writes what is still pending first.
    ~CoalescedFileWriter();
    CoalescedFileWriter(const CoalescedFileWriter&) = delete;
    CoalescedFileWriter& operator=(const CoalescedFileWriter&) = delete;

    void write(QByteArray contents);
    // Returns once the latest contents given are on the disk (or their write has failed),
    // without waiting for the interval; false when that took longer than timeoutMs (-1: no limit).
    bool waitUntilWritten(int timeoutMs = -1);
    // How many times the file has been written.
    int writes() const;

private:
    void run();

    const std::shared_ptr<const talvon::OwnedFolder> folder;
    const std::string fileName;
    const mode_t mode;
    const int intervalMs;
    mutable std::mutex mutex;
    std::condition_variable changed;
    QByteArray pending;
    bool hasPending = false;
    // The contents of the last write, tried or done: equal contents are not written again.
    QByteArray lastWritten;
    bool hasWritten = false;
    bool writing = false;
    bool hurry = false;
    bool stopping = false;
    int writeCount = 0;
    std::thread thread;
};
