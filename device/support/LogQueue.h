#pragma once
// The library's log: LogMessage queues finished lines and a writer thread of the lowest priority
// appends them to "talvondevicelog.txt" in the temporary-files folder. The first batch of a process
// is preceded by one separator line with the date and time.
//
// The log stays bounded. A message that was written less than an hour ago is counted instead of
// written again. When it comes after that hour it is written again, and when it leaves the sixteen
// messages remembered or the writer stops it is not; either way, when it came in between, a line
// "NOTE: repeated N times since last written: <message>" says so first. A line that would take the file past its
// limit (4 MiB) first moves the file to "talvondevicelog.old.txt", replacing the one there, and
// the new file begins with a separator line.
//
// The file is reached from the temporary folder without following a link, and written only when it
// is a regular file of this user's with one link; anything else is refused with an "ERROR:" line
// naming it, and the lines wait. What waits is bounded (1 MiB, each line counted with its
// keeping): beyond it the oldest lines are dropped, and once the file can be written again a line
// "NOTE: N lines dropped while the log could not be written" stands where they were.

#include "CEvent.h"
#include "CMutex.h"
#include "DeviceLog.h"
#include "OwnedFolder.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

class LogQueue : public DeviceLog
{
public:
    using Observer = void (*)(const char* message, void* context);

    static constexpr long long DefaultFileLimit = 4LL * 1024 * 1024;
    static constexpr LONGLONG RepeatWindowMs = 3600LL * 1000;
    static constexpr std::size_t RememberedMessages = 16;
    static constexpr std::size_t DefaultQueueLimit = 1024 * 1024;

    // Logging off: lines are formatted and dropped; no thread is started and no file created.
    explicit LogQueue(bool logging, long long fileLimit = DefaultFileLimit, std::size_t queueLimit = DefaultQueueLimit);
    ~LogQueue() override;
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Queues the line "%f: %s": the milliseconds since the queue was made and the message, cut
    // to 4095 characters. Starts the writer when none runs.
    void LogMessage(const char* format, va_list arguments) override;

    void StartLogWriter();
    // Queues the counts of repeated messages, then asks the writer to write what is queued and
    // end; waits up to 800 ms for it.
    void StopLogWriter();
    // The oldest queued line, or none; the count of lines dropped before it comes first.
    std::unique_ptr<char[]> PopLogLine();
    // Shows every message from now on (also with Logging off) to observer, on the thread that
    // logs it; null ends that. For tests that check what is logged.
    void SetObserver(Observer observer, void* context);

private:
    // A message written lately, and how often it came since without being written.
    struct Remembered {
        std::string message;
        LONGLONG writtenAtMs;
        int repeats;
    };

    static DWORD LogWriterThread(void* queue);
    // Appends everything queued to the file; when the file cannot be opened the lines stay queued.
    void WriteQueuedLines();
    // The log file opened for appending in folder; null, the reason logged once, when refused.
    std::FILE* OpenLog(const talvon::OwnedFolder& folder);
    // Moves a full file aside and opens a new one; null when that fails.
    std::FILE* Rotate(const talvon::OwnedFolder& folder, std::FILE* file, long long& size);
    // Logs why the file cannot be written, once until it can be again.
    void Refused(const std::string& reason);
    // Shows message to the observer and queues it as LogMessage does; true when it was queued.
    bool Log(const char* message, double stampMs);
    // False when message is a repeat to be counted only. Under the lock.
    bool Admit(const char* message, double stampMs);
    // The count line of a message that has repeats; the count starts again. Under the lock.
    void QueueRepeats(Remembered& entry, double stampMs, LONGLONG nowMs);
    // Appends a line; beyond the limit drops the oldest and counts them. Under the lock.
    void Queue(double stampMs, const char* message);
    void PushLine(std::unique_ptr<char[]> line, bool front);
    double StampMs() const;

    const bool logging;
    const long long fileLimit;
    const std::size_t queueLimit;
    LONGLONG frequency = 1;
    LONGLONG counterAtLoad = 0;
    CMutex lock;
    std::deque<std::unique_ptr<char[]>> lines;
    // What the queued lines take, as counted against queueLimit; the lines dropped since the last
    // count was written.
    std::size_t queuedBytes = 0;
    unsigned long long droppedLines = 0;
    // Most recently written or counted first.
    std::deque<Remembered> remembered;
    Observer observer = nullptr;
    void* observerContext = nullptr;
    CEvent stopEvent {true};
    CEvent wakeEvent {false};
    // Serialises starting and stopping the writer, so that two writers never run at once.
    CMutex writerLock;
    HANDLE writerThread = nullptr;
    std::atomic<bool> writerRunning {false};
    // Used by the writer thread only.
    bool firstBatch = true;
    // Why the file could not be written last; empty when it could.
    std::string refusal;
};
