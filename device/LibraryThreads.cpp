/*
 * Creates and stops the manager's polling and data threads and keeps their handles. Start makes
 * both threads. Stop signals the shared stop event and waits for both threads together, then
 * either closes their handles or moves them to abandoned. EarlierEnded later checks the abandoned
 * threads without waiting and closes them once all have ended.
 */
#include "LibraryThreads.h"

#include "DeviceClock.h"

LibraryThreads::~LibraryThreads()
{
    for (HANDLE thread : abandoned)
        CloseHandle(thread);
}

bool LibraryThreads::EarlierEnded()
{
    if (abandoned.empty())
        return true;
    // With a time-out of 0 and waitAll set, the result is WAIT_OBJECT_0 only when every abandoned
    // thread has ended; otherwise the handles are kept for a later check.
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(abandoned.size()), abandoned.data(), TRUE, 0);
    if (woke != WAIT_OBJECT_0)
        return false;
    for (HANDLE thread : abandoned)
        CloseHandle(thread);
    abandoned.clear();
    return true;
}

bool LibraryThreads::Start(LPTHREAD_START_ROUTINE pollingEntry, LPTHREAD_START_ROUTINE dataEntry, void* argument)
{
    // Created suspended so that its priority is raised before it runs any of its code.
    HANDLE pollingThread = CreateThread(nullptr, 0, pollingEntry, argument, CREATE_SUSPENDED, nullptr);
    if (!pollingThread) {
        context.LogMessage("ERROR: unable to create the polling thread");
        return false;
    }
    polling = pollingThread;
    SetThreadPriority(pollingThread, THREAD_PRIORITY_TIME_CRITICAL);
    ResumeThread(pollingThread);
    data = CreateThread(nullptr, 0, dataEntry, argument, 0, nullptr);
    // By this point the polling thread is running and polling is set, so Started is true and Stop
    // is what ends it.
    if (!data) {
        context.LogMessage("ERROR: unable to create the data thread");
        return false;
    }
    return true;
}

bool LibraryThreads::PollingEnded() const
{
    // Any result other than a time-out, a failed wait included, counts as ended.
    return WaitForSingleObject(polling, 0) != WAIT_TIMEOUT;
}

void LibraryThreads::Stop()
{
    if (!polling)
        return;
    stopEvent.Signal();
    const HANDLE threads[2] = {polling.load(), data};
    // With no data thread the count is 1, so the wait covers only the polling handle and never
    // receives the null in the second slot.
    const DWORD count = data ? 2 : 1;
    // Waits on the replaceable clock, so a test can make the time-out pass at once.
    if (DeviceClock::Current().WaitForObjects(count, threads, true, StopWaitMs) == WAIT_OBJECT_0) {
        for (DWORD i = 0; i < count; ++i)
            CloseHandle(threads[i]);
    } else {
        context.LogMessage("ERROR: the library's threads did not end within %u ms, leaving them", StopWaitMs);
        abandoned.insert(abandoned.end(), threads, threads + count);
    }
    // Cleared on both paths, so Started turns false even when the threads were given up on.
    polling = nullptr;
    data = nullptr;
}

void LibraryThreads::SetPollingPriority(int priority)
{
    if (HANDLE thread = polling)
        SetThreadPriority(thread, priority);
}
