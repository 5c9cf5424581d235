#pragma once

#include "PlateSample.h"
#include "TalvonDevice.h"

#include <QRecursiveMutex>
#include <QStringList>
#include <QVector>

class DataCollectionProcessor;

// The server's side of the device library: opens and closes it, answers its status and data
// callbacks, keeps the current sample (forces, moments, centre of pressure) and hands every
// sample with all channel values to the processor.
class DeviceBinding
{
public:
    explicit DeviceBinding(DataCollectionProcessor& processor);

    // Both do nothing when already done.
    void openDevice();
    void closeDevice();
    bool isOpen() const { return deviceHandle != nullptr; }

    // A copy taken under the sample lock.
    PlateSample latestSample() const;

    // Requests of a client's CONFIG; nothing happens while the library is closed.
    void zeroNow();
    void enableAutozero(bool on);
    bool autozeroState() const;

    // The library's callbacks; userData is the binding.
    static void TALVON_STDCALL deviceStatusCallback(TalvonHandle handle, int status, void* userData);
    static void TALVON_STDCALL deviceDataCallback(
        TalvonHandle handle, int sampleCount, int channelsPerSample, const double* samples, void* userData);

    void handleDeviceStatus(TalvonHandle handle, int status);
    // A fault, a loss or a restart of the plates, with its status.
    void handleDeviceFault(int status);
    void handleDeviceSamples(int count, int channelsPerSample, const double* samples);
    void handleDeviceSample(int channelsPerSample, const double* values);

private:
    DataCollectionProcessor& processor;
    TalvonHandle deviceHandle = nullptr;
    // Every channel of the latest sample; written only on the library's data thread.
    QVector<float> channelValues;
    mutable QRecursiveMutex sampleMutex;
    int fxIndex = -1;
    int fyIndex = -1;
    int fzIndex = -1;
    int mxIndex = -1;
    int myIndex = -1;
    int mzIndex = -1;
    PlateSample currentSample;
};
