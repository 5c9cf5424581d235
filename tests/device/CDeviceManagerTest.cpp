/*
 * Tests the manager's registries of data, status and device-sort callbacks, status dispatch, Reset
 * and Close, poll buffer sizing, recording commands without plates, and its per-context settings.
 * The free callbacks all append to the shared calls vector. The fixture constructor clears that
 * vector, so each test sees only its own calls. clearingStatus reaches its manager through
 * clearingManager, which must be set before that callback is registered. Tests stage state by
 * writing into the header from Handle() through a const_cast, as a discovery would have left it.
 */
#include "CDeviceManager.h"
#include "FreshRoot.h"
#include "ScopedDeviceSettings.h"

#include <cmath>
#include <limits>
#include <vector>
#include <gtest/gtest.h>

namespace {

// One recorded callback invocation; operator== lets EXPECT_EQ compare whole vectors of calls.
struct Call {
    int status;
    void* userData;
    bool operator==(const Call& other) const { return status == other.status && userData == other.userData; }
};

// Shared by every callback, so the C-style callbacks need no state of their own.
std::vector<Call> calls;
CDeviceManager* clearingManager = nullptr;

void TALVON_STDCALL recordStatus(TalvonHandle, int status, void* userData)
{
    calls.push_back({status, userData});
}

// Records before throwing, so the test can see that it ran and that dispatch still reached the
// others.
void TALVON_STDCALL throwingStatus(TalvonHandle, int status, void*)
{
    calls.push_back({status, nullptr});
    throw 1;
}

// Answers every status with a clear, from inside the callback, as the server does.
void TALVON_STDCALL clearingStatus(TalvonHandle, int status, void* userData)
{
    calls.push_back({status, userData});
    if (status != StatusOk)
        clearingManager->ClearStatusError();
}

// No-op callbacks, used only to fill the data and sort registries.
void TALVON_STDCALL ignoreData(TalvonHandle, int, int, const double*, void*) {}
void TALVON_STDCALL ignoreSort(DeviceInfo*, int, int*, void*) {}

// Stages plates in the header as a discovery would have left them.
void stagePlates(CDeviceManager& manager, int count, int channelsEach)
{
    auto* header = const_cast<DeviceManagerHeader*>(manager.Handle());
    header->deviceCount = count;
    for (int i = 0; i < count; ++i)
        header->devices[i].channelCount = channelsEach;
}

class CDeviceManagerTest : public ::testing::Test
{
protected:
    // Clears the calls left by earlier tests.
    CDeviceManagerTest() { calls.clear(); }
    FreshRoot root;
    CDeviceManager manager {LibraryContext()};
};

} // namespace

TEST_F(CDeviceManagerTest, StatusCallbacksRunOnChangesOnlyInRegistryOrderDespiteThrows)
{
    void* one = reinterpret_cast<void*>(1);
    void* two = reinterpret_cast<void*>(2);
    ASSERT_EQ(manager.AddStatusCallback(recordStatus, two), 0);
    ASSERT_EQ(manager.AddStatusCallback(recordStatus, one), 0);
    // Registering the same pair again returns 0 but adds no second entry: only one call with user
    // data one is expected.
    ASSERT_EQ(manager.AddStatusCallback(recordStatus, one), 0);
    ASSERT_EQ(manager.AddStatusCallback(throwingStatus, nullptr), 0);

    manager.SetStatus(StatusRunning);
    // A second SetStatus with an unchanged status dispatches nothing.
    manager.SetStatus(StatusRunning);
    EXPECT_EQ(manager.Status(), StatusRunning);
    // Entries run in order of callback address, then user data, not in the order they were added,
    // so the throwing callback's place depends on where its function lies relative to
    // recordStatus.
    const bool throwingFirst = reinterpret_cast<std::uintptr_t>(throwingStatus) < reinterpret_cast<std::uintptr_t>(recordStatus);
    std::vector<Call> expected {{StatusRunning, one}, {StatusRunning, two}};
    expected.insert(throwingFirst ? expected.begin() : expected.end(), Call {StatusRunning, nullptr});
    EXPECT_EQ(calls, expected);

    EXPECT_EQ(manager.RemoveStatusCallback(recordStatus, two), 1);
    EXPECT_EQ(manager.RemoveStatusCallback(recordStatus, two), 0);
    // A null callback gives -1 for both remove and add. A missing pair gives 0 and a removed one
    // gives 1.
    EXPECT_EQ(manager.RemoveStatusCallback(nullptr, two), -1);
    EXPECT_EQ(manager.AddStatusCallback(nullptr, two), -1);
}

TEST_F(CDeviceManagerTest, ACallbackMayClearTheStatusInsideItsOwnDispatch)
{
    clearingManager = &manager;
    manager.AddStatusCallback(clearingStatus, nullptr);
    manager.SetStatus(StatusFault);
    // The clear inside the fault dispatch causes a nested StatusOk dispatch, which is recorded
    // after the fault.
    EXPECT_EQ(calls, (std::vector<Call> {{StatusFault, nullptr}, {StatusOk, nullptr}}));
    EXPECT_EQ(manager.Status(), StatusOk);
}

TEST_F(CDeviceManagerTest, InitKeepsRegistrationsCloseRemovesThem)
{
    manager.AddDataCallback(ignoreData, nullptr);
    manager.AddStatusCallback(recordStatus, nullptr);
    manager.AddDeviceSortCallback(ignoreSort, nullptr);
    auto* header = const_cast<DeviceManagerHeader*>(manager.Handle());
    header->status = StatusFault;
    header->magic = 0;

    // Reset restores the magic value and sets the status to Ok without calling any status
    // callback, and keeps all three registrations.
    manager.Reset();
    EXPECT_EQ(manager.Status(), StatusOk);
    EXPECT_EQ(header->magic, TalvonMagic);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(manager.RemoveDataCallback(ignoreData, nullptr), 1);
    EXPECT_EQ(manager.RemoveStatusCallback(recordStatus, nullptr), 1);
    EXPECT_EQ(manager.RemoveDeviceSortCallback(ignoreSort, nullptr), 1);

    manager.AddDataCallback(ignoreData, nullptr);
    manager.AddStatusCallback(recordStatus, nullptr);
    manager.AddDeviceSortCallback(ignoreSort, nullptr);
    header->status = StatusFault;
    // Close(false) also resets the status silently but empties all three registries.
    manager.Close(false);
    EXPECT_EQ(manager.Status(), StatusOk);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(manager.RemoveDataCallback(ignoreData, nullptr), 0);
    EXPECT_EQ(manager.RemoveStatusCallback(recordStatus, nullptr), 0);
    EXPECT_EQ(manager.RemoveDeviceSortCallback(ignoreSort, nullptr), 0);
}

TEST_F(CDeviceManagerTest, PollBufferSizeFollowsTheLengthAskedFor)
{
    stagePlates(manager, 2, 6);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const struct {
        double asked;
        double stored;
        int capacity;
    } cases[] = {
        {5.0, 5.0, 5000},
        {2.9, 2.9, 2000},
        {-3.0, 10.0, 10000},
        // Sound forms: no buffer of 0 samples, no size from a number that is none or too big.
        {0.5, 0.5, 1000},
        {nan, 10.0, 10000},
        {infinity, 10.0, 10000},
        {1e12, 10.0, 10000},
        {0.0, 0.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        // From the cases, the capacity is the whole seconds asked for, at least one, times 1000:
        // 2.9 gives 2000 and 0.5 gives 1000. Negative, NaN, infinite and too-large values store 10
        // and give 10000, and only exactly 0 gives no buffer.
        manager.ReallocatePollBuffer(c.asked);
        EXPECT_EQ(manager.PollSeconds(), c.stored);
        EXPECT_EQ(manager.PollCapacity(), c.capacity);
    }
}

TEST_F(CDeviceManagerTest, RecordingQueryWithoutPlatesReportsNothingRunning)
{
    // With no plates, the query 5, the stop 0 and the unknown command -1 all return 0.
    EXPECT_EQ(manager.RecordingCommand(5, "c:\\trial.xml"), 0);
    EXPECT_EQ(manager.RecordingCommand(0, ""), 0);
    EXPECT_EQ(manager.RecordingCommand(-1, ""), 0);
}


// The sequence check a client switches belongs to the manager's own context.
TEST(CDeviceManagerContext, SwitchingTheSequenceCheckLeavesOtherContextsAlone)
{
    DeviceContext first = LibraryContext();
    DeviceContext second = LibraryContext();
    first.settings.seqNumChecking = second.settings.seqNumChecking = true;
    CDeviceManager firstManager {first};
    CDeviceManager secondManager {second};
    // Read before the switch so the check compares against the library's own value, whatever it
    // is.
    const bool libraryChecks = LibraryContext().settings.seqNumChecking;

    // The manager changes the context it was built with, so first changes while second and the
    // library context do not.
    firstManager.EnableSeqNumberCheck(false);
    EXPECT_FALSE(first.settings.seqNumChecking);
    EXPECT_TRUE(second.settings.seqNumChecking);
    EXPECT_EQ(LibraryContext().settings.seqNumChecking, libraryChecks);
}
