/*
 * Filters and zeroes a plate's samples on the processing thread, while other threads only store
 * requests under a lock and raise a flag. ApplyRequests, called before a sample, arms a zeroing
 * window or resets the filter history. Condition averages each channel over the history ring and
 * hands the result to Zero. Zero gathers unloaded samples into a new per-channel zero and noise.
 * Condition returns 0 while the filter warms up.
 */
#include "SignalConditioning.h"

#include "CSingleLock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Zeroing: the windows in seconds of samples, the load below which a plate counts as empty, and
// the spread of a channel in the window at which a sample is rejected.
constexpr double autozeroSeconds = 3.5;
constexpr double oneShotSeconds = 0.75;
constexpr double unloadedFz = 40.0;
constexpr double rejectedSpread = 128.0;
constexpr int lowpassLongest = 19;

} // namespace

int SignalConditioning::Condition(const double* values, double* out, int channels, int fzIndex)
{
    constexpr int rows = PlateFilter::HistoryRows;
    const bool warm = filter.lowpassWarmup > 0;
    const bool lowpass = filter.lowpassWindow > 0;
    // During one-shot zeroing nothing enters the history, so the window sees unfiltered values.
    const bool keep = zeroing.autozeroMode != ZeroingMode::OneShot && (warm || lowpass);
    const int window = std::min(filter.lowpassWindow, rows);
    for (int i = 0; i < channels; ++i) {
        double value = values[i];
        if (keep) {
            filter.history[filter.historyIndex][i] = value;
            if (!warm) {
                double sum = 0;
                // The window reaches back from the row just written and wraps round the ring:
                // window 4 at index 2 sums rows 2, 1, 0 and 19.
                for (int back = 0; back < window; ++back)
                    sum += filter.history[(filter.historyIndex - back + rows) % rows][i];
                value = sum / window;
            }
        }
        out[i] = value;
        filter.lastValues[i] = value;
    }

    Zero(out, channels, fzIndex);

    // For HistoryRows samples the ring fills and nothing is reported, so no average sums the rows
    // ApplyLowpassWindow cleared.
    if (warm) {
        --filter.lowpassWarmup;
        filter.historyIndex = (filter.historyIndex + 1) % rows;
        return 0;
    }
    if (lowpass)
        filter.historyIndex = (filter.historyIndex + 1) % rows;
    return channels;
}

void SignalConditioning::Reset()
{
    CSingleLock guard(&lock, true);
    zeroing = {};
    filter = {};
    // Dropping waiting requests keeps one made before the reset from being applied after it.
    requestedZeroMode.reset();
    requestedLowpass = noRequest;
    lowpassAskedFor = 0;
    requestsWaiting = false;
}

bool SignalConditioning::EnableAutozero(bool on)
{
    CSingleLock guard(&lock, true);
    // The setting changes at once, so a repeated call returns false even while the first request
    // still waits.
    if (on == zeroing.autozeroEnabled)
        return false;
    zeroing.autozeroEnabled = on;
    requestedZeroMode = on ? ZeroingMode::Automatic : ZeroingMode::Off;
    requestsWaiting = true;
    return true;
}

void SignalConditioning::ZeroNow()
{
    CSingleLock guard(&lock, true);
    requestedZeroMode = ZeroingMode::OneShot;
    requestsWaiting = true;
}

void SignalConditioning::SetLowpassWindow(int n)
{
    CSingleLock guard(&lock, true);
    if (n == lowpassAskedFor)
        return;
    // An out-of-range n is remembered as 0, like off; requestedLowpass keeps n as given, and
    // ApplyLowpassWindow checks its range.
    lowpassAskedFor = n >= 1 && n <= lowpassLongest ? n : 0;
    requestedLowpass = n;
    requestsWaiting = true;
}

int SignalConditioning::State() const
{
    CSingleLock guard(&lock, true);
    return StateLocked();
}

int SignalConditioning::StateLocked() const
{
    // A waiting request has already cleared zeroDone as far as the caller can tell.
    if (requestedZeroMode)
        return *requestedZeroMode == ZeroingMode::Off ? AutozeroOff : AutozeroRunning;
    if (zeroing.zeroDone)
        return AutozeroDone;
    return zeroing.autozeroMode == ZeroingMode::Off ? AutozeroOff : AutozeroRunning;
}

double SignalConditioning::Noise(int channel) const
{
    CSingleLock guard(&lock, true);
    if (StateLocked() != AutozeroDone || channel < 0 || channel >= TalvonMaxChannels)
        return NoiseNotZeroed;
    return zeroing.noise[channel];
}

void SignalConditioning::ApplyWaitingRequests(double sampleRate)
{
    CSingleLock guard(&lock, true);
    requestsWaiting = false;
    if (requestedZeroMode)
        ArmZeroing(*requestedZeroMode, sampleRate);
    if (requestedLowpass != noRequest)
        ApplyLowpassWindow(requestedLowpass);
    requestedZeroMode.reset();
    requestedLowpass = noRequest;
}

void SignalConditioning::ArmZeroing(ZeroingMode mode, double sampleRate)
{
    // The window in samples: 1750 for automatic zeroing at 500 a second.
    zeroing.zeroWindow = static_cast<int>(sampleRate * (mode == ZeroingMode::OneShot ? oneShotSeconds : autozeroSeconds));
    zeroing.autozeroMode = mode;
    zeroing.zeroDone = false;
    RestartZeroWindow();
}

void SignalConditioning::ApplyLowpassWindow(int n)
{
    // Clearing the history keeps old samples out of the new average. Off leaves the warm-up at -1,
    // so Condition neither stores nor averages.
    std::memset(filter.history, 0, sizeof filter.history);
    filter.historyIndex = 0;
    filter.lowpassWindow = 0;
    filter.lowpassWarmup = -1;
    if (n >= 1 && n <= lowpassLongest) {
        filter.lowpassWindow = n;
        filter.lowpassWarmup = PlateFilter::HistoryRows;
    }
}

void SignalConditioning::Zero(const double* values, int channels, int fzIndex)
{
    if (zeroing.autozeroMode == ZeroingMode::Automatic && fzIndex >= 0 && fzIndex < channels) {
        // Automatic zeroing gathers only while the vertical force is below unloadedFz; a loaded
        // sample throws away the window gathered so far.
        if (values[fzIndex] >= unloadedFz) {
            // An empty window is already in its starting state.
            if (zeroing.zeroCount > 0)
                RestartZeroWindow();
        } else if (AccumulateZero(values, channels)) {
            CSingleLock guard(&lock, true);
            zeroing.zeroDone = true;
        }
    } else if (zeroing.autozeroMode == ZeroingMode::OneShot && AccumulateZero(values, channels)) {
        CSingleLock guard(&lock, true);
        zeroing.autozeroMode = zeroing.autozeroEnabled ? ZeroingMode::Automatic : ZeroingMode::Off;
        zeroing.zeroDone = true;
    }
}

bool SignalConditioning::AccumulateZero(const double* values, int channelCount)
{
    const int channels = std::min(channelCount, static_cast<int>(TalvonMaxChannels));
    bool accepted = true;
    // Adding the zero back gathers the levels before zeroing, so the new zero replaces the old one
    // instead of adding to it.
    if (zeroing.zeroCount == 0) {
        for (int i = 0; i < channels; ++i)
            zeroing.zeroMin[i] = zeroing.zeroMax[i] = values[i] + zeroing.zero[i];
    } else {
        double spread = 0.0;
        for (int i = 0; i < channels; ++i) {
            const double unzeroed = values[i] + zeroing.zero[i];
            zeroing.zeroMin[i] = std::min(zeroing.zeroMin[i], unzeroed);
            zeroing.zeroMax[i] = std::max(zeroing.zeroMax[i], unzeroed);
            spread = std::max(spread, zeroing.zeroMax[i] - zeroing.zeroMin[i]);
        }
        // More than zeroWindow / 4 rejects in a row restart the window: 876 for a 3500-sample
        // window.
        accepted = spread < rejectedSpread;
        // The rejected sample stays in the spread, so a spike rejects the window until it starts over.
        if (!accepted && ++zeroing.zeroRejects > zeroing.zeroWindow / 4)
            RestartZeroWindow();
    }
    if (accepted) {
        for (int i = 0; i < channels; ++i)
            zeroing.zeroSum[i] += values[i] + zeroing.zero[i];
        ++zeroing.zeroCount;
        zeroing.zeroRejects = 0;
    }
    // The window completes on accepted sample zeroWindow + 1, 3501 for 3500. The second test keeps
    // a count of 0 from the division.
    if (zeroing.zeroCount <= zeroing.zeroWindow || zeroing.zeroCount <= 0)
        return false;
    // The noise is read on other threads; the zero only here.
    CSingleLock guard(&lock, true);
    for (int i = 0; i < channels; ++i) {
        zeroing.zero[i] = zeroing.zeroSum[i] / zeroing.zeroCount;
        zeroing.noise[i] = std::fabs(zeroing.zeroMax[i] - zeroing.zeroMin[i]);
    }
    RestartZeroWindow();
    return true;
}

void SignalConditioning::RestartZeroWindow()
{
    std::fill(zeroing.zeroSum, zeroing.zeroSum + TalvonMaxChannels, 0.0);
    std::fill(zeroing.zeroMin, zeroing.zeroMin + TalvonMaxChannels, 0.0);
    std::fill(zeroing.zeroMax, zeroing.zeroMax + TalvonMaxChannels, 0.0);
    zeroing.zeroCount = 0;
    zeroing.zeroRejects = 0;
}
