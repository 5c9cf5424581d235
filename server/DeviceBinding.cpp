/*
 * Connects the device library to the data processor. openDevice registers both callbacks with this
 * binding as userData, then starts streaming. The status callback reports statuses that break the
 * stream to the processor as lost plates, re-reads the first plate's channel positions on
 * StatusRunning and clears them on StatusNoDevices. The data callback splits each block into
 * samples, maps them into currentSample with the centre of pressure, and hands each to addSample.
 * sampleMutex guards currentSample and the channel indices between the library's threads and
 * latestSample.
 */
#include "DeviceBinding.h"

#include "DataCollectionProcessor.h"

#include <QMutexLocker>
#include <algorithm>
#include <cstring>

namespace {

// The library's poll buffer, in seconds; the server reads the data callbacks only.
constexpr double pollBufferSeconds = 5.0;

// The first plate's channel names, upper-cased; 16-character names have no terminator.
QStringList channelNamesOf(const DeviceInfo& plate)
{
    QStringList names;
    // Clamped so that a negative or oversized channelCount cannot read past the channelNames
    // array.
    const int count = std::clamp<int>(plate.channelCount, 0, TalvonMaxChannels);
    for (int i = 0; i < count; ++i) {
        const char* name = plate.channelNames[i];
        // strnlen stops at TalvonChannelNameSize for a name that fills its slot; "fz" becomes
        // "FZ", matching the lookups in handleDeviceStatus.
        names.append(QString::fromLatin1(name, static_cast<qsizetype>(strnlen(name, TalvonChannelNameSize))).toUpper());
    }
    return names;
}

// Statuses after which the plates' stream has a gap or begins anew: the plates were lost,
// faulted or restarted. A missing sync cable is none (the plates stream on); when it is a fault,
// the fault comes through the data callback and the restart follows.
bool breaksTheStream(int status)
{
    switch (status) {
    case StatusDeviceFault:
    case StatusNoDevices:
    case StatusFaultNoData:
    case StatusFault:
    // A restart begins a new stream, so any running recording is ended before the channel
    // positions are read again.
    case StatusRunning:
        return true;
    default:
        return false;
    }
}

float valueAt(const QVector<float>& values, int index)
{
    // A missing channel (index -1) or one beyond this sample's width reads as zero force or
    // moment.
    return index >= 0 && index < values.size() ? values[index] : 0.0f;
}

} // namespace

DeviceBinding::DeviceBinding(DataCollectionProcessor& dataProcessor)
    : processor(dataProcessor)
{
}

void DeviceBinding::openDevice()
{
    // Keeps a second open from initialising again and registering the callbacks twice.
    if (deviceHandle)
        return;
    deviceHandle = talvon_Init();
    talvon_EnableAutozero(deviceHandle, 1);
    talvon_AllocatePollBuffer(deviceHandle, pollBufferSeconds);
    talvon_RegisterDataCallback(deviceHandle, deviceDataCallback, this);
    talvon_RegisterStatusCallback(deviceHandle, deviceStatusCallback, this);
    talvon_Start(deviceHandle);
}

void DeviceBinding::closeDevice()
{
    if (!deviceHandle)
        return;
    talvon_Stop(deviceHandle);
    talvon_UnregisterDataCallback(deviceHandle, deviceDataCallback, this);
    talvon_UnregisterStatusCallback(deviceHandle, deviceStatusCallback, this);
    talvon_Close(deviceHandle);
    // Cleared so that isOpen turns false and the config calls that check the handle do nothing.
    deviceHandle = nullptr;
}

PlateSample DeviceBinding::latestSample() const
{
    QMutexLocker lock(&sampleMutex);
    return currentSample;
}

void DeviceBinding::zeroNow()
{
    if (deviceHandle)
        talvon_ZeroNow(deviceHandle);
}

void DeviceBinding::enableAutozero(bool on)
{
    if (deviceHandle)
        talvon_EnableAutozero(deviceHandle, on ? 1 : 0);
}

bool DeviceBinding::autozeroState() const
{
    return talvon_AutozeroState(deviceHandle) != 0;
}

void TALVON_STDCALL DeviceBinding::deviceStatusCallback(TalvonHandle handle, int status, void* userData)
{
    if (userData)
        static_cast<DeviceBinding*>(userData)->handleDeviceStatus(handle, status);
    // Clearing reports StatusOk through this callback again, nested, which is answered alike.
    talvon_ClearStatusError(handle);
    // Autozero is switched back on after every status report, whatever the status.
    talvon_EnableAutozero(handle, 1);
}

void TALVON_STDCALL DeviceBinding::deviceDataCallback(
    TalvonHandle handle, int sampleCount, int channelsPerSample, const double* samples, void* userData)
{
    if (sampleCount > 0 && channelsPerSample > 0 && userData && samples) {
        static_cast<DeviceBinding*>(userData)->handleDeviceSamples(sampleCount, channelsPerSample, samples);
    } else if (sampleCount == StatusOverflow) {
        talvon_ClearOverflowError(handle);
    } else {
        // Other negative codes go to the processor as faults; a zero count or a null buffer is
        // only cleared.
        if (sampleCount < 0 && userData)
            static_cast<DeviceBinding*>(userData)->handleDeviceFault(sampleCount);
        talvon_ClearStatusError(handle); // also resumes delivery after a fault report
    }
}

void DeviceBinding::handleDeviceFault(int status)
{
    // The sample is handed over under the lock, so the data thread cannot change it while the
    // processor completes the test.
    QMutexLocker lock(&sampleMutex);
    processor.platesLost(status, currentSample);
}

void DeviceBinding::handleDeviceStatus(TalvonHandle handle, int status)
{
    // The fault is reported before the channels change or the sample is reset, so the processor
    // gets the last sample of the old stream.
    if (breaksTheStream(status))
        handleDeviceFault(status);
    if (status == StatusRunning) {
        QMutexLocker lock(&sampleMutex);
        currentSample.connected = true;
        // A null handle gives no names, so every index is -1 and every value reads zero.
        const QStringList names = handle ? channelNamesOf(handle->devices[0]) : QStringList();
        fxIndex = static_cast<int>(names.indexOf(QStringLiteral("FX")));
        fyIndex = static_cast<int>(names.indexOf(QStringLiteral("FY")));
        fzIndex = static_cast<int>(names.indexOf(QStringLiteral("FZ")));
        mxIndex = static_cast<int>(names.indexOf(QStringLiteral("MX")));
        myIndex = static_cast<int>(names.indexOf(QStringLiteral("MY")));
        mzIndex = static_cast<int>(names.indexOf(QStringLiteral("MZ")));
        processor.setChannelNames(names);
    } else if (status == StatusNoDevices) {
        QMutexLocker lock(&sampleMutex);
        fxIndex = fyIndex = fzIndex = mxIndex = myIndex = mzIndex = -1;
        currentSample = PlateSample();
        processor.setChannelNames(QStringList());
    }
}

void DeviceBinding::handleDeviceSamples(int count, int channelsPerSample, const double* samples)
{
    // Samples lie one after another; with 8 channels, sample i starts at i*8: offsets 0, 8, 16.
    for (int i = 0; i < count; ++i)
        handleDeviceSample(channelsPerSample, samples + static_cast<qsizetype>(i) * channelsPerSample);
}

void DeviceBinding::handleDeviceSample(int channelsPerSample, const double* values)
{
    // Reused across samples and only resized when the width changes; it is written without the
    // lock because only the data thread touches it.
    if (channelValues.size() != channelsPerSample)
        channelValues.resize(channelsPerSample);
    for (int i = 0; i < channelsPerSample; ++i)
        channelValues[i] = static_cast<float>(values[i]);

    QMutexLocker lock(&sampleMutex);
    PlateSample& sample = currentSample;
    sample.FX = valueAt(channelValues, fxIndex);
    sample.FY = valueAt(channelValues, fyIndex);
    sample.FZ = valueAt(channelValues, fzIndex);
    sample.MX = valueAt(channelValues, mxIndex);
    sample.MY = valueAt(channelValues, myIndex);
    sample.MZ = valueAt(channelValues, mzIndex);
    // The centre of pressure is computed only above 1 of vertical force, to avoid dividing by near
    // zero. With MY=-50, MX=20, FZ=500, COPx=0.1 and COPy=0.04.
    if (sample.FZ > 1.0f) {
        sample.COPx = static_cast<float>(-(static_cast<double>(sample.MY) / sample.FZ));
        sample.COPy = static_cast<float>(static_cast<double>(sample.MX) / sample.FZ);
    } else {
        sample.COPx = 0.0f;
        sample.COPy = 0.0f;
    }
    processor.addSample(sample, channelValues);
}
