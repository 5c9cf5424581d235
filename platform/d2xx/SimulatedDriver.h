#pragma once

#include "CallLog.h"
#include "Ftd2xx.h"
#include "PlateWorld.h"
#include "Scenario.h"
#include "SimClock.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvon::sim {

// The driver's operations over a simulated world of converters and plates. Thread-safe. On a real
// clock a pump thread moves the world on time and sets the arrival events; on a manual clock time
// moves only by advance() and by reads that wait.
class SimulatedDriver
{
public:
    explicit SimulatedDriver(const Scenario& scenario);
    ~SimulatedDriver();
    SimulatedDriver(const SimulatedDriver&) = delete;
    SimulatedDriver& operator=(const SimulatedDriver&) = delete;

    FT_STATUS createDeviceInfoList(DWORD* count);
    FT_STATUS getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count);
    FT_STATUS open(int index, FT_HANDLE* handle);
    FT_STATUS openEx(const void* serialOrDescription, DWORD openBy, FT_HANDLE* handle);
    FT_STATUS close(FT_HANDLE handle);
    FT_STATUS cyclePort(FT_HANDLE handle);
    FT_STATUS reload(WORD vendorId, WORD productId);
    FT_STATUS eepromRead(FT_HANDLE handle, void* headerRecord, DWORD headerSize, char* manufacturer, char* manufacturerId,
        char* description, char* serialNumber);
    FT_STATUS setDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity);
    FT_STATUS setBaudRate(FT_HANDLE handle, DWORD baudRate);
    FT_STATUS setFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff);
    FT_STATUS setLatencyTimer(FT_HANDLE handle, UCHAR milliseconds);
    FT_STATUS setResetPipeRetryCount(FT_HANDLE handle, DWORD count);
    FT_STATUS setTimeouts(FT_HANDLE handle, DWORD readMs, DWORD writeMs);
    FT_STATUS setChars(FT_HANDLE handle, UCHAR eventChar, UCHAR eventCharEnabled, UCHAR errorChar, UCHAR errorCharEnabled);
    FT_STATUS setUsbParameters(FT_HANDLE handle, DWORD inTransferSize, DWORD outTransferSize);
    FT_STATUS setEventNotification(FT_HANDLE handle, DWORD mask, const void* eventTarget);
    FT_STATUS purge(FT_HANDLE handle, DWORD mask);
    FT_STATUS write(FT_HANDLE handle, const void* buffer, DWORD length, DWORD* written);
    FT_STATUS read(FT_HANDLE handle, void* buffer, DWORD length, DWORD* read);
    FT_STATUS getQueueStatus(FT_HANDLE handle, DWORD* bytesWaiting);

    Nanos now() const;
    // Moves a manual clock on and runs the world to the new time; false on a real clock.
    bool advance(Nanos duration);
    // Carries out one control line ("jump plate=2", "advance ms=100", "stats plate=1") at the
    // current time: "OK t=<seconds> ..." or "ERROR <reason>".
    std::string control(const std::string& line);

    // The calls are recorded only once a test asks for them: any other process that loads the
    // driver, a server among them, would keep a log of up to CallLog::kLimit calls nobody reads.
    // Off forgets what was recorded.
    void keepCallLog(bool on);
    std::vector<CallRecord> callLog() const;
    void clearCallLog();
    PlateStats plateStats(std::size_t converter) const;
    void setJournal(std::size_t converter, bool on);
    std::vector<FrameRecord> journal(std::size_t converter) const;
    // A copy of the port settings of a converter, as the host last set them.
    PortSettings portSettings(std::size_t converter) const;

private:
    class Session;
    struct OpenHandle
    {
        std::size_t converter;
        std::uint64_t generation;
    };

    // The converter behind a handle whose device is still there; null with the failure otherwise.
    SimulatedConverter* portOf(FT_HANDLE handle, FT_STATUS& status);
    std::string deviceName(FT_HANDLE handle);
    std::string deviceName(std::size_t converter);
    FT_STATUS logged(const char* function, const std::string& device, const std::string& arguments, FT_STATUS status);
    FT_STATUS openConverter(std::size_t converter, FT_HANDLE* handle);
    // Applies a port setting through `change` when the handle is live.
    template <typename Change>
    FT_STATUS configure(const char* function, FT_HANDLE handle, const std::string& arguments, Change change);
    bool consumeIoError(SimulatedConverter& converter);
    std::vector<std::size_t> listedConverters();
    void pump();

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::unique_ptr<SimClock> clock;
    PlateWorld world;
    std::map<FT_HANDLE, OpenHandle> handles;
    std::uintptr_t lastHandle = 0x51A00000;
    std::vector<std::size_t> deviceList;
    bool deviceListMade = false;
    CallLog calls;
    bool callLogKept = false;
    int eventSetters = 0; // operations setting events with the lock released
    bool stopping = false;
    std::thread pumpThread;
};

} // namespace talvon::sim
