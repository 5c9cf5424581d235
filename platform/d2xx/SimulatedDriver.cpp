/*
 * Serves D2XX-style calls over the simulated world. Each call holds a Session, which locks the
 * mutex and runs the world up to the clock's present before acting; on leaving, the Session sets
 * arrival events outside the lock. A handle maps to a converter index plus the port generation at
 * opening, and portOf turns away unknown handles and stale generations. read waits on the clock
 * until enough data has arrived, its deadline passes or the world has its next event. With the
 * real clock a pump thread keeps the world moving; with the manual clock time moves only through
 * advance or control. Calls may be recorded in a call log.
 */
#include "SimulatedDriver.h"

#include "ManualSimClock.h"
#include "RealSimClock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace talvon::sim {

namespace {

// A read time-out of 0 means no time-out; such a read still gives up after this much plate time.
constexpr Nanos kLongestRead = 10 * kNanosPerSecond;
// Only the first 64 bytes of a write appear in the log, followed by " ...".
constexpr std::size_t kLoggedBytes = 64;

// Example: 06 FF FF gives "06 FF FF"; each byte needs at most three characters plus the
// terminator, which fits digits[4].
std::string hexBytes(const std::uint8_t* bytes, std::size_t count)
{
    std::string text;
    char digits[4];
    for (std::size_t i = 0; i < count && i < kLoggedBytes; ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += digits;
    }
    if (count > kLoggedBytes)
        text += " ...";
    return text;
}

// Example: 0x0403 gives "0x403".
std::string hexNumber(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Joins with ", ": {8, 2, 0} gives "8, 2, 0".
std::string numbers(std::initializer_list<unsigned long long> values)
{
    std::string text;
    for (unsigned long long value : values)
        text += (text.empty() ? "" : ", ") + std::to_string(value);
    return text;
}

// Zero-fills the whole field and copies at most size-1 bytes, so the text always ends in a zero
// and longer text is cut short.
void copyText(char* destination, const std::string& text)
{
    std::memset(destination, 0, FT_EEPROM_TEXT_SIZE);
    std::memcpy(destination, text.data(), std::min(text.size(), FT_EEPROM_TEXT_SIZE - 1));
}

// 64 to 65536 in steps of 64: 4096 passes, 100 and 0 fail.
bool validTransferSize(DWORD size)
{
    return size >= 64 && size <= 65536 && size % 64 == 0;
}

} // namespace

// Holds the world's lock for one operation after bringing the world up to the present; on leaving
// it sets the events of ports that received bytes, with the lock released.
class SimulatedDriver::Session
{
public:
    explicit Session(SimulatedDriver& driver)
        : driver(driver)
        , lock(driver.mutex)
    {
        // Catching up first means every byte due before this call is already queued when the
        // operation looks.
        driver.world.runUntil(driver.clock->now());
    }

    ~Session()
    {
        // Targets are collected under the lock, and eventSetters is raised before unlocking, so
        // waitForEventSetters cannot return while these setEvent calls are still running.
        std::vector<FT_EVENT_TARGET> targets;
        for (std::size_t i = 0; i < driver.world.converterCount(); ++i) {
            if (const auto target = driver.world.converter(i).takeArrivalEvent())
                targets.push_back(*target);
        }
        if (!targets.empty())
            ++driver.eventSetters;
        // setEvent runs without the world's lock held; notify_all wakes the pump and waiting
        // reads, since the world may have changed.
        lock.unlock();
        driver.wake.notify_all();
        if (targets.empty())
            return;
        for (const FT_EVENT_TARGET& target : targets)
            target.setEvent(target.event);
        lock.lock();
        // The second notify lets a waitForEventSetters caller see the count drop.
        --driver.eventSetters;
        lock.unlock();
        driver.wake.notify_all();
    }

    // After this, no event of a port that was closed or whose notification ended is still being
    // set, so its owner may free it.
    void waitForEventSetters()
    {
        // The wait releases the lock while blocked and checks the count with the lock held.
        driver.wake.wait(lock, [this] { return driver.eventSetters == 0; });
    }

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    std::unique_lock<std::mutex>& held() { return lock; }

private:
    SimulatedDriver& driver;
    std::unique_lock<std::mutex> lock;
};

SimulatedDriver::SimulatedDriver(const Scenario& scenario)
    : clock(scenario.manualClock ? std::unique_ptr<SimClock>(new ManualSimClock) : std::unique_ptr<SimClock>(new RealSimClock))
    , world(scenario)
{
    // A manual clock gets no pump thread, so the world moves only when a call runs it.
    if (!scenario.manualClock)
        pumpThread = std::thread([this] { pump(); });
}

SimulatedDriver::~SimulatedDriver()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the lock, because pump and read check it with the lock held; the notify wakes
        // them out of passTime.
        stopping = true;
    }
    wake.notify_all();
    if (pumpThread.joinable())
        pumpThread.join();
}

// Real time: keeps the world moving so that bytes arrive, and events are set, on time.
void SimulatedDriver::pump()
{
    for (;;) {
        // A fresh Session on each pass runs the world up to now and, when it ends, sets the events
        // for newly arrived bytes; passTime then waits until the next world event or a notify.
        Session session(*this);
        if (stopping)
            return;
        clock->passTime(session.held(), wake, world.nextEventTime());
        if (stopping)
            return;
    }
}

// Bookkeeping.

FT_STATUS SimulatedDriver::logged(const char* function, const std::string& device, const std::string& arguments, FT_STATUS status)
{
    // The status passes through unchanged, so callers can return the call in one expression.
    if (callLogKept)
        calls.add({clock->now(), function, device, arguments, status});
    return status;
}

std::string SimulatedDriver::deviceName(std::size_t converter)
{
    return world.converter(converter).setup().serial;
}

std::string SimulatedDriver::deviceName(FT_HANDLE handle)
{
    const auto found = handles.find(handle);
    // "-" names an unknown handle in the log.
    return found == handles.end() ? "-" : deviceName(found->second.converter);
}

SimulatedConverter* SimulatedDriver::portOf(FT_HANDLE handle, FT_STATUS& status)
{
    const auto found = handles.find(handle);
    // An unknown handle gives FT_INVALID_HANDLE; a known one whose converter has since closed,
    // unplugged, cycled or reopened gives FT_IO_ERROR.
    if (found == handles.end()) {
        status = FT_INVALID_HANDLE;
        return nullptr;
    }
    SimulatedConverter& converter = world.converter(found->second.converter);
    if (converter.generation() != found->second.generation) {
        status = FT_IO_ERROR;
        return nullptr;
    }
    status = FT_OK;
    return &converter;
}

bool SimulatedDriver::consumeIoError(SimulatedConverter& converter)
{
    // Each failing call uses up one injected error, until the count reaches zero.
    if (converter.ioErrorsLeft <= 0)
        return false;
    --converter.ioErrorsLeft;
    return true;
}

std::vector<std::size_t> SimulatedDriver::listedConverters()
{
    std::vector<std::size_t> listed;
    // Positions in this list are what FT_Open's index counts, so they differ from world indices
    // while a converter is unplugged or hidden.
    for (std::size_t i = 0; i < world.converterCount(); ++i) {
        if (world.converter(i).listed())
            listed.push_back(i);
    }
    return listed;
}

template <typename Change>
FT_STATUS SimulatedDriver::configure(const char* function, FT_HANDLE handle, const std::string& arguments, Change change)
{
    // The shared pattern for handle calls: catch the world up, resolve the handle, run change only
    // on a live port, and log under the device's name.
    Session session(*this);
    FT_STATUS status = FT_OK;
    SimulatedConverter* converter = portOf(handle, status);
    if (converter)
        status = change(*converter);
    return logged(function, deviceName(handle), arguments, status);
}

// The device list.

FT_STATUS SimulatedDriver::createDeviceInfoList(DWORD* count)
{
    Session session(*this);
    if (!count)
        return logged("FT_CreateDeviceInfoList", "-", "", FT_INVALID_PARAMETER);
    // A snapshot: getDeviceInfoList keeps using these indices until the next create, though it
    // reads each converter's details live.
    deviceList = listedConverters();
    deviceListMade = true;
    *count = static_cast<DWORD>(deviceList.size());
    return logged("FT_CreateDeviceInfoList", "-", "-> " + std::to_string(*count), FT_OK);
}

FT_STATUS SimulatedDriver::getDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count)
{
    Session session(*this);
    if (!nodes || !count)
        return logged("FT_GetDeviceInfoList", "-", "", FT_INVALID_PARAMETER);
    // Without an earlier create, the list is taken now.
    if (!deviceListMade)
        deviceList = listedConverters();
    // *count goes in as the caller's room and comes back as the number written: room 2 with 3
    // listed writes 2.
    const DWORD room = *count;
    DWORD written = 0;
    for (; written < room && written < deviceList.size(); ++written) {
        SimulatedConverter& converter = world.converter(deviceList[written]);
        FT_DEVICE_LIST_INFO_NODE& node = nodes[written];
        std::memset(&node, 0, sizeof node);
        node.Flags = converter.isOpen() ? FT_FLAGS_OPENED : 0;
        node.Type = converter.listedType();
        node.ID = converter.listedId();
        // Derived from the world index: index 0 gives 0x1001, index 2 gives 0x1021.
        node.LocId = static_cast<DWORD>(0x1001 + deviceList[written] * 0x10);
        const std::string serial = converter.listedSerial();
        const std::string description = converter.listedDescription();
        // The serial may fill the whole field, while the description always leaves its last byte
        // zero from the memset.
        std::memcpy(node.SerialNumber, serial.data(), std::min(serial.size(), sizeof node.SerialNumber));
        std::memcpy(node.Description, description.data(), std::min(description.size(), sizeof node.Description - 1));
    }
    *count = written;
    return logged("FT_GetDeviceInfoList", "-", std::to_string(room) + " -> " + std::to_string(written), FT_OK);
}

// Opening and closing.

FT_STATUS SimulatedDriver::openConverter(std::size_t index, FT_HANDLE* handle)
{
    SimulatedConverter& converter = world.converter(index);
    // An already open converter cannot be opened a second time.
    if (converter.isOpen())
        return FT_DEVICE_NOT_OPENED;
    converter.openPort();
    // Handles are distinct values spaced 0x10 apart and are only used as map keys; the generation
    // stored is the one openPort just started.
    lastHandle += 0x10;
    *handle = reinterpret_cast<FT_HANDLE>(lastHandle);
    handles[*handle] = {index, converter.generation()};
    return FT_OK;
}

FT_STATUS SimulatedDriver::open(int index, FT_HANDLE* handle)
{
    Session session(*this);
    if (!handle)
        return logged("FT_Open", "-", std::to_string(index), FT_INVALID_PARAMETER);
    *handle = nullptr;
    const std::vector<std::size_t> listed = listedConverters();
    // The index counts listed converters only.
    if (index < 0 || static_cast<std::size_t>(index) >= listed.size())
        return logged("FT_Open", "-", std::to_string(index), FT_DEVICE_NOT_FOUND);
    const std::size_t converter = listed[static_cast<std::size_t>(index)];
    return logged("FT_Open", deviceName(converter), std::to_string(index), openConverter(converter, handle));
}

FT_STATUS SimulatedDriver::openEx(const void* serialOrDescription, DWORD openBy, FT_HANDLE* handle)
{
    Session session(*this);
    if (!handle || !serialOrDescription || (openBy != FT_OPEN_BY_SERIAL_NUMBER && openBy != FT_OPEN_BY_DESCRIPTION))
        return logged("FT_OpenEx", "-", std::to_string(openBy), FT_INVALID_PARAMETER);
    *handle = nullptr;
    const bool bySerial = openBy == FT_OPEN_BY_SERIAL_NUMBER;
    const char* text = static_cast<const char*>(serialOrDescription);
    // strnlen bounds the read: at most 16 characters for a serial and 64 for a description.
    const std::string wanted(text, strnlen(text, bySerial ? 16 : 64));
    const std::string arguments = "\"" + wanted + "\", " + std::to_string(openBy);
    for (std::size_t index : listedConverters()) {
        const SimulatedConverter& converter = world.converter(index);
        const std::string name = bySerial ? converter.listedSerial() : converter.listedDescription();
        // Empty names never match, so a converter listed as unknown cannot be opened by serial or
        // description.
        if (!name.empty() && name == wanted)
            return logged("FT_OpenEx", deviceName(index), arguments, openConverter(index, handle));
    }
    return logged("FT_OpenEx", "-", arguments, FT_DEVICE_NOT_FOUND);
}

FT_STATUS SimulatedDriver::close(FT_HANDLE handle)
{
    Session session(*this);
    const auto found = handles.find(handle);
    if (found == handles.end())
        return logged("FT_Close", "-", "", FT_INVALID_HANDLE);
    const std::string name = deviceName(handle);
    SimulatedConverter& converter = world.converter(found->second.converter);
    // A stale handle must not close the port a newer handle owns, but its entry is erased and the
    // call still succeeds.
    if (converter.generation() == found->second.generation)
        converter.closePort();
    handles.erase(found);
    // After this returns, no setEvent for this port is still running.
    session.waitForEventSetters();
    return logged("FT_Close", name, "", FT_OK);
}

FT_STATUS SimulatedDriver::cyclePort(FT_HANDLE handle)
{
    return configure("FT_CyclePort", handle, "", [](SimulatedConverter& converter) {
        // Closing the port makes this handle stale; the converter is listed with its real identity
        // from now on.
        converter.cyclePort();
        return FT_OK;
    });
}

FT_STATUS SimulatedDriver::reload(WORD vendorId, WORD productId)
{
    Session session(*this);
    // Applies to every converter whether open or not; no handle is involved.
    for (std::size_t i = 0; i < world.converterCount(); ++i)
        world.converter(i).reload(vendorId, productId);
    return logged("FT_Reload", "-", hexNumber(vendorId) + ", " + hexNumber(productId), FT_OK);
}

FT_STATUS SimulatedDriver::eepromRead(FT_HANDLE handle, void* headerRecord, DWORD headerSize, char* manufacturer,
    char* manufacturerId, char* description, char* serialNumber)
{
    // The chip type is the first DWORD of the header record; it is read before the lock for the
    // log and checked in the lambda.
    DWORD type = 0;
    if (headerRecord && headerSize >= sizeof type)
        std::memcpy(&type, headerRecord, sizeof type);
    return configure("FT_EEPROM_Read", handle, numbers({type, headerSize}), [&](SimulatedConverter& converter) {
        if (!headerRecord || !manufacturer || !manufacturerId || !description || !serialNumber)
            return FT_INVALID_PARAMETER;
        const ConverterSetup& setup = converter.setup();
        // A converter still listed as unknown fails until it is cycled.
        if (setup.eepromFails || converter.listedType() == FT_DEVICE_UNKNOWN)
            return FT_EEPROM_READ_FAILED;
        // Both the chip type and the header size must match the converter's chip: the X-series
        // size for X-series chips and the 232R size for every other chip.
        const DWORD expectedSize = setup.chip == FT_DEVICE_X_SERIES ? FT_EEPROM_X_SERIES_SIZE : FT_EEPROM_232R_SIZE;
        if (type != setup.chip || headerSize != expectedSize)
            return FT_INVALID_PARAMETER;
        copyText(manufacturer, setup.manufacturer);
        copyText(manufacturerId, setup.manufacturerId);
        copyText(description, setup.description);
        copyText(serialNumber, setup.serial);
        return FT_OK;
    });
}

// Port settings.

FT_STATUS SimulatedDriver::setDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity)
{
    return configure("FT_SetDataCharacteristics", handle, numbers({wordLength, stopBits, parity}), [&](SimulatedConverter& converter) {
        // Word length 7 or 8, stop bits 1 or 2, and parity up to FT_PARITY_SPACE; anything else is
        // refused.
        if ((wordLength != FT_BITS_7 && wordLength != FT_BITS_8) || (stopBits != FT_STOP_BITS_1 && stopBits != FT_STOP_BITS_2)
            || parity > FT_PARITY_SPACE)
            return FT_INVALID_PARAMETER;
        converter.settings().wordLength = wordLength;
        converter.settings().stopBits = stopBits;
        converter.settings().parity = parity;
        return FT_OK;
    });
}

FT_STATUS SimulatedDriver::setBaudRate(FT_HANDLE handle, DWORD baudRate)
{
    return configure("FT_SetBaudRate", handle, numbers({baudRate}), [&](SimulatedConverter& converter) {
        // Any rate from 300 to 3000000 is stored, but lineMatches holds only at 1500000.
        if (baudRate < 300 || baudRate > 3000000)
            return FT_INVALID_BAUD_RATE;
        converter.settings().baudRate = baudRate;
        return FT_OK;
    });
}

FT_STATUS SimulatedDriver::setFlowControl(FT_HANDLE handle, USHORT flowControl, UCHAR xon, UCHAR xoff)
{
    return configure("FT_SetFlowControl", handle, hexNumber(flowControl) + ", " + numbers({xon, xoff}), [&](SimulatedConverter& converter) {
        // No flow control, or exactly one of the three flag values.
        if (flowControl != 0 && flowControl != 0x0100 && flowControl != 0x0200 && flowControl != 0x0400)
            return FT_INVALID_PARAMETER;
        converter.settings().flowControl = flowControl;
        return FT_OK;
    });
}

FT_STATUS SimulatedDriver::setLatencyTimer(FT_HANDLE handle, UCHAR milliseconds)
{
    return configure("FT_SetLatencyTimer", handle, numbers({milliseconds}), [&](SimulatedConverter& converter) {
        // 0 is refused; a UCHAR has no value above the accepted range.
        if (milliseconds < 1)
            return FT_INVALID_PARAMETER;
        converter.settings().latencyMs = milliseconds;
        return FT_OK;
    });
}

FT_STATUS SimulatedDriver::setResetPipeRetryCount(FT_HANDLE handle, DWORD count)
{
    return configure("FT_SetResetPipeRetryCount", handle, numbers({count}), [&](SimulatedConverter& converter) {
        converter.settings().resetPipeRetries = count;
        return FT_OK;
    });
}

FT_STATUS SimulatedDriver::setTimeouts(FT_HANDLE handle, DWORD readMs, DWORD writeMs)
{
    return configure("FT_SetTimeouts", handle, numbers({readMs, writeMs}), [&](SimulatedConverter& converter) {
        // A read time-out of 0 makes read wait up to kLongestRead of plate time.
        converter.settings().readTimeoutMs = readMs;
        converter.settings().writeTimeoutMs = writeMs;
        return FT_OK;
    });
}

FT_STATUS SimulatedDriver::setChars(FT_HANDLE handle, UCHAR eventChar, UCHAR eventCharEnabled, UCHAR errorChar, UCHAR errorCharEnabled)
{
    const std::string arguments = hexNumber(eventChar) + ", " + numbers({eventCharEnabled}) + ", " + hexNumber(errorChar) + ", "
        + numbers({errorCharEnabled});
    return configure("FT_SetChars", handle, arguments, [&](SimulatedConverter& converter) {
        PortSettings& settings = converter.settings();
        settings.eventChar = eventChar;
        settings.eventCharEnabled = eventCharEnabled != 0;
        settings.errorChar = errorChar;
        settings.errorCharEnabled = errorCharEnabled != 0;
        return FT_OK;
    });
}

FT_STATUS SimulatedDriver::setUsbParameters(FT_HANDLE handle, DWORD inTransferSize, DWORD outTransferSize)
{
    return configure("FT_SetUSBParameters", handle, numbers({inTransferSize, outTransferSize}), [&](SimulatedConverter& converter) {
        if (!validTransferSize(inTransferSize) || !validTransferSize(outTransferSize))
            return FT_INVALID_PARAMETER;
        converter.settings().inTransferSize = inTransferSize;
        converter.settings().outTransferSize = outTransferSize;
        return FT_OK;
    });
}

FT_STATUS SimulatedDriver::setEventNotification(FT_HANDLE handle, DWORD mask, const void* eventTarget)
{
    Session session(*this);
    FT_STATUS status = FT_OK;
    SimulatedConverter* converter = portOf(handle, status);
    const auto* target = static_cast<const FT_EVENT_TARGET*>(eventTarget);
    // Mask 0 clears the target; any other mask must be exactly FT_EVENT_RXCHAR with a target that
    // has a setEvent function. A bad handle keeps the status portOf gave it.
    if (converter && mask != 0 && (mask != FT_EVENT_RXCHAR || !target || !target->setEvent))
        status = FT_INVALID_PARAMETER;
    if (status == FT_OK) {
        converter->setEventTarget(mask == 0 ? std::nullopt : std::optional<FT_EVENT_TARGET>(*target));
        // Once this returns, the old target is no longer being set.
        session.waitForEventSetters();
    }
    return logged("FT_SetEventNotification", deviceName(handle), numbers({mask}), status);
}

// Data.

FT_STATUS SimulatedDriver::purge(FT_HANDLE handle, DWORD mask)
{
    return configure("FT_Purge", handle, numbers({mask}), [&](SimulatedConverter& converter) {
        // The mask must be non-zero and hold only the RX and TX bits. Only RX empties anything,
        // because writes go straight to the plate and no transmit queue is kept.
        if (mask == 0 || (mask & ~(FT_PURGE_RX | FT_PURGE_TX)) != 0)
            return FT_INVALID_PARAMETER;
        if (mask & FT_PURGE_RX)
            converter.receiveQueue().clear();
        return FT_OK;
    });
}

FT_STATUS SimulatedDriver::write(FT_HANDLE handle, const void* buffer, DWORD length, DWORD* written)
{
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // Built before configure, outside the lock.
    const std::string arguments = buffer ? hexBytes(bytes, length) : std::string("null");
    return configure("FT_Write", handle, arguments, [&](SimulatedConverter& converter) {
        if (!written || (!buffer && length > 0))
            return FT_INVALID_PARAMETER;
        *written = 0;
        // An injected error reports 0 written, and no byte reaches the plate.
        if (consumeIoError(converter))
            return FT_IO_ERROR;
        // With mismatched line settings the plate never sees these bytes, yet the full length is
        // reported as written.
        converter.write(Bytes(bytes, bytes + length), clock->now());
        *written = length;
        return FT_OK;
    });
}

FT_STATUS SimulatedDriver::read(FT_HANDLE handle, void* buffer, DWORD length, DWORD* read)
{
    // Waits until length bytes are queued, the time-out passes or the driver stops, then returns
    // what is there, up to length; a short read at the time-out still gives FT_OK.
    Session session(*this);
    FT_STATUS status = FT_OK;
    SimulatedConverter* converter = portOf(handle, status);
    if (converter && (!read || (!buffer && length > 0)))
        status = FT_INVALID_PARAMETER;
    // An injected error is used up only on an otherwise valid call, because || stops at a failed
    // status.
    if (status != FT_OK || consumeIoError(*converter)) {
        // *read is left alone on FT_INVALID_PARAMETER because read itself may be null.
        if (read && status != FT_INVALID_PARAMETER)
            *read = 0;
        return logged("FT_Read", deviceName(handle), std::to_string(length), status == FT_OK ? FT_IO_ERROR : status);
    }
    const std::uint64_t generation = converter->generation();
    const DWORD timeoutMs = converter->settings().readTimeoutMs;
    // Example: a 500 ms time-out at t = 2 s gives a deadline of 2.5 s; a time-out of 0 gives 12 s.
    const Nanos deadline = clock->now() + (timeoutMs == 0 ? kLongestRead : timeoutMs * kNanosPerMs);
    for (;;) {
        const Nanos now = clock->now();
        world.runUntil(now);
        // passTime releases the lock, so another thread may close, cycle or unplug the port in the
        // meantime; the changed generation reveals it.
        if (converter->generation() != generation) { // unplugged or closed while waiting
            *read = 0;
            return logged("FT_Read", deviceName(handle), std::to_string(length), FT_IO_ERROR);
        }
        if (converter->receiveQueue().size() >= length || now >= deadline || stopping)
            break;
        // Waits no later than the deadline; now + 1 keeps the target in the future even when the
        // next event is already due.
        clock->passTime(session.held(), wake, std::min(deadline, std::max(now + 1, world.nextEventTime())));
    }
    auto& queue = converter->receiveQueue();
    // Takes the bytes from the front of the queue and removes them.
    const std::size_t count = std::min<std::size_t>(length, queue.size());
    std::copy(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count), static_cast<std::uint8_t*>(buffer));
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
    *read = static_cast<DWORD>(count);
    return logged("FT_Read", deviceName(handle), std::to_string(length) + " -> " + std::to_string(count), FT_OK);
}

FT_STATUS SimulatedDriver::getQueueStatus(FT_HANDLE handle, DWORD* bytesWaiting)
{
    DWORD waiting = 0;
    const FT_STATUS status = configure("FT_GetQueueStatus", handle, "", [&](SimulatedConverter& converter) {
        if (!bytesWaiting)
            return FT_INVALID_PARAMETER;
        if (consumeIoError(converter))
            return FT_IO_ERROR;
        waiting = static_cast<DWORD>(converter.receiveQueue().size());
        return FT_OK;
    });
    // Written outside the lambda so a valid pointer receives 0 whenever the call fails.
    if (bytesWaiting)
        *bytesWaiting = waiting;
    return status;
}

// The test and control side.

Nanos SimulatedDriver::now() const
{
    return clock->now();
}

bool SimulatedDriver::advance(Nanos duration)
{
    Session session(*this);
    // A real clock refuses; a manual one moves forward, and the world catches up to the new time.
    if (!clock->moveTo(clock->now() + duration))
        return false;
    world.runUntil(clock->now());
    return true;
}

std::string SimulatedDriver::control(const std::string& line)
{
    SimCommand command;
    try {
        // Parse errors are answered before the lock is taken.
        command = SimCommand::parse(line, true);
    } catch (const std::invalid_argument& error) {
        return std::string("ERROR ") + error.what();
    }
    Session session(*this);
    std::string problem;
    std::string details;
    if (command.action == "advance") {
        // ms goes to seconds, then nanoseconds: ms=250 gives 0.25 s, or 250000000 ns.
        if (clock->moveTo(clock->now() + secondsToNanos(command.value("ms") / 1000)))
            world.runUntil(clock->now());
        else
            problem = "the plate clock runs on real time";
    } else if (command.action == "stats") {
        // plate defaults to "1", so a bare "stats" reports the first converter; an unknown
        // reference or a converter with no plate gives an error.
        const int index = world.converterIndex(command.plate);
        const SimulatedPlate* plate = index < 0 ? nullptr : world.converter(static_cast<std::size_t>(index)).plate();
        if (!plate) {
            problem = "no plate '" + command.plate + "'";
        } else {
            const PlateStats& stats = plate->stats();
            std::ostringstream text;
            text << " frames=" << stats.framesSent << " lost=" << stats.framesLost << " dropped=" << stats.bytesDropped
                 << " inserted=" << stats.bytesInserted << " corrupted=" << stats.bytesCorrupted << " badcrc=" << stats.badCrcFrames
                 << " commands=" << stats.commands
                 << " queued=" << world.converter(static_cast<std::size_t>(index)).receiveQueue().size();
            details = text.str();
        }
    } else if (command.action != "time") {
        // Every other action goes to world.apply, whose empty answer means success; "time" only
        // reports the clock.
        problem = world.apply(command, clock->now());
    }
    if (!problem.empty())
        return "ERROR " + problem;
    char time[48];
    // Example: at 1.5 s the reply starts "OK t=1.500000", and stats appends its details.
    std::snprintf(time, sizeof time, "OK t=%.6f", nanosToSeconds(clock->now()));
    return time + details;
}

void SimulatedDriver::keepCallLog(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Turning the log off also discards what it holds.
    callLogKept = on;
    if (!on)
        calls.clear();
}

std::vector<CallRecord> SimulatedDriver::callLog() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return calls.records();
}

void SimulatedDriver::clearCallLog()
{
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
}

PlateStats SimulatedDriver::plateStats(std::size_t converter) const
{
    // Read-only queries take the plain mutex rather than a Session, so they neither move the world
    // nor set events; a converter with no plate gives zeroed stats.
    std::lock_guard<std::mutex> lock(mutex);
    const SimulatedPlate* plate = world.converter(converter).plate();
    return plate ? plate->stats() : PlateStats{};
}

void SimulatedDriver::setJournal(std::size_t converter, bool on)
{
    // A Session, so the world is brought up to the present before journaling changes.
    Session session(*this);
    if (SimulatedPlate* plate = world.converter(converter).plate())
        plate->setJournal(on);
}

std::vector<FrameRecord> SimulatedDriver::journal(std::size_t converter) const
{
    // The plate's journal under the plain mutex; empty for a converter with no plate.
    std::lock_guard<std::mutex> lock(mutex);
    const SimulatedPlate* plate = world.converter(converter).plate();
    return plate ? plate->journal() : std::vector<FrameRecord>{};
}

PortSettings SimulatedDriver::portSettings(std::size_t converter) const
{
    // The converter's current settings, returned by value.
    std::lock_guard<std::mutex> lock(mutex);
    return world.converter(converter).settings();
}

} // namespace talvon::sim
