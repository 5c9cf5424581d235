#pragma once

#include "CDeviceManager.h"
#include "PlateRig.h"
#include "ScopedDeviceSettings.h"
#include "SteppedClock.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// What a client of the device manager sees: thread starts, status changes and data blocks.
class ClientWatch
{
public:
    struct Block {
        int count;
        int channels;
        std::thread::id thread;
    };

    static int TALVON_STDCALL ProcCreate(TalvonHandle handle, int threadKind, void* watch);
    static void TALVON_STDCALL Status(TalvonHandle handle, int status, void* watch);
    static void TALVON_STDCALL Data(TalvonHandle handle, int count, int channels, const double* samples, void* watch);

    std::map<int, std::thread::id> threadsByKind() const;
    std::vector<int> statuses() const;
    // The statuses seen since the first one equal to `from`, that one included.
    std::vector<int> statusesSince(int from) const;
    bool sawStatus(int status) const;
    std::vector<Block> blocks() const;
    // Fault reports: the counts of blocks with a negative count.
    std::vector<int> faultReports() const;
    long long samples() const;
    // The samples delivered, each as its channel values.
    std::vector<std::vector<double>> values() const;

    // Called on every status change after it has been noted, outside the watch's lock.
    std::function<void(int status)> onStatus;
    // Called on each of the library's threads as it starts.
    std::function<void(int threadKind)> onThreadStart;

private:
    mutable std::mutex mutex;
    std::map<int, std::thread::id> threads;
    std::vector<int> seenStatuses;
    std::vector<Block> seenBlocks;
    std::vector<std::vector<double>> seenValues;
};

// A device manager over simulated plates on a stepped clock: the plates' time moves with the
// library's waits, at most `speed` times faster than the machine's time. The polling thread
// drives the time and the data thread follows it, so that what a client receives does not depend
// on how the machine schedules them. Before starting, the client's thread-start and status
// callbacks are registered; the data callback is not.
class ManagerRig
{
public:
    explicit ManagerRig(const std::string& scenario, double speed = 20.0);
    ~ManagerRig();
    ManagerRig(const ManagerRig&) = delete;
    ManagerRig& operator=(const ManagerRig&) = delete;

    void registerData() { manager.AddDataCallback(ClientWatch::Data, &client); }
    // Starts the manager so that its time runs from the polling thread's start on, not from
    // the waits of the thread starting it.
    int start();
    // A control line for the simulated world ("unplug", "ioerror plate=2").
    void control(const std::string& line);
    // The plate times of a driver function's calls, in milliseconds.
    std::vector<double> callTimesMs(const std::string& function);
    // Waits until the stepped clock has passed `milliseconds` more.
    bool letTimePass(DWORD milliseconds);

    PlateRig plates;
    SteppedClock clock;
    ClientWatch client;
    CDeviceManager manager {LibraryContext()};
};
