/*
 * Checks CreateThread, ResumeThread and the thread priority functions. Probe is shared between the
 * test and probeThread: the thread fills in its id and nice value and then sets ran. The test
 * reads those fields only after waiting on the thread's handle, which signals when the thread
 * ends. The optional go event holds the thread until the test releases it.
 */
#include "ProcessApi.h"
#include "SyncApi.h"
#include "ThreadApi.h"

#include <atomic>
#include <sys/resource.h>
#include <gtest/gtest.h>

namespace {

struct Probe {
    std::atomic<bool> ran {false};
    DWORD idSeen = 0;
    int niceSeen = 0;
    HANDLE go = nullptr;
};

// Returns 7 as the thread's exit code; the tests check only the values it records.
DWORD probeThread(void* parameter)
{
    auto* probe = static_cast<Probe*>(parameter);
    if (probe->go)
        WaitForSingleObject(probe->go, 10000);
    probe->idSeen = GetCurrentThreadId();
    // On Linux nice values are per thread, so this reads the probe thread's own nice value.
    probe->niceSeen = getpriority(PRIO_PROCESS, 0);
    probe->ran = true;
    return 7;
}

} // namespace

TEST(ThreadApi, SuspendedThreadRunsOnlyAfterResumeAndItsHandleSignalsItsEnd)
{
    Probe probe;
    DWORD id = 0;
    const HANDLE thread = CreateThread(nullptr, 0, probeThread, &probe, CREATE_SUSPENDED, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    // A suspended thread has not run: its handle stays unsignalled and ran stays false.
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    EXPECT_FALSE(probe.ran);

    // ResumeThread returns the suspend count before the call: 1 for a thread created suspended,
    // and 0 once it has already been resumed.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(probe.ran);
    EXPECT_EQ(probe.idSeen, id);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(ResumeThread(thread), 0u);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(ThreadApi, LowerPriorityIsAppliedAndEveryPriorityIsRecorded)
{
    Probe probe;
    probe.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE thread = CreateThread(nullptr, 0, probeThread, &probe, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
    // Raising may be refused by the system; it is still accepted and recorded.
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
    // 3 is not one of the accepted priority values, so the call fails with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(SetThreadPriority(thread, 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    const int niceBefore = getpriority(PRIO_PROCESS, 0);
    // Lowest priority becomes a nice value of at least 10 in that thread only. With niceBefore 0
    // the thread sees 10, with 15 it keeps 15, and the calling thread's value is unchanged.
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_LOWEST));
    ResumeThread(thread);
    SetEvent(probe.go);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(probe.niceSeen, std::max(niceBefore, 10));
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), niceBefore);
    CloseHandle(thread);
    CloseHandle(probe.go);
}

TEST(ThreadApi, BadArgumentsFail)
{
    // A null start routine is refused with a null handle.
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(ResumeThread(nullptr), static_cast<DWORD>(-1));
    EXPECT_FALSE(SetThreadPriority(nullptr, THREAD_PRIORITY_NORMAL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetThreadPriority(nullptr), THREAD_PRIORITY_ERROR_RETURN);
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A handle of another kind is not a thread, so ResumeThread fails with (DWORD)-1.
    EXPECT_EQ(ResumeThread(event), static_cast<DWORD>(-1));
    CloseHandle(event);
}
