#pragma once
// The library's log: LogMessage queues finished lines and a writer thread of the lowest priority
// appends them to "talvondevicelog.txt" in the temporary-files folder. The first batch of a process
// is preceded by one separator line with the date and time.

#include "CEvent.h"
#include "CMutex.h"
#include "DeviceLog.h"

#include <atomic>
#include <cstdarg>
#include <deque>
#include <memory>
#include <string>

class LogQueue : public DeviceLog
{
public:
    using Observer = void (*)(const char* message, void* context);

    // Logging off: lines are formatted and dropped; no thread is started and no file created.
    explicit LogQueue(bool logging);
    ~LogQueue() override;
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Queues the line "%f: %s": the milliseconds since the queue was made and the message, cut
    // to 4095 characters. Starts the writer when none runs.
    void LogMessage(const char* format, va_list arguments) override;

    void StartLogWriter();
    // Asks the writer to write what is queued and end; waits up to 800 ms for it.
    void StopLogWriter();
    // The oldest queued line, or none.
    std::unique_ptr<char[]> PopLogLine();
    // Shows every message from now on (also with Logging off) to observer, on the thread that
    // logs it; null ends that. For tests that check what is logged.
    void SetObserver(Observer observer, void* context);

private:
    static DWORD LogWriterThread(void* queue);
    // Appends everything queued to the file; when the file cannot be opened the lines stay queued.
    void WriteQueuedLines();

    const bool logging;
    LONGLONG frequency = 1;
    LONGLONG counterAtLoad = 0;
    CMutex lock;
    std::deque<std::unique_ptr<char[]>> lines;
    Observer observer = nullptr;
    void* observerContext = nullptr;
    CEvent stopEvent {true};
    CEvent wakeEvent {false};
    // Serialises starting and stopping the writer, so that two writers never run at once.
    CMutex writerLock;
    HANDLE writerThread = nullptr;
    std::atomic<bool> writerRunning {false};
    // Used by the writer thread only.
    std::string path;
    bool firstBatch = true;
};
