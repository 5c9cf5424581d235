#pragma once
// The handles of the manager's two threads, the polling thread and the data thread, and of the
// threads a stop gave up waiting for, which a new start waits out. The manager says what the
// threads run and when they start and stop.

#include "CEvent.h"
#include "DeviceContext.h"
#include "ThreadApi.h"

#include <atomic>
#include <vector>

class LibraryThreads
{
public:
    static constexpr DWORD StopWaitMs = 35000;

    // Log lines go to context; stopEvent asks the threads to end. Both outlive the object.
    LibraryThreads(const DeviceContext& context, CEvent& stopEvent) : context(context), stopEvent(stopEvent) {}
    // Closes the handles of the threads given up on; the owner stops running threads first.
    ~LibraryThreads();
    LibraryThreads(const LibraryThreads&) = delete;
    LibraryThreads& operator=(const LibraryThreads&) = delete;

    // Whether the threads of a start are there, until Stop; read on any thread.
    bool Started() const { return polling != nullptr; }
    // True when no thread of an earlier start that Stop gave up on is still running.
    bool EarlierEnded();
    // Neither the threads of a start nor ones given up on.
    bool NoneRunning() { return !Started() && EarlierEnded(); }
    // Starts the polling thread at time-critical priority, then the data thread, both with
    // argument. False, logged, when one cannot be made; a polling thread made is left to Stop.
    bool Start(LPTHREAD_START_ROUTINE pollingEntry, LPTHREAD_START_ROUTINE dataEntry, void* argument);
    bool PollingEnded() const;
    // Signals the stop event and waits up to StopWaitMs for the threads to end; those that do not
    // are given up on. Nothing without a start.
    void Stop();
    void SetPollingPriority(int priority);

private:
    const DeviceContext& context;
    CEvent& stopEvent;
    std::atomic<HANDLE> polling {nullptr};
    HANDLE data = nullptr;
    // They keep running, so they keep their handles until a later call sees them end.
    std::vector<HANDLE> abandoned;
};
