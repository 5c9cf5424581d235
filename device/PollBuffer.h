#pragma once
// The poll buffer: where the polling thread leaves the plates' combined samples, optionally
// averaged, for the data thread or a polling client to take out. Sample k holds
// Channels() doubles from k x Channels(), plate by plate; samples 0 .. Count()-1 are valid,
// oldest first. The lock guards the samples, the count and every copy out; the sizing is changed
// under it or while no thread runs. The averaging count is a client's setting; the sums belong
// to the filling thread.

#include "CMutex.h"
#include "CSingleLock.h"
#include "DeviceContext.h"
#include "Ftd2xx.h"
#include "TalvonDevice.h"

#include <atomic>
#include <memory>
#include <vector>

class PollBuffer
{
public:
    // Samples per second of buffer, whatever the plates' rates.
    static constexpr int SamplesPerSecond = 1000;
    static constexpr double DefaultSeconds = 10.0;
    // Averaging counts outside 2..MaxAveraging turn averaging off.
    static constexpr int MaxAveraging = 20;
    static constexpr int MaxChannels = TalvonMaxDevices * TalvonMaxChannels;

    // Log lines go to context, which outlives the buffer.
    explicit PollBuffer(const DeviceContext& context) : context(context) {}
    PollBuffer(const PollBuffer&) = delete;
    PollBuffer& operator=(const PollBuffer&) = delete;

    // Sizing. Makes trunc(seconds) seconds of samples of channels doubles each, unless a buffer
    // exists already; a length that is not positive (or too long to count) takes the default,
    // one below a second still gets one second. Without channels the length is only stored.
    void Allocate(double seconds, int channels);
    // Drops the buffer and makes it again for channels at the stored length, in one step.
    void Rebuild(int channels);
    // Drops the buffer and the stored length.
    void Free();
    double Seconds() const { return seconds; }
    int Channels() const { return channels; }
    int Capacity() const { return capacity; }
    int Count() const { return count; }
    // Samples that still fit.
    int Room() const { return capacity - count; }

    // Empties the buffer and asks the filling thread to empty the plates as well.
    void Clear();
    // Whether a clear was asked for since the last call.
    bool TakeClearRequest() { return clearRequested.exchange(false); }

    // Averaging over n samples for 2 <= n <= MaxAveraging, else off; false when n is the
    // count already set.
    bool SetAveraging(int n);
    // Drops the samples gathered towards the next average.
    void RestartAveraging();

    // Filling, on the polling thread. Runs body with the lock taken within waitMs: false, and
    // body not run, when it could not be taken.
    template <typename Body>
    bool Filling(DWORD waitMs, Body body)
    {
        CSingleLock guard(&lock);
        if (!guard.Lock(waitMs)) {
            LogLockTimeout(fillingLock);
            return false;
        }
        body();
        return true;
    }
    // Under Filling: the slot of the next sample, null without a buffer.
    double* WritePosition();
    // Under Filling: appends the sample at the write position, or adds it to the averaging sums;
    // true when a sample was appended.
    bool StoreSample();

    // The copy out of a polling client: the oldest whole samples that fit in capacity doubles
    // move to out and the rest to the front; their count, with channelsOut set when above 0.
    // 0 when the lock cannot be taken within waitMs, DataPollNoBuffer without a buffer.
    int CopyOut(int capacity, double* out, int* channelsOut, DWORD waitMs);
    // The data thread's drain: every sample moves to copy (grown to the capacity once), sets
    // samples and channelsOut; false when the lock cannot be taken within waitMs.
    bool Drain(std::vector<double>& copy, int& samples, int& channelsOut, DWORD waitMs);

private:
    const DeviceContext& context;
    // Which copy could not take the lock, as the log numbers them.
    enum LockUser { pollingLock = 1, fillingLock = 2, drainingLock = 3 };
    void LogLockTimeout(LockUser user) const;
    // Under the lock.
    void AllocateLocked(double seconds, int channels);

    std::unique_ptr<double[]> samples;
    std::atomic<double> seconds {0.0};
    std::atomic<int> channels {0};
    // A buffer exists exactly when capacity is above 0.
    std::atomic<int> capacity {0};
    std::atomic<int> count {0};
    CMutex lock;
    std::atomic<bool> clearRequested {false};

    std::atomic<int> averagingCount {0};
    int averagingInUse = 0;
    int averagingAccumulated = 0;
    double averagingSums[MaxChannels] = {};
};
