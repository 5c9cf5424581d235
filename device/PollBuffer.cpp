/*
 * Fixed-size storage for combined samples passed from the polling thread to the readers. Sizing,
 * clearing and both copies out take the mutex, the copies within a wait limit. Filling runs inside
 * Filling's lock, using WritePosition and StoreSample. StoreSample either advances the count or
 * folds the sample into running sums when averaging is on. A sample stays in the same slot until
 * it is stored, so an incomplete or still-averaging sample is overwritten by the next one.
 */
#include "PollBuffer.h"


#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

void PollBuffer::LogLockTimeout(LockUser user) const
{
    context.LogMessage("ERROR: Unable to lock polling mutex (%d)", static_cast<int>(user));
}

void PollBuffer::Allocate(double length, int sampleChannels)
{
    CSingleLock guard(&lock, true);
    // An existing buffer is kept as it is, whatever length or channel count is asked for.
    if (!samples)
        AllocateLocked(length, sampleChannels);
}

void PollBuffer::Rebuild(int sampleChannels)
{
    CSingleLock guard(&lock, true);
    samples.reset();
    capacity = 0;
    // The stored length is reused, so only the channel count changes.
    AllocateLocked(seconds, sampleChannels);
}

void PollBuffer::AllocateLocked(double length, int sampleChannels)
{
    // A length that is not a positive number, or one whose buffer could not be counted, takes
    // the default; a length below one second still gets one second of buffer.
    if (!(length > 0.0) || !std::isfinite(length)
        || std::trunc(length) * SamplesPerSecond * std::max(sampleChannels, 1) > static_cast<double>(INT_MAX))
        length = DefaultSeconds;
    seconds = length;
    channels = sampleChannels;
    // With no channels no buffer is made, so capacity stays 0 and only the length is kept.
    if (sampleChannels > 0) {
        // For example, 2.5 seconds of 6 channels gives 2000 samples, or 12000 doubles; 0.4 seconds
        // still gives 1000 samples.
        const int samplesHeld = static_cast<int>(std::max(std::trunc(length), 1.0)) * SamplesPerSecond;
        // The () zero-fills the array, and nothrow turns a failed allocation into a null pointer,
        // which leaves capacity at 0.
        samples.reset(new (std::nothrow) double[static_cast<std::size_t>(samplesHeld) * sampleChannels]());
        if (!samples)
            context.LogMessage("ERROR: no memory for a poll buffer of %d samples", samplesHeld);
        capacity = samples ? samplesHeld : 0;
    }
    // The old samples are gone, so the count and any pending clear no longer apply.
    count = 0;
    clearRequested = false;
}

void PollBuffer::Free()
{
    CSingleLock guard(&lock, true);
    samples.reset();
    seconds = 0.0;
    channels = 0;
    capacity = 0;
    count = 0;
    clearRequested = false;
}

void PollBuffer::Clear()
{
    CSingleLock guard(&lock, true);
    count = 0;
    clearRequested = true;
}

bool PollBuffer::SetAveraging(int n)
{
    if (n == averagingCount)
        return false;
    // Values such as 1 or 25 store 0, which turns averaging off.
    averagingCount = (n >= 2 && n <= MaxAveraging) ? n : 0;
    return true;
}

void PollBuffer::RestartAveraging()
{
    averagingAccumulated = 0;
    std::memset(averagingSums, 0, sizeof averagingSums);
}

double* PollBuffer::WritePosition()
{
    // The next slot starts count × channels doubles into the array.
    return samples ? samples.get() + static_cast<std::size_t>(count) * channels : nullptr;
}

bool PollBuffer::StoreSample()
{
    const int sampleChannels = channels;
    double* sample = WritePosition();
    const int n = averagingCount;
    // A changed setting discards the partial sums, so one average never mixes samples taken under
    // two settings.
    if (n != averagingInUse) {
        averagingInUse = n;
        RestartAveraging();
    }
    // With n = 4, the first three samples only add to the sums and return false, leaving the count
    // where it was. The fourth sample's slot receives the mean of all four and is then kept.
    if (n > 1) {
        for (int i = 0; i < sampleChannels; ++i)
            averagingSums[i] += sample[i];
        if (++averagingAccumulated < n)
            return false;
        for (int i = 0; i < sampleChannels; ++i) {
            sample[i] = averagingSums[i] / n;
            averagingSums[i] = 0.0;
        }
        averagingAccumulated = 0;
    }
    ++count;
    return true;
}

int PollBuffer::CopyOut(int room, double* out, int* channelsOut, DWORD waitMs)
{
    CSingleLock guard(&lock);
    if (!guard.Lock(waitMs)) {
        LogLockTimeout(pollingLock);
        // A lock timeout answers 0, the same as nothing taken.
        return 0;
    }
    // The buffer may have been remade since the caller's checks.
    const int sampleChannels = channels;
    if (!samples || sampleChannels == 0)
        return DataPollNoBuffer;
    // With room for 100 doubles and 6 channels, at most 16 samples fit; if only 10 are held, all
    // 10 are taken.
    const int taken = std::min(room / sampleChannels, static_cast<int>(count));
    if (taken > 0) {
        const std::size_t takenDoubles = static_cast<std::size_t>(taken) * sampleChannels;
        const std::size_t keptDoubles = static_cast<std::size_t>(count - taken) * sampleChannels;
        std::memcpy(out, samples.get(), takenDoubles * sizeof(double));
        // memmove is needed because the kept samples and their new place overlap.
        std::memmove(samples.get(), samples.get() + takenDoubles, keptDoubles * sizeof(double));
        count -= taken;
        if (channelsOut)
            *channelsOut = sampleChannels;
    }
    return taken;
}

bool PollBuffer::Drain(std::vector<double>& copy, int& samplesOut, int& channelsOut, DWORD waitMs)
{
    CSingleLock guard(&lock);
    if (!guard.Lock(waitMs)) {
        LogLockTimeout(drainingLock);
        return false;
    }
    const int sampleChannels = channels;
    const int held = count;
    // The copy is grown to the whole capacity, so later drains do not reallocate.
    const std::size_t needed = static_cast<std::size_t>(capacity) * sampleChannels;
    if (copy.size() < needed)
        copy.resize(needed);
    // The held > 0 check keeps memcpy from reading a missing buffer.
    if (held > 0)
        std::memcpy(copy.data(), samples.get(), static_cast<std::size_t>(held) * sampleChannels * sizeof(double));
    count = 0;
    samplesOut = held;
    channelsOut = sampleChannels;
    return true;
}
