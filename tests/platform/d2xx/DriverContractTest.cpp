// The driver's contract as the device library relies on it: device list, opening, EEPROM, port
// settings, time-outs, purge, the arrival event, unplugging, I/O errors and the call log.
#include "PlateBench.h"
#include "ProcessDriver.h"
#include "ReferenceDecoder.h"

#include <atomic>
#include <future>
#include <thread>
#include <cstring>
#include <gtest/gtest.h>

using namespace talvon::sim;

namespace {

// Four converters in bus order: three plates and one plain converter at index 2. Keys left out
// take defaults, so TP000101 and FT000003 both list with product 0x6001, and only TP000104 names a
// manufacturer.
const char* const kMixedBus = R"(
[plate]
serial = TP000101
[plate]
serial = TP000102
product = 0xFE80
description = TALVON Plate-TM
[converter]
serial = FT000003
[plate]
serial = TP000104
product = 0x6015
manufacturer = talvonics
)";

// Follows the driver's two-call protocol: create the list to learn the count, size the vector to
// it, then fetch. The vector is cut to the count the second call reports. EXPECT is used rather
// than ASSERT because gtest's ASSERT macros only compile in functions returning void.
std::vector<FT_DEVICE_LIST_INFO_NODE> deviceList()
{
    DWORD count = 0;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(count);
    EXPECT_EQ(FT_GetDeviceInfoList(nodes.data(), &count), FT_OK);
    nodes.resize(count);
    return nodes;
}

std::string serialOf(const FT_DEVICE_LIST_INFO_NODE& node)
{
    // SerialNumber is a fixed char array with no terminator when a serial fills it, as the
    // 16-character test shows, so the length is bounded by the field size rather than found by
    // strlen.
    return std::string(node.SerialNumber, strnlen(node.SerialNumber, sizeof node.SerialNumber));
}

// Counts events set for the 0x1234 handle the tests register. It is atomic because the close test
// sets events from a writer thread.
std::atomic<int> eventsSet{0};

BOOL countEvent(HANDLE event)
{
    if (event == reinterpret_cast<HANDLE>(0x1234))
        ++eventsSet;
    return TRUE;
}

// Gate that holds blockingSetEvent inside the event's owner. The close test replaces both before
// use, since a promise can be fulfilled only once.
std::promise<void> releaseSetter;
std::shared_future<void> setterReleased;
// setterEntered tells the test the setter is blocked; setterDone lets the closing task check that
// the setter finished before close returned.
std::atomic<bool> setterEntered{false};
std::atomic<bool> setterDone{false};

// Stands in for an event owner that does not return at once: it blocks until the test releases it,
// then records that it finished.
BOOL blockingSetEvent(HANDLE)
{
    setterEntered = true;
    setterReleased.wait();
    setterDone = true;
    return TRUE;
}

} // namespace

TEST(DriverContract, DeviceListNodesCarryTypeIdsSerialAndDescription)
{
    PlateBench bench(kMixedBus);
    const auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), 4u);
    struct Expected {
        DWORD type;
        DWORD id;
        const char* serial;
        const char* description;
    };
    // A missing product gives ID 0x04036001 and type 232R, while product 0x6015 gives the X-series
    // type. Plates default to "TALVON Force Plate" and the plain converter to its own description.
    // Flags is 0 because nothing is open yet.
    const Expected expected[] = {
        {FT_DEVICE_232R, 0x04036001, "TP000101", "TALVON Force Plate"},
        {FT_DEVICE_232R, 0x0403FE80, "TP000102", "TALVON Plate-TM"},
        {FT_DEVICE_232R, 0x04036001, "FT000003", "USB Serial Converter"},
        {FT_DEVICE_X_SERIES, 0x04036015, "TP000104", "TALVON Force Plate"},
    };
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nodes[i].Type, expected[i].type);
        EXPECT_EQ(nodes[i].ID, expected[i].id);
        EXPECT_EQ(serialOf(nodes[i]), expected[i].serial);
        EXPECT_STREQ(nodes[i].Description, expected[i].description);
        EXPECT_EQ(nodes[i].Flags, 0u);
    }

    // The caller's count bounds what is written.
    FT_DEVICE_LIST_INFO_NODE two[3];
    // Filling with 0xAB makes any write past the caller's count visible in the third node.
    std::memset(two, 0xAB, sizeof two);
    DWORD room = 2;
    ASSERT_EQ(FT_GetDeviceInfoList(two, &room), FT_OK);
    EXPECT_EQ(room, 2u);
    // Only two nodes fit, so the third node must still hold the fill byte.
    EXPECT_EQ(static_cast<unsigned char>(two[2].SerialNumber[0]), 0xAB);
}

TEST(DriverContract, SixteenCharacterSerialFillsItsFieldAndStillOpens)
{
    PlateBench bench("[plate]\nserial = ABCDEFGHIJKLMNOP\n");
    const auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), 1u);
    // Compares exactly 16 bytes, because a serial this long leaves no room for a terminator in the
    // field.
    EXPECT_EQ(std::string(nodes[0].SerialNumber, 16), "ABCDEFGHIJKLMNOP");
    FT_HANDLE handle = nullptr;
    // 17 bytes, so the C string passed to FT_OpenEx still ends in a terminator.
    char serial[17] = "ABCDEFGHIJKLMNOP";
    EXPECT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST(DriverContract, OpensByIndexSerialAndDescriptionOnceAtATime)
{
    PlateBench bench(kMixedBus);
    FT_HANDLE byIndex = nullptr;
    // Index 2 is the converter FT000003; the open flag must show in a fresh list.
    ASSERT_EQ(FT_Open(2, &byIndex), FT_OK);
    EXPECT_EQ(deviceList()[2].Flags, FT_FLAGS_OPENED);
    FT_HANDLE again = nullptr;
    char converterSerial[] = "FT000003";
    // A device takes one handle at a time: opening it again by serial while it is open fails, and
    // succeeds once it is closed.
    EXPECT_EQ(FT_OpenEx(converterSerial, FT_OPEN_BY_SERIAL_NUMBER, &again), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(FT_Close(byIndex), FT_OK);
    EXPECT_EQ(FT_OpenEx(converterSerial, FT_OPEN_BY_SERIAL_NUMBER, &again), FT_OK);
    EXPECT_EQ(FT_Close(again), FT_OK);

    char description[] = "TALVON Plate-TM";
    FT_HANDLE byDescription = nullptr;
    // The description matches the second node, so the flag appears on index 1.
    ASSERT_EQ(FT_OpenEx(description, FT_OPEN_BY_DESCRIPTION, &byDescription), FT_OK);
    EXPECT_EQ(deviceList()[1].Flags, FT_FLAGS_OPENED);
    EXPECT_EQ(FT_Close(byDescription), FT_OK);

    FT_HANDLE none = nullptr;
    char missing[] = "TP999999";
    // Index 4 is one past the last node; a negative index also gives not found, not a crash.
    EXPECT_EQ(FT_Open(4, &none), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_Open(-1, &none), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(FT_OpenEx(missing, FT_OPEN_BY_SERIAL_NUMBER, &none), FT_DEVICE_NOT_FOUND);
    // An open flag that is neither serial nor description is refused as a parameter error before
    // any search, even though the serial does not exist.
    EXPECT_EQ(FT_OpenEx(missing, 4, &none), FT_INVALID_PARAMETER);
}

TEST(DriverContract, EveryOperationRefusesAHandleItDidNotGive)
{
    PlateBench bench(kMixedBus);
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    // Closing first makes this a stale handle, one of the three bad kinds below.
    ASSERT_EQ(FT_Close(handle), FT_OK);
    std::uint8_t buffer[64] = {};
    DWORD number = 0;
    char text[4][64];
    // The three kinds are null, a handle already closed, and an address the driver never issued.
    for (FT_HANDLE bad : {static_cast<FT_HANDLE>(nullptr), handle, static_cast<FT_HANDLE>(buffer)}) {
        EXPECT_EQ(FT_Close(bad), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_CyclePort(bad), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_EEPROM_Read(bad, buffer, 32, text[0], text[1], text[2], text[3]), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetDataCharacteristics(bad, 8, 2, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetBaudRate(bad, 1500000), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetFlowControl(bad, FT_FLOW_RTS_CTS, 0, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetLatencyTimer(bad, 2), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetResetPipeRetryCount(bad, 100), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetTimeouts(bad, 200, 100), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetChars(bad, 0, 0, 0, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetUSBParameters(bad, 64, 64), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetEventNotification(bad, 0, nullptr), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Purge(bad, 3), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Write(bad, buffer, 1, &number), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Read(bad, buffer, 1, &number), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_GetQueueStatus(bad, &number), FT_INVALID_HANDLE);
    }
}

TEST(DriverContract, EepromAnswersOnlyTheRecordOfItsChip)
{
    // Adds a fifth plate, at index 4, whose EEPROM read fails.
    PlateBench bench(kMixedBus + std::string("[plate]\nserial = TP000105\neeprom = fails\n"));
    struct Case {
        int index;
        DWORD type;
        DWORD size;
        FT_STATUS status;
        const char* manufacturer;
    };
    // The record's first DWORD is the chip type the caller claims. A read succeeds only when both
    // the type and the size match the chip, and the manufacturer is left empty on any failure.
    // TP000104 answers only as X series with the X-series size.
    const Case cases[] = {
        {0, FT_DEVICE_232R, FT_EEPROM_232R_SIZE, FT_OK, "TALVON"},
        {0, FT_DEVICE_X_SERIES, FT_EEPROM_X_SERIES_SIZE, FT_INVALID_PARAMETER, ""},
        {2, FT_DEVICE_232R, FT_EEPROM_232R_SIZE, FT_OK, "FTDI"},
        {3, FT_DEVICE_232R, FT_EEPROM_232R_SIZE, FT_INVALID_PARAMETER, ""},
        {3, FT_DEVICE_X_SERIES, FT_EEPROM_X_SERIES_SIZE, FT_OK, "talvonics"},
        {3, FT_DEVICE_X_SERIES, FT_EEPROM_232R_SIZE, FT_INVALID_PARAMETER, ""},
        {4, FT_DEVICE_232R, FT_EEPROM_232R_SIZE, FT_EEPROM_READ_FAILED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << " type " << c.type << " size " << c.size);
        FT_HANDLE handle = nullptr;
        ASSERT_EQ(FT_Open(c.index, &handle), FT_OK);
        std::uint8_t record[56] = {};
        // Writes the claimed chip type into the front of the record, where the driver reads it.
        std::memcpy(record, &c.type, sizeof c.type);
        char manufacturer[64] = {}, manufacturerId[64] = {}, description[64] = {}, serial[64] = {};
        EXPECT_EQ(FT_EEPROM_Read(handle, record, c.size, manufacturer, manufacturerId, description, serial), c.status);
        EXPECT_STREQ(manufacturer, c.manufacturer);
        EXPECT_EQ(FT_Close(handle), FT_OK);
    }
}

TEST(DriverContract, PortCyclingAndReloadBringHiddenConvertersOut)
{
    PlateBench bench("[plate]\nserial = TP000101\nunknown-until-cycled = yes\n"
                     "[plate]\nserial = TP000102\nproduct = 0x6015\nhidden-until-reload = yes\n");
    // The first plate lists with no ID, an unknown type and an empty serial. The second is absent
    // until a reload for its product.
    auto nodes = deviceList();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].ID, 0u);
    EXPECT_EQ(nodes[0].Type, FT_DEVICE_UNKNOWN);
    EXPECT_EQ(serialOf(nodes[0]), "");

    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    EXPECT_EQ(FT_CyclePort(handle), FT_OK);
    DWORD waiting = 0;
    // Cycling re-enumerates the port, so the handle opened before it fails with an I/O error, yet
    // it can still be closed.
    EXPECT_EQ(FT_GetQueueStatus(handle, &waiting), FT_IO_ERROR) << "the port re-enumerated";
    EXPECT_EQ(FT_Close(handle), FT_OK);

    // After the cycle, a reload for 0x0403/0x6001 gives the first plate its ID and serial. The
    // hidden plate appears only with the reload for its own product 0x6015.
    EXPECT_EQ(FT_Reload(0x0403, 0x6001), FT_OK);
    nodes = deviceList();
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].ID, 0x04036001u);
    EXPECT_EQ(serialOf(nodes[0]), "TP000101");

    EXPECT_EQ(FT_Reload(0x0403, 0x6015), FT_OK);
    nodes = deviceList();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(serialOf(nodes[1]), "TP000102");
}

TEST(DriverContract, RefusesPortSettingsNoConverterTakes)
{
    PlateBench bench(kMixedBus);
    // Per the call log test, the bench's openPlate sets 8 data bits, two stop bits, no parity,
    // 1500000 baud and time-outs of 200/100 ms.
    FT_HANDLE handle = bench.openPlate("TP000101");
    EXPECT_EQ(FT_SetDataCharacteristics(handle, 9, 2, 0), FT_INVALID_PARAMETER);
    // The stop-bit argument takes the header's codes, and 1 is not one of them, while
    // FT_STOP_BITS_2 is accepted.
    EXPECT_EQ(FT_SetDataCharacteristics(handle, 8, 1, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetDataCharacteristics(handle, 8, 2, 5), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetBaudRate(handle, 0), FT_INVALID_BAUD_RATE);
    // 0 and a rate just above 3 Mbaud are both refused with the baud-rate status, not the
    // parameter one.
    EXPECT_EQ(FT_SetBaudRate(handle, 3000001), FT_INVALID_BAUD_RATE);
    EXPECT_EQ(FT_SetFlowControl(handle, 0x0300, 0, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 0), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetUSBParameters(handle, 1000, 64), FT_INVALID_PARAMETER);
    EXPECT_EQ(FT_SetUSBParameters(handle, 1088, 0), FT_INVALID_PARAMETER);
    // 4 lies outside the RX and TX purge bits.
    EXPECT_EQ(FT_Purge(handle, 4), FT_INVALID_PARAMETER);
    // Asking for RXCHAR events needs a target.
    EXPECT_EQ(FT_SetEventNotification(handle, FT_EVENT_RXCHAR, nullptr), FT_INVALID_PARAMETER);

    EXPECT_EQ(FT_SetUSBParameters(handle, 1088, 64), FT_OK);
    EXPECT_EQ(FT_SetChars(handle, 0x7C, 1, 0, 0), FT_OK);
    EXPECT_EQ(FT_SetFlowControl(handle, FT_FLOW_RTS_CTS, 0, 0), FT_OK);
    EXPECT_EQ(FT_SetLatencyTimer(handle, 2), FT_OK);
    // baudRate and stopBits still hold openPlate's values, which shows the refused calls above
    // left the settings unchanged.
    const PortSettings settings = bench.driver().portSettings(0);
    EXPECT_EQ(settings.inTransferSize, 1088u);
    EXPECT_EQ(settings.outTransferSize, 64u);
    EXPECT_EQ(settings.eventChar, 0x7C);
    EXPECT_TRUE(settings.eventCharEnabled);
    EXPECT_EQ(settings.flowControl, FT_FLOW_RTS_CTS);
    EXPECT_EQ(settings.latencyMs, 2);
    EXPECT_EQ(settings.baudRate, 1500000u);
    EXPECT_EQ(settings.stopBits, FT_STOP_BITS_2);
}

TEST(DriverContract, CallLogKeptOnRequestRecordsEveryCallWithItsDeviceArgumentsAndStatus)
{
    PlateBench bench(kMixedBus);
    // Nothing is recorded until asked for.
    FT_Close(bench.openPlate("TP000101"));
    EXPECT_TRUE(bench.driver().callLog().empty());
    bench.driver().keepCallLog(true);
    FT_HANDLE handle = bench.openPlate("TP000101");
    EXPECT_EQ(FT_SetBaudRate(handle, 0), FT_INVALID_BAUD_RATE);
    bench.transact(handle, {0x0A}, 1);
    EXPECT_EQ(FT_Close(handle), FT_OK);

    std::vector<std::string> texts;
    for (const CallRecord& record : bench.driver().callLog())
        texts.push_back(record.text());
    // Each record reads as name(device serial, arguments) = status as a number. The open shows
    // both the device and the quoted argument with flag 1, the refused baud rate shows 7, a write
    // shows its bytes in hex, and a read shows requested -> received.
    const std::vector<std::string> expected = {
        "FT_OpenEx(TP000101, \"TP000101\", 1) = 0",
        "FT_SetDataCharacteristics(TP000101, 8, 2, 0) = 0",
        "FT_SetBaudRate(TP000101, 1500000) = 0",
        "FT_SetTimeouts(TP000101, 200, 100) = 0",
        "FT_SetBaudRate(TP000101, 0) = 7",
        "FT_Write(TP000101, 0A) = 0",
        "FT_Read(TP000101, 1 -> 1) = 0",
        "FT_Close(TP000101) = 0",
    };
    EXPECT_EQ(texts, expected);
}

TEST(DriverContract, ReadReturnsWhenTheCountArrivedOrTheTimeoutRanOut)
{
    PlateBench bench("[plate]\nserial = TP000101\n");
    FT_HANDLE handle = bench.openPlate("TP000101", 200);

    // Nothing comes from an idle plate: the read gives up after exactly its time-out, at once.
    const Nanos before = bench.driver().now();
    std::uint8_t buffer[300];
    // Starts at 99 so the test sees the driver overwrite the count with 0.
    DWORD read = 99;
    ASSERT_EQ(FT_Read(handle, buffer, 10, &read), FT_OK);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(bench.driver().now() - before, 200 * kNanosPerMs);

    // Streaming traditional frames of 13 payload bytes: a read of 150 bytes ends as soon as they
    // are there, well before its time-out.
    EXPECT_EQ(bench.transact(handle, {0x06, 0xFF}, 1), Bytes{1});
    const Nanos start = bench.driver().now();
    ASSERT_EQ(FT_Read(handle, buffer, 150, &read), FT_OK);
    EXPECT_EQ(read, 150u);
    const Nanos waited = bench.driver().now() - start;
    // 150 bytes need 12 frames of 13 bytes, since 11 frames give only 143. The bounds bracket that
    // wait and stay far below the 200 ms time-out.
    EXPECT_GT(waited, 9 * kNanosPerMs);
    EXPECT_LT(waited, 15 * kNanosPerMs);

    // A time-out of 0 means no time-out; a plate that never answers still ends the read.
    EXPECT_EQ(bench.transact(handle, {0x0A}, 1).size(), 1u);
    // Empties what streamed before the stop, so the read below finds nothing waiting.
    bench.drain(handle);
    EXPECT_EQ(FT_SetTimeouts(handle, 0, 0), FT_OK);
    ASSERT_EQ(FT_Read(handle, buffer, 1, &read), FT_OK);
    EXPECT_EQ(read, 0u);
}

TEST(DriverContract, PurgeEmptiesTheReceiveQueue)
{
    PlateBench bench("[plate]\nserial = TP000101\n");
    FT_HANDLE handle = bench.openPlate("TP000101");
    bench.transact(handle, {0x06, 0xFF}, 1);
    // 20 ms of streaming leaves well over 200 bytes queued.
    bench.advanceMs(20);
    DWORD waiting = 0;
    ASSERT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
    EXPECT_GT(waiting, 200u);
    EXPECT_EQ(FT_Purge(handle, FT_PURGE_TX), FT_OK);
    ASSERT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
    EXPECT_GT(waiting, 200u) << "purging transmit leaves what was received";
    EXPECT_EQ(FT_Purge(handle, FT_PURGE_RX | FT_PURGE_TX), FT_OK);
    ASSERT_EQ(FT_GetQueueStatus(handle, &waiting), FT_OK);
    EXPECT_EQ(waiting, 0u);
    // Data made after the purge still arrives: one millisecond later exactly one frame decodes.
    bench.advanceMs(1);
    EXPECT_EQ(reference::decodeTraditional(bench.drain(handle), 6).frames.size(), 1u) << "only the frame made since";
}

TEST(DriverContract, ArrivalEventIsSetWhenBytesArriveAndOnlyThen)
{
    PlateBench bench("[plate]\nserial = TP000101\n");
    FT_HANDLE handle = bench.openPlate("TP000101");
    // eventsSet is shared by every test in the process, so it is reset here.
    eventsSet = 0;
    FT_EVENT_TARGET target{reinterpret_cast<HANDLE>(0x1234), &countEvent};
    ASSERT_EQ(FT_SetEventNotification(handle, FT_EVENT_RXCHAR, &target), FT_OK);
    target.event = nullptr; // the driver keeps its own copy

    bench.advanceMs(50);
    EXPECT_EQ(eventsSet, 0) << "an idle plate sends nothing";
    // The request draws one reply, so exactly one event is set.
    bench.send(handle, {0x02});
    EXPECT_EQ(eventsSet, 1) << "the information reply arrived";
    bench.send(handle, {0x06, 0xFF});
    bench.advanceMs(5);
    // At least the start reply plus one streamed frame within 5 ms, on top of the first event.
    EXPECT_GE(eventsSet, 3);

    ASSERT_EQ(FT_SetEventNotification(handle, 0, nullptr), FT_OK);
    const int before = eventsSet;
    bench.advanceMs(5);
    EXPECT_EQ(eventsSet, before);
}

TEST(DriverContract, ArrivalEventIsSetOnRealTimeToo)
{
    // Built directly with the "real" clock and installed as the process driver. The reference is
    // kept to read its clock after ownership moves.
    auto driver = std::make_unique<SimulatedDriver>(Scenario::parse("[plate]\nserial = TP000101\n", "real", "."));
    SimulatedDriver& simulated = *driver;
    talvon::sim::replaceProcessDriver(std::move(driver));
    FT_HANDLE handle = nullptr;
    char serial[] = "TP000101";
    ASSERT_EQ(FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_OK);
    ASSERT_EQ(FT_SetDataCharacteristics(handle, 8, 2, 0), FT_OK);
    ASSERT_EQ(FT_SetBaudRate(handle, 1500000), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(handle, 2000, 100), FT_OK);
    eventsSet = 0;
    FT_EVENT_TARGET target{reinterpret_cast<HANDLE>(0x1234), &countEvent};
    ASSERT_EQ(FT_SetEventNotification(handle, FT_EVENT_RXCHAR, &target), FT_OK);
    std::uint8_t start[] = {0x06, 0xFF};
    DWORD count = 0;
    ASSERT_EQ(FT_Write(handle, start, 2, &count), FT_OK);
    std::vector<std::uint8_t> buffer(1400);
    ASSERT_EQ(FT_Read(handle, buffer.data(), 1400, &count), FT_OK);
    // 1400 bytes must arrive before the 2 s time-out while events are set along the way.
    EXPECT_EQ(count, 1400u) << "about 100 frames at 1000 Hz, well within the 2 s time-out";
    EXPECT_GT(eventsSet, 1);
    // Real time passed, at least 80 ms on the driver's clock.
    EXPECT_GT(simulated.now(), 80 * kNanosPerMs);
    // Uninstalls the driver so later tests in the process do not see this world.
    talvon::sim::replaceProcessDriver(nullptr);
}

TEST(DriverContract, UnpluggedDeviceFailsItsHandleUntilReplugged)
{
    PlateBench bench("[plate]\nserial = TP000101\n[plate]\nserial = TP000102\n");
    FT_HANDLE handle = bench.openPlate("TP000101", 50);
    bench.transact(handle, {0x06, 0xFF}, 1);
    bench.advanceMs(10);
    // Control replies start with "OK" on success; plates may be named by serial.
    EXPECT_EQ(bench.control("unplug plate=TP000101").substr(0, 2), "OK");

    DWORD number = 0;
    std::uint8_t buffer[16] = {0x0A};
    // Once its device is unplugged, each operation on the old handle fails with an I/O error.
    EXPECT_EQ(FT_GetQueueStatus(handle, &number), FT_IO_ERROR);
    EXPECT_EQ(FT_Read(handle, buffer, 1, &number), FT_IO_ERROR);
    EXPECT_EQ(FT_Write(handle, buffer, 1, &number), FT_IO_ERROR);
    EXPECT_EQ(FT_SetBaudRate(handle, 1500000), FT_IO_ERROR);
    // The unplugged plate leaves the list.
    ASSERT_EQ(deviceList().size(), 1u);
    EXPECT_EQ(serialOf(deviceList()[0]), "TP000102");
    // plate=1 counts from 1, so this is TP000101 again.
    EXPECT_EQ(bench.control("unplug plate=1"), "ERROR already unplugged");

    EXPECT_EQ(bench.control("replug plate=1").substr(0, 2), "OK");
    ASSERT_EQ(deviceList().size(), 2u);
    // The plate is reopened while the dead handle is still unclosed.
    FT_HANDLE fresh = bench.openPlate("TP000101", 50);
    EXPECT_EQ(FT_Close(handle), FT_OK) << "closing the old handle leaves the new one open";
    EXPECT_EQ(FT_GetQueueStatus(fresh, &number), FT_OK);
    EXPECT_EQ(number, 0u) << "the plate lost power and is not streaming";
    EXPECT_EQ(bench.transact(fresh, {0x0A}, 1), Bytes{1});
}

TEST(DriverContract, UnplugDuringAReadEndsItWithAnIoError)
{
    PlateBench bench("[plate]\nserial = TP000101\n[events]\n0.05 unplug\n");
    FT_HANDLE handle = bench.openPlate("TP000101", 500);
    std::uint8_t buffer[4];
    DWORD read = 0;
    // The scenario unplugs at 0.05 s, so a read with a 500 ms time-out ends early with an I/O
    // error.
    EXPECT_EQ(FT_Read(handle, buffer, 4, &read), FT_IO_ERROR);
    // Exactly at the unplug time, not at the time-out.
    EXPECT_EQ(bench.driver().now(), 50 * kNanosPerMs);
}

TEST(DriverContract, ScheduledIoErrorsFailTheNextCallsOnly)
{
    PlateBench bench("[plate]\nserial = TP000101\n");
    FT_HANDLE handle = bench.openPlate("TP000101");
    // The next two calls fail whatever they are, then calls work again.
    ASSERT_EQ(bench.control("ioerror count=2").substr(0, 2), "OK");
    DWORD number = 0;
    std::uint8_t stop = 0x0A;
    EXPECT_EQ(FT_GetQueueStatus(handle, &number), FT_IO_ERROR);
    EXPECT_EQ(FT_Write(handle, &stop, 1, &number), FT_IO_ERROR);
    EXPECT_EQ(FT_Write(handle, &stop, 1, &number), FT_OK);
    EXPECT_EQ(FT_GetQueueStatus(handle, &number), FT_OK);
    // One byte waiting: only the successful write drew a reply, so the failed write never reached
    // the plate.
    EXPECT_EQ(number, 1u);
}

TEST(DriverContract, PlateNeitherHearsNorIsHeardOnOtherLineSettings)
{
    PlateBench bench("[plate]\nserial = TP000101\n");
    FT_HANDLE handle = bench.openPlate("TP000101", 50);
    ASSERT_EQ(FT_SetBaudRate(handle, 115200), FT_OK);
    // At 115200 baud the plate's 24-byte reply never arrives.
    EXPECT_TRUE(bench.transact(handle, {0x02}, 24).empty());
    ASSERT_EQ(FT_SetBaudRate(handle, 1500000), FT_OK);
    // One stop bit is also a mismatch, even at the right rate.
    ASSERT_EQ(FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE), FT_OK);
    EXPECT_TRUE(bench.transact(handle, {0x02}, 24).empty());
    ASSERT_EQ(FT_SetDataCharacteristics(handle, 8, 2, 0), FT_OK);
    // Back on 8 data bits, two stop bits and no parity, the full reply arrives.
    EXPECT_EQ(bench.transact(handle, {0x02}, 24).size(), 24u);
}

TEST(DriverContract, CloseWaitsUntilNoEventOfThePortIsBeingSet)
{
    PlateBench bench("[plate]\nserial = TP000101\n");
    FT_HANDLE handle = bench.openPlate("TP000101");
    // A fresh promise and future, because a promise can be fulfilled only once.
    releaseSetter = std::promise<void>();
    setterReleased = releaseSetter.get_future().share();
    FT_EVENT_TARGET target{reinterpret_cast<HANDLE>(0x1234), &blockingSetEvent};
    ASSERT_EQ(FT_SetEventNotification(handle, FT_EVENT_RXCHAR, &target), FT_OK);

    // The reply arrives; the writer sets the event, which blocks in the event's owner.
    std::thread writer([&] { bench.send(handle, {0x0A}); });
    // Close must start only once the setter is inside, or the test would prove nothing.
    while (!setterEntered)
        std::this_thread::yield();
    auto closing = std::async(std::launch::async, [&] {
        const FT_STATUS status = FT_Close(handle);
        // True only if close succeeded and the setter had already finished when close returned.
        return status == FT_OK && setterDone;
    });
    // Close is still held after 100 ms while the setter is blocked.
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "close returned while its event was being set";
    releaseSetter.set_value();
    EXPECT_TRUE(closing.get());
    // The writer returns only after the setter is released.
    writer.join();
}
