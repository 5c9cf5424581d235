#pragma once
// The conditioning of a plate's calibrated values: zeroing, automatic or once, and a moving
// average. Zeroing and filter requests come from any thread; they wait for the thread that
// processes the samples, which applies them before its next sample, so that a window is never
// cleared under its feet; what the plate reports already counts them.

#include "CCriticalSection.h"
#include "TalvonDevice.h"

#include <atomic>
#include <optional>

// How a plate zeroes: not at all, whenever it is unloaded, or once over a short window.
enum class ZeroingMode { Off = 0, Automatic = 1, OneShot = 2 };

// Zeroing: the mode, the window being gathered, and the zero and noise of the last window.
// noise, autozeroMode and zeroDone are written under the conditioning's lock, by the processing
// thread only, which reads them without it; autozeroEnabled is the setting as the latest request
// left it, under the lock.
struct PlateZeroing
{
    ZeroingMode autozeroMode = ZeroingMode::Off;
    bool autozeroEnabled = false;
    bool zeroDone = false;
    int zeroCount = 0;
    int zeroRejects = 0;
    int zeroWindow = 0;
    double zero[TalvonMaxChannels] = {};
    double zeroSum[TalvonMaxChannels] = {};
    double zeroMin[TalvonMaxChannels] = {};
    double zeroMax[TalvonMaxChannels] = {};
    double noise[TalvonMaxChannels] = {};
};

// The moving average over the last lowpassWindow samples, and the last values put out.
struct PlateFilter
{
    static constexpr int HistoryRows = 20;

    int lowpassWindow = 0;
    int lowpassWarmup = 0;
    int historyIndex = 0;
    double history[HistoryRows][TalvonMaxChannels] = {};
    double lastValues[TalvonMaxChannels] = {};
};

class SignalConditioning
{
public:
    // Automatic zeroing on or off; false when it already was so and nothing changed.
    bool EnableAutozero(bool on);
    // One-shot zeroing over a short window, whatever was running.
    void ZeroNow();
    // Moving average over n samples for 1 <= n <= 19, else off; nothing when n is the window
    // already asked for.
    void SetLowpassWindow(int n);
    // AutozeroDone when a zero is done, else AutozeroRunning while zeroing runs, else AutozeroOff.
    int State() const;
    // The noise of channel in the last completed window; NoiseNotZeroed while none is done.
    double Noise(int channel) const;

    // The rest runs on the processing thread.
    // Applies the waiting requests; a zeroing window lasts its seconds at sampleRate.
    void ApplyRequests(double sampleRate)
    {
        if (requestsWaiting)
            ApplyWaitingRequests(sampleRate);
    }
    // The zero that calibration takes off each channel.
    const double* Zero() const { return zeroing.zero; }
    // Filters and zeroes one sample of channels calibrated values into out: channels, or 0 while
    // the filter warms up. fzIndex is the channel of the vertical force.
    int Condition(const double* values, double* out, int channels, int fzIndex);
    // Merges one sample into the zeroing window; true when it completed the window.
    bool AccumulateZero(const double* values, int channels);
    // Starts the zeroing window again.
    void RestartZeroWindow();
    // Back to no zeroing and no filter, with no request waiting.
    void Reset();

    const PlateZeroing& Zeroing() const { return zeroing; }
    const PlateFilter& Filter() const { return filter; }

private:
    friend struct PlateTestAccess;
    static constexpr int noRequest = -1;

    void ApplyWaitingRequests(double sampleRate);
    // Starts zeroing over a new window in mode, with the window of that mode.
    void ArmZeroing(ZeroingMode mode, double sampleRate);
    void ApplyLowpassWindow(int n);
    // The zeroing step of a processed sample.
    void Zero(const double* values, int channels, int fzIndex);
    int StateLocked() const;

    PlateZeroing zeroing;
    PlateFilter filter;
    mutable CCriticalSection lock;
    // Under lock: the zeroing mode a request re-arms in, the filter window a request asks for,
    // and the window of the latest request, applied or not.
    std::optional<ZeroingMode> requestedZeroMode;
    int requestedLowpass = noRequest;
    int lowpassAskedFor = 0;
    std::atomic<bool> requestsWaiting {false};
};
