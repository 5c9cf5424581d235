#include "CDeviceManager.h"
#include "FreshRoot.h"
#include "SteppedClock.h"

#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace {

struct Call {
    int status;
    void* userData;
    bool operator==(const Call& other) const { return status == other.status && userData == other.userData; }
};

std::vector<Call> calls;
CDeviceManager* clearingManager = nullptr;

void TALVON_STDCALL recordStatus(TalvonHandle, int status, void* userData)
{
    calls.push_back({status, userData});
}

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
    CDeviceManagerTest() { calls.clear(); }
    FreshRoot root;
    CDeviceManager manager;
};

} // namespace

TEST_F(CDeviceManagerTest, StatusCallbacksRunOnChangesOnlyInRegistryOrderDespiteThrows)
{
    void* one = reinterpret_cast<void*>(1);
    void* two = reinterpret_cast<void*>(2);
    ASSERT_EQ(manager.AddStatusCallback(recordStatus, two), 0);
    ASSERT_EQ(manager.AddStatusCallback(recordStatus, one), 0);
    ASSERT_EQ(manager.AddStatusCallback(recordStatus, one), 0);
    ASSERT_EQ(manager.AddStatusCallback(throwingStatus, nullptr), 0);

    manager.SetStatus(StatusRunning);
    manager.SetStatus(StatusRunning);
    EXPECT_EQ(manager.Status(), StatusRunning);
    const bool throwingFirst = reinterpret_cast<std::uintptr_t>(throwingStatus) < reinterpret_cast<std::uintptr_t>(recordStatus);
    std::vector<Call> expected {{StatusRunning, one}, {StatusRunning, two}};
    expected.insert(throwingFirst ? expected.begin() : expected.end(), Call {StatusRunning, nullptr});
    EXPECT_EQ(calls, expected);

    EXPECT_EQ(manager.RemoveStatusCallback(recordStatus, two), 1);
    EXPECT_EQ(manager.RemoveStatusCallback(recordStatus, two), 0);
    EXPECT_EQ(manager.RemoveStatusCallback(nullptr, two), -1);
    EXPECT_EQ(manager.AddStatusCallback(nullptr, two), -1);
}

TEST_F(CDeviceManagerTest, ACallbackMayClearTheStatusInsideItsOwnDispatch)
{
    clearingManager = &manager;
    manager.AddStatusCallback(clearingStatus, nullptr);
    manager.SetStatus(StatusFault);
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
        manager.ReallocatePollBuffer(c.asked);
        EXPECT_EQ(manager.PollSeconds(), c.stored);
        EXPECT_EQ(manager.PollCapacity(), c.capacity);
    }
}

TEST_F(CDeviceManagerTest, FirstStartAfterLoadUsesTheDefaultAfterACloseTheLengthAskedFor)
{
    manager.Reset();
    manager.ReallocatePollBuffer(5.0);
    manager.Start();
    EXPECT_EQ(manager.PollSeconds(), 10.0);
    EXPECT_EQ(manager.PollCapacity(), 0);
    manager.StopAndResetBuffer();
    manager.Close(false);

    // The header still knows the plates of the last discovery.
    stagePlates(manager, 1, 6);
    manager.Reset();
    manager.ReallocatePollBuffer(5.0);
    EXPECT_EQ(manager.PollCapacity(), 5000);
    manager.Start();
    EXPECT_EQ(manager.PollSeconds(), 5.0);
    EXPECT_EQ(manager.PollCapacity(), 5000);
}

TEST_F(CDeviceManagerTest, RecordingQueryWithoutPlatesReportsNothingRunning)
{
    EXPECT_EQ(manager.RecordingCommand(5, "c:\\trial.xml"), 0);
    EXPECT_EQ(manager.RecordingCommand(0, ""), 0);
    EXPECT_EQ(manager.RecordingCommand(-1, ""), 0);
}

namespace {

// Records the library's threads and status changes, and can be told to act from inside them.
struct ThreadWatch {
    std::mutex mutex;
    std::map<int, std::thread::id> threadOfKind;
    std::vector<int> statuses;
    std::thread::id statusThread;
    std::function<void(int)> onStatus;

    static int TALVON_STDCALL procCreate(TalvonHandle, int kind, void* userData)
    {
        auto* watch = static_cast<ThreadWatch*>(userData);
        std::lock_guard<std::mutex> lock(watch->mutex);
        watch->threadOfKind[kind] = std::this_thread::get_id();
        return 0;
    }

    static void TALVON_STDCALL status(TalvonHandle, int status, void* userData)
    {
        auto* watch = static_cast<ThreadWatch*>(userData);
        {
            std::lock_guard<std::mutex> lock(watch->mutex);
            watch->statuses.push_back(status);
            watch->statusThread = std::this_thread::get_id();
        }
        if (watch->onStatus)
            watch->onStatus(status);
    }

    std::vector<int> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
};

class CDeviceManagerThreadsTest : public ::testing::Test
{
protected:
    CDeviceManagerThreadsTest()
    {
        manager.SetProcCreateCallback(ThreadWatch::procCreate, &watch);
        manager.AddStatusCallback(ThreadWatch::status, &watch);
    }
    ~CDeviceManagerThreadsTest() override { manager.Close(false); }

    FreshRoot root;
    SteppedClock clock;
    ThreadWatch watch;
    CDeviceManager manager;
};

} // namespace

TEST_F(CDeviceManagerThreadsTest, StartWithoutPlatesReturnsAfterTheFirstDiscoveryWithNoDevices)
{
    EXPECT_EQ(manager.DataPoll(60, std::vector<double>(60).data(), nullptr), -6);
    ASSERT_EQ(manager.Start(), 0);
    EXPECT_EQ(manager.Status(), StatusNoDevices);
    EXPECT_EQ(watch.seen(), std::vector<int> {StatusNoDevices});
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        ASSERT_EQ(watch.threadOfKind.size(), 2u);
        const auto polling = watch.threadOfKind[TalvonPollingThread];
        const auto data = watch.threadOfKind[TalvonDataThread];
        EXPECT_NE(polling, data);
        EXPECT_NE(polling, std::this_thread::get_id());
        EXPECT_EQ(watch.statusThread, polling);
    }
    EXPECT_EQ(manager.DataPoll(60, std::vector<double>(60).data(), nullptr), -2);
    EXPECT_EQ(manager.Start(), 0);
    EXPECT_EQ(manager.Stop(), 0);
    EXPECT_EQ(manager.Stop(), 0);
    EXPECT_EQ(manager.DataPoll(60, std::vector<double>(60).data(), nullptr), -6);
}

TEST_F(CDeviceManagerThreadsTest, ControlCallsFromTheLibrarysThreadsOrCallbacksAreRefused)
{
    std::vector<int> results;
    watch.onStatus = [&](int status) {
        if (status != StatusNoDevices)
            return;
        results.push_back(manager.Start());
        results.push_back(manager.Stop());
        results.push_back(manager.StopAndResetBuffer());
        manager.Reset();
        manager.Close(false);
    };
    ASSERT_EQ(manager.Start(), 0);
    EXPECT_EQ(results, (std::vector<int> {-1, -1, -1}));
    // Neither the refused Close nor the refused Init removed anything or stopped the threads.
    EXPECT_EQ(manager.RemoveStatusCallback(ThreadWatch::status, &watch), 1);
    EXPECT_EQ(manager.DataPoll(60, std::vector<double>(60).data(), nullptr), -2);

    // A client thread inside a status callback, here the one that clears the status.
    watch.onStatus = [&](int) { results.push_back(manager.Stop()); };
    manager.AddStatusCallback(ThreadWatch::status, &watch);
    manager.ClearStatusError();
    EXPECT_EQ(results.back(), -1);
    EXPECT_EQ(manager.Stop(), 0);
}

TEST_F(CDeviceManagerThreadsTest, AStartAfterAStopThatGaveUpWaitsForTheOldThreadsToEnd)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool blocked = false;
    bool released = false;
    watch.onStatus = [&](int status) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!armed || status != StatusNoDevices)
            return;
        blocked = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    };
    ASSERT_EQ(manager.Start(), 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        armed = true;
    }
    // The next retry reports no devices again, from the polling thread, and hangs there.
    manager.ClearStatusError();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return blocked; }));
    }
    EXPECT_EQ(manager.Stop(), 0);
    EXPECT_EQ(manager.Start(), -1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        armed = false;
        released = true;
    }
    changed.notify_all();
    EXPECT_TRUE(eventually([&] { return manager.Start() == 0; }));
    EXPECT_EQ(manager.Stop(), 0);
}

TEST_F(CDeviceManagerThreadsTest, DataPollChecksItsArgumentsAndRetriesNothingWhenEmpty)
{
    // A buffer made from the plates an earlier discovery left in the header.
    stagePlates(manager, 1, 6);
    manager.ReallocatePollBuffer(2.0);
    ASSERT_EQ(manager.Start(), 0);
    std::vector<double> buffer(60);
    int channels = -1;
    EXPECT_EQ(manager.DataPoll(5, buffer.data(), &channels), -1);
    EXPECT_EQ(manager.DataPoll(-6, buffer.data(), &channels), -1);
    EXPECT_EQ(manager.DataPoll(0, buffer.data(), &channels), -1);
    EXPECT_EQ(manager.DataPoll(60, nullptr, &channels), -1);
    EXPECT_EQ(manager.DataPoll(60, buffer.data(), &channels), 0);
    EXPECT_EQ(channels, -1);
    EXPECT_EQ(manager.Stop(), 0);
}
