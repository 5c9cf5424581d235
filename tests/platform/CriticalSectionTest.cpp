/*
 * Tests that a critical section is recursive for its owner. The test thread enters it twice, and a
 * second thread running enterAndLeave stays blocked until the section has been left twice.
 */
#include "CriticalSection.h"
#include "SyncApi.h"
#include "ThreadApi.h"

#include <gtest/gtest.h>

namespace {

DWORD enterAndLeave(void* parameter)
{
    auto* section = static_cast<CRITICAL_SECTION*>(parameter);
    EnterCriticalSection(section);
    LeaveCriticalSection(section);
    return 0;
}

} // namespace

TEST(CriticalSection, OwnerMayEnterAgainOthersWaitUntilItIsLeftAsOftenAsEntered)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    const HANDLE other = CreateThread(nullptr, 0, enterAndLeave, &section, 0, nullptr);
    ASSERT_NE(other, nullptr);
    // A short wait times out because the other thread is still blocked in EnterCriticalSection.
    EXPECT_EQ(WaitForSingleObject(other, 20), WAIT_TIMEOUT);
    LeaveCriticalSection(&section);
    EXPECT_EQ(WaitForSingleObject(other, 20), WAIT_TIMEOUT);
    LeaveCriticalSection(&section);
    EXPECT_EQ(WaitForSingleObject(other, 10000), WAIT_OBJECT_0);
    CloseHandle(other);
    DeleteCriticalSection(&section);
}
