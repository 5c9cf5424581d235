/*
 * Records what the device library hands its client and runs a device manager over simulated plates
 * on a stepped clock. The three static callbacks cast the opaque pointer back to a ClientWatch and
 * append under its one mutex. The const accessors return copies taken under that same lock, so a
 * test thread can read while library threads write. ManagerRig hooks the watch's thread-start
 * callback to the clock, so the polling thread drives time and the data thread follows it.
 */
#include "ManagerRig.h"

#include "Eventually.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>

using namespace talvon::sim;

int TALVON_STDCALL ClientWatch::ProcCreate(TalvonHandle, int threadKind, void* watch)
{
    auto* self = static_cast<ClientWatch*>(watch);
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->threads[threadKind] = std::this_thread::get_id();
    }
    // The hook runs after the lock is released, so a slow or blocking hook never holds the watch's
    // mutex.
    if (self->onThreadStart)
        self->onThreadStart(threadKind);
    return 0;
}

void TALVON_STDCALL ClientWatch::Status(TalvonHandle, int status, void* watch)
{
    auto* self = static_cast<ClientWatch*>(watch);
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seenStatuses.push_back(status);
    }
    if (self->onStatus)
        self->onStatus(status);
}

void TALVON_STDCALL ClientWatch::Data(TalvonHandle, int count, int channels, const double* samples, void* watch)
{
    auto* self = static_cast<ClientWatch*>(watch);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->seenBlocks.push_back({count, channels, std::this_thread::get_id()});
    // Samples come interleaved by sample: with count 2 and channels 3, the rows are samples[0..3)
    // and samples[3..6). A negative count is kept as a block but adds no rows, which is how
    // faultReports finds it.
    for (int i = 0; i < count; ++i)
        self->seenValues.emplace_back(samples + i * channels, samples + (i + 1) * channels);
}

std::map<int, std::thread::id> ClientWatch::threadsByKind() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return threads;
}

std::vector<int> ClientWatch::statuses() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return seenStatuses;
}

std::vector<int> ClientWatch::statusesSince(int from) const
{
    const std::vector<int> seen = statuses();
    // When `from` was never seen, find gives end and the result is empty.
    const auto first = std::find(seen.begin(), seen.end(), from);
    return std::vector<int>(first, seen.end());
}

bool ClientWatch::sawStatus(int status) const
{
    const std::vector<int> seen = statuses();
    return std::find(seen.begin(), seen.end(), status) != seen.end();
}

std::vector<ClientWatch::Block> ClientWatch::blocks() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return seenBlocks;
}

std::vector<int> ClientWatch::faultReports() const
{
    std::vector<int> reports;
    for (const Block& block : blocks()) {
        if (block.count < 0)
            reports.push_back(block.count);
    }
    return reports;
}

long long ClientWatch::samples() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<long long>(seenValues.size());
}

std::vector<std::vector<double>> ClientWatch::values() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return seenValues;
}

ManagerRig::ManagerRig(const std::string& scenario, double speed)
    : plates(scenario)
    , clock(speed, [this](DWORD milliseconds) { plates.driver().advance(static_cast<Nanos>(milliseconds) * kNanosPerMs); })
{
    client.onThreadStart = [this](int threadKind) {
        if (threadKind == TalvonPollingThread)
            clock.DriveFromThisThread();
        else if (threadKind == TalvonDataThread)
            clock.FollowFromThisThread();
    };
    manager.SetProcCreateCallback(ClientWatch::ProcCreate, &client);
    manager.AddStatusCallback(ClientWatch::Status, &client);
}

int ManagerRig::start()
{
    // Marking the clock as waiting for its driver keeps this thread's waits inside Start from
    // moving time. A failed Start leaves no polling thread to take over, so the mark is withdrawn.
    clock.AwaitDriver(true);
    const int result = manager.Start();
    if (result != 0)
        clock.AwaitDriver(false);
    return result;
}

ManagerRig::~ManagerRig()
{
    // Close runs in the body, before any member is destroyed, while the plates and clock the
    // manager works against still exist.
    manager.Close(false);
    // What the library logged tells why a test failed.
    if (::testing::Test::HasFailure()) {
        for (const std::string& line : plates.log.lines())
            std::printf("library log: %s\n", line.c_str());
    }
}

void ManagerRig::control(const std::string& line)
{
    const std::string answer = plates.driver().control(line);
    // rfind from position 0 matches only at the start, so this requires the answer to begin with
    // "OK".
    EXPECT_EQ(answer.rfind("OK", 0), 0u) << line << ": " << answer;
}

std::vector<double> ManagerRig::callTimesMs(const std::string& function)
{
    std::vector<double> times;
    for (const CallRecord& record : plates.callRecords(function))
        times.push_back(static_cast<double>(record.time) / kNanosPerMs);
    return times;
}

bool ManagerRig::letTimePass(DWORD milliseconds)
{
    const DWORD from = clock.TickCount();
    // The DWORD difference stays right even if the tick count wraps between the two reads.
    return eventually([&] { return clock.TickCount() - from >= milliseconds; });
}
